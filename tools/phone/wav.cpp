/*
 * Parses a WAV image held in memory into 16-bit samples, or refuses it with a reason. ReadWavFile
 * loads the whole file and hands the bytes to ParseWav, which walks the chunks from offset 12,
 * checks the fmt chunk and returns at the first data chunk. Error texts end with kExpectedWav, and
 * ReadWavFile puts the path in front.
 */
#include "tools/phone/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace korvane::phone {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint32_t kRate = 16000;
constexpr std::uint16_t kBits = 16;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
  // int after << 24.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// The array has five elements because of the literal's terminating zero; only the four id
// characters are compared.
bool IdIs(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

WavResult Refuse(const std::string& why) { return {false, {}, why + "; " + kExpectedWav}; }

}  // namespace

WavResult ParseWav(std::span<const std::uint8_t> file) {
  if (file.size() < 12) return Refuse("too short for a RIFF header");
  if (!IdIs(file.data(), "RIFF") || !IdIs(file.data() + 8, "WAVE")) return Refuse("not a RIFF/WAVE file");

  // The RIFF size field is not trusted (writers that stream often leave it wrong); the file's end bounds
  // the chunk walk instead.
  bool have_format = false;
  std::size_t at = 12;
  while (at < file.size()) {
    // The loop condition keeps this subtraction from wrapping, and passing this check keeps body
    // within the file for the size comparison below.
    if (file.size() - at < 8) return Refuse("truncated chunk header");
    const std::uint8_t* header = file.data() + at;
    const std::uint32_t size = Le32(header + 4);
    const std::size_t body = at + 8;
    if (size > file.size() - body) {
      return Refuse(std::string("truncated ") + (IdIs(header, "data") ? "data" : "chunk"));
    }
    if (IdIs(header, "fmt ")) {
      if (size < 16) return Refuse("fmt chunk too short");
      const std::uint8_t* f = file.data() + body;
      const std::uint16_t format = Le16(f);
      const std::uint16_t channels = Le16(f + 2);
      const std::uint32_t rate = Le32(f + 4);
      const std::uint32_t byte_rate = Le32(f + 8);
      const std::uint16_t block_align = Le16(f + 12);
      const std::uint16_t bits = Le16(f + 14);
      if (format != kFormatPcm) return Refuse("sample format " + std::to_string(format) + " is not PCM (1)");
      if (channels != kChannels) return Refuse(std::to_string(channels) + " channels");
      if (rate != kRate) return Refuse(std::to_string(rate) + " Hz");
      if (bits != kBits) return Refuse(std::to_string(bits) + " bits per sample");
      // One 16-bit mono sample takes 2 bytes, so a second takes 16000 * 2 = 32000.
      if (block_align != 2 || byte_rate != kRate * 2) return Refuse("inconsistent fmt chunk");
      have_format = true;
    } else if (IdIs(header, "data")) {
      if (!have_format) return Refuse("data chunk before the fmt chunk");
      // An empty data chunk passes and gives ok with no samples.
      if (size % 2 != 0) return Refuse("data chunk ends inside a sample");
      WavResult result{true, {}, {}};
      result.samples.resize(size / 2);
      for (std::size_t i = 0; i < result.samples.size(); ++i) {
        // Le16 makes the result independent of the host's byte order; bytes FF FF become -1.
        result.samples[i] = static_cast<std::int16_t>(Le16(file.data() + body + 2 * i));
      }
      return result;
    }
    // Unknown chunks (LIST, fact, cue ...) are skipped; chunk bodies are padded to an even length.
    at = body + size + (size % 2);
  }
  return Refuse(have_format ? "no data chunk" : "no fmt chunk");
}

WavResult ReadWavFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {false, {}, path + ": cannot be opened; " + kExpectedWav};
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {false, {}, path + ": cannot be read; " + kExpectedWav};
  WavResult result = ParseWav(bytes);
  if (!result.ok) result.error = path + ": " + result.error;
  return result;
}

}  // namespace korvane::phone
