// One PCM frame (320 samples, 16 kHz mono) becomes one playback buffer (960 frames, 48 kHz stereo) by
// linear interpolation by three in integer arithmetic. The last sample of each frame carries into the
// next frame's interpolation through `previous`.
#include <cstring>

#include "app/receiver.h"
#include "link/protocol.h"

namespace korvane {

namespace {

inline void put(std::uint8_t*& out, std::int32_t sample) {
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
  const std::uint8_t lo = v & 0xFF, hi = v >> 8;
  out[0] = lo, out[1] = hi, out[2] = lo, out[3] = hi;  // left, right
  out += 4;
}

}  // namespace

bool Receiver::enqueue(const std::uint8_t* payload) {
  if (!buffers) return false;
  audio::PlaybackBuffer block = std::make_unique_for_overwrite<std::uint8_t[]>(audio::kPlaybackBufferBytes);
  std::uint8_t* out = block.get();
  std::int32_t p = previous;
  for (std::size_t i = 0; i < link::kFrameSamples; ++i) {
    const std::int32_t s =
        static_cast<std::int16_t>(std::uint16_t(payload[2 * i]) | (std::uint16_t(payload[2 * i + 1]) << 8));
    // Sums lie within [-98304, 98301]; division truncates toward zero, and results stay in 16 bits.
    put(out, (2 * p + s) / 3);
    put(out, (p + 2 * s) / 3);
    put(out, s);
    p = s;
  }
  previous = p;
  if (buffers->count() > audio::kJitterCapacity - 1) buffers->removeFirst();
  buffers->add(std::move(block));
  return true;
}

}  // namespace korvane
