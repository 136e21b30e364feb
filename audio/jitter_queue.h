#pragma once
// Converted audio waiting for the output, oldest first, at most 8 playback buffers (160 ms).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::audio {

inline constexpr std::size_t kPlaybackBufferBytes = 3840;  // 960 stereo frames at 48 kHz, 20 ms
inline constexpr std::size_t kJitterCapacity = 8;

using PlaybackBuffer = std::unique_ptr<std::uint8_t[]>;

// A fixed ring: appending and taking never allocate; each buffer is one block owned by the queue.
class JitterQueue {
 public:
  std::size_t count() const { return count_; }
  const std::uint8_t* first() const { return count_ ? slots_[head_].get() : nullptr; }
  PlaybackBuffer removeFirst() {
    if (!count_) return nullptr;
    PlaybackBuffer b = std::move(slots_[head_]);
    head_ = (head_ + 1) % kJitterCapacity;
    --count_;
    return b;
  }
  // The caller keeps count() below the capacity (dropping the oldest first).
  void add(PlaybackBuffer buffer) {
    slots_[(head_ + count_) % kJitterCapacity] = std::move(buffer);
    ++count_;
  }

 private:
  std::array<PlaybackBuffer, kJitterCapacity> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace korvane::audio
