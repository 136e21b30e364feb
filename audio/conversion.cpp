#include "audio/conversion.h"

namespace korvane::audio {

namespace {

inline void put(std::uint8_t*& out, std::int32_t sample) {
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
  const std::uint8_t lo = v & 0xFF, hi = v >> 8;
  out[0] = lo, out[1] = hi, out[2] = lo, out[3] = hi;  // left, right
  out += 4;
}

}  // namespace

std::int32_t ConvertFrame(const std::uint8_t* payload, std::int32_t carry, std::uint8_t* out) {
  std::int32_t p = carry;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const std::int32_t s =
        static_cast<std::int16_t>(std::uint16_t(payload[2 * i]) | (std::uint16_t(payload[2 * i + 1]) << 8));
    // Sums lie within [-98304, 98301]; division truncates toward zero, and results stay in 16 bits.
    put(out, (2 * p + s) / 3);
    put(out, (p + 2 * s) / 3);
    put(out, s);
    p = s;
  }
  return p;
}

}  // namespace korvane::audio
