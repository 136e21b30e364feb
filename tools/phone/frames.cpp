/*
 * Cuts samples into fixed-length frames picked by index, and separately tallies the acknowledge
 * bytes coming back until the first foreign byte stops the count.
 */
#include "tools/phone/frames.h"

#include <algorithm>

namespace korvane::phone {

// Rounds up: at 320 samples a frame, 320 samples need 1 frame, 321 need 2 and 0 need none.
std::size_t FrameCount(std::size_t samples) { return (samples + link::kFrameSamples - 1) / link::kFrameSamples; }

Frame BuildFrame(std::span<const std::int16_t> samples, std::size_t index) {
  Frame frame{};
  std::copy(link::kFrameTag.begin(), link::kFrameTag.end(), frame.begin());
  const std::size_t first = index * link::kFrameSamples;
  // Comparing before subtracting keeps the unsigned difference from wrapping when the index lies
  // past the end; such a frame is all silence.
  const std::size_t count = first < samples.size() ? std::min(link::kFrameSamples, samples.size() - first) : 0;
  std::uint8_t* out = frame.data() + link::kFrameTag.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint16_t>(samples[first + i]);
    out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return frame;  // the rest of the payload stays zero: silence
}

bool AcknowledgeCounter::Feed(std::span<const std::uint8_t> chunk) {
  // Once broken, later chunks change neither the count nor the kept byte.
  if (broken_) return false;
  for (const std::uint8_t byte : chunk) {
    if (byte != link::kAcknowledge) {
      broken_ = true;
      unexpected_ = byte;
      return false;
    }
    ++count_;
  }
  return true;
}

}  // namespace korvane::phone
