#pragma once
// Reading the microphone's sound from a WAV file: RIFF/WAVE with a PCM fmt chunk (format 1), one channel,
// 16000 Hz, 16 bits per sample, which is exactly what the link carries. Nothing is converted; any other
// file is refused with a reason.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::phone {

inline constexpr char kExpectedWav[] = "expected a 16 kHz mono 16-bit PCM WAV file";

struct WavResult {
  bool ok = false;
  std::vector<std::int16_t> samples;  // with ok
  std::string error;                  // without ok: what is wrong, ending in kExpectedWav
};

WavResult ParseWav(std::span<const std::uint8_t> file);
WavResult ReadWavFile(const std::string& path);

}  // namespace korvane::phone
