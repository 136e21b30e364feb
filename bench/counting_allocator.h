#pragma once
// Heap use of a benchmark binary, counted by its replacement of the global operator new and delete
// (counting_allocator.cpp). Single-threaded use: the counters are relaxed atomics read around a call.
#include <atomic>
#include <cstdint>

namespace korvane::bench {

struct HeapCount {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
};

extern std::atomic<std::uint64_t> allocationCount;
extern std::atomic<std::uint64_t> allocatedBytes;

inline HeapCount Heap() {
  return {allocationCount.load(std::memory_order_relaxed), allocatedBytes.load(std::memory_order_relaxed)};
}

inline HeapCount operator-(const HeapCount& a, const HeapCount& b) {
  return {a.allocations - b.allocations, a.bytes - b.bytes};
}

inline HeapCount& operator+=(HeapCount& a, const HeapCount& b) {
  a.allocations += b.allocations;
  a.bytes += b.bytes;
  return a;
}

}  // namespace korvane::bench
