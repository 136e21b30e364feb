#pragma once
// One PCM frame (320 samples, 16 kHz mono) becomes one playback buffer (960 frames, 48 kHz stereo) by
// linear interpolation by three in integer arithmetic. The last sample of each frame carries into the
// next frame's interpolation.
#include <cstddef>
#include <cstdint>

namespace korvane::audio {

inline constexpr std::size_t kFrameSamples = 320;  // one PCM frame's payload, 20 ms at 16 kHz
inline constexpr std::size_t kFramePayloadBytes = 2 * kFrameSamples;

// Reads exactly 640 bytes of signed 16-bit little-endian samples from payload, writes 3840 bytes of
// interleaved stereo into out, and returns the new carry: the frame's last sample. `carry` is the last
// sample of the previous frame, 0 before a stream's first frame.
std::int32_t ConvertFrame(const std::uint8_t* payload, std::int32_t carry, std::uint8_t* out);

}  // namespace korvane::audio
