// The global operator new and delete of a binary that counts its heap: malloc and free, counting every
// allocation, its requested size, and the live blocks and bytes.
#include "tests/support/counting_heap.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace korvane::heap {
// Constant initialization makes the counters ready before any dynamic initializer in the binary
// allocates.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> allocatedBytes{0};
// Adds up usable sizes, so it can exceed allocatedBytes even when nothing has been freed.
std::atomic<long long> liveBytes{0};
std::atomic<long long> liveBlocks{0};
}  // namespace korvane::heap

namespace {

using namespace korvane::heap;

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure, while new must give a non-null
  // pointer. A request of 0 therefore takes one byte but adds 0 to allocatedBytes.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  // The size must be read before the free, and it matches what Allocate added for this block.
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

void* AllocateNoThrow(std::size_t size) noexcept {
  // An exception leaving a noexcept function would end the program. A failed request has changed
  // no counter, as Allocate counts after its null check.
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
