#pragma once
// Heap use of a test or benchmark binary, counted by its replacement of the global operator new and
// delete (counting_heap.cpp, compiled into just the binaries that want it). The counters are relaxed
// atomics, read around a call on one thread.
#include <atomic>
#include <cstdint>

namespace korvane::heap {

struct HeapCount {
  std::uint64_t allocations = 0;  // every allocation so far
  std::uint64_t bytes = 0;        // their requested sizes, added up
};

extern std::atomic<std::uint64_t> allocationCount;
extern std::atomic<std::uint64_t> allocatedBytes;
// What is live now, by the allocator's own size of each block (so that delete needs no size).
extern std::atomic<long long> liveBytes;
extern std::atomic<long long> liveBlocks;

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

}  // namespace korvane::heap
