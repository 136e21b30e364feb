// Counts heap allocations per thread in any program it is preloaded into (LD_PRELOAD), for the benchmarks
// of the real binary. malloc, calloc, realloc, memalign and friends are counted and passed on to the C
// library's own; every half second a thread of its own writes "tid count name" lines for every thread
// seen so far to the file named by KORVANE_ALLOC_COUNT_OUT (written afresh, then renamed into place).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

constexpr int kThreads = 512;
struct Counter {
  std::atomic<long> tid{0};
  std::atomic<unsigned long> count{0};
};
Counter counters[kThreads];
std::atomic<int> used{0};
// Initial-exec: a dynamic TLS access could itself allocate, and recurse.
__attribute__((tls_model("initial-exec"))) thread_local Counter* mine = nullptr;

void count() {
  if (mine == nullptr) {
    const int i = used.fetch_add(1);
    if (i >= kThreads) return;
    mine = &counters[i];
    mine->tid.store(long(syscall(SYS_gettid)));
  }
  mine->count.fetch_add(1, std::memory_order_relaxed);
}

void* dump(void*) {
  const char* out = std::getenv("KORVANE_ALLOC_COUNT_OUT");
  if (out == nullptr) return nullptr;
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", out);
  for (;;) {
    if (FILE* f = std::fopen(temporary, "w")) {
      const int n = std::min(used.load(), kThreads);
      for (int i = 0; i < n; ++i) {
        const long tid = counters[i].tid.load();
        char path[64], name[64] = "?";
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
        if (FILE* c = std::fopen(path, "r")) {
          if (std::fgets(name, sizeof name, c)) name[std::strcspn(name, "\n")] = 0;
          std::fclose(c);
        }
        std::fprintf(f, "%ld %lu %s\n", tid, counters[i].count.load(), name);
      }
      std::fclose(f);
      std::rename(temporary, out);
    }
    const timespec half{0, 500'000'000};
    nanosleep(&half, nullptr);
  }
}

__attribute__((constructor)) void start() {
  if (std::getenv("KORVANE_ALLOC_COUNT_OUT") == nullptr) return;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, dump, nullptr) == 0) {
    pthread_setname_np(thread, "alloc-counter");
    pthread_detach(thread);
  }
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
  count();
  *p = __libc_memalign(alignment, size);
  return *p ? 0 : 12;  // ENOMEM
}
}
