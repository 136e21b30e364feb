#pragma once
// PCM frames as the phone sends them, and the count of acknowledge bytes coming back.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/protocol.h"

namespace korvane::phone {

using Frame = std::array<std::uint8_t, link::kFrameLength>;

// One PCM frame is 320 samples at 16 kHz.
inline constexpr std::chrono::milliseconds kFramePeriod{20};

// Frames needed for the samples; the last one may be partial.
std::size_t FrameCount(std::size_t samples);

// Frame `index` of the samples: the tag, then samples index*320 .. index*320+319 as signed 16-bit
// little-endian values, zeros past the end of the samples.
Frame BuildFrame(std::span<const std::int16_t> samples, std::size_t index);

// While streaming, the computer sends nothing but acknowledge bytes. Bytes arrive in any grouping.
class AcknowledgeCounter {
 public:
  // Counts the acknowledges in the chunk. Returns false at the first other byte, which is kept.
  bool Feed(std::span<const std::uint8_t> chunk);
  std::size_t count() const { return count_; }
  bool broken() const { return broken_; }
  std::uint8_t unexpected() const { return unexpected_; }

 private:
  std::size_t count_ = 0;
  bool broken_ = false;
  std::uint8_t unexpected_ = 0;
};

}  // namespace korvane::phone
