#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::link {

// Received bytes not yet consumed. Consuming from the front is O(1); the storage is compacted when the
// consumed prefix outgrows what is held, so a long stream of frames never shifts bytes per frame.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return bytes_.data() + head_; }
  void append(const std::uint8_t* data, std::size_t length) {
    if (head_ > 0 && head_ >= size()) compact();
    bytes_.insert(bytes_.end(), data, data + length);
  }
  void consume(std::size_t count) {
    head_ += count < size() ? count : size();
    if (head_ == bytes_.size()) clear();
  }
  void clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  void compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

}  // namespace korvane::link
