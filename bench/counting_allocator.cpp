// The global operator new and delete of a benchmark binary: malloc and free, counting every allocation
// and its requested size.
#include "bench/counting_allocator.h"

#include <cstdlib>
#include <new>

namespace korvane::bench {
// Constant-initialised, so allocations made by static constructors before main are counted too.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> allocatedBytes{0};
}  // namespace korvane::bench

namespace {
// Counts before calling malloc, so a failed request is included; new of 0 bytes adds one
// allocation and 0 bytes.
void* Allocate(std::size_t size) {
  korvane::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
  korvane::bench::allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhaustion and throw; asking for 1 byte
  // avoids that.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would terminate the program, so bad_alloc becomes
  // null here.
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
// Frees leave the counters alone: they hold totals ever requested, not live heap.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
