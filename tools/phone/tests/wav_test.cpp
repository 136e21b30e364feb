/*
 * Checks the WAV parser on files built in memory, then the reading from disk. Each case starts
 * from a valid layout and disturbs one part of it, and the parameterised test compares either the
 * samples or the reason for the refusal. The byte offsets used here follow from the layout of
 * Wav(): a 12-byte header, the fmt chunk at 12 and the data chunk at 36, 54 bytes in all.
 */
#include "tools/phone/wav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tools/phone/tests/support.h"

namespace korvane::phone {
namespace {

using fake::Bytes;
using fake::Data;
using fake::Fmt;
using fake::Wav;

// Both extremes and a value with two different bytes, so errors of sign or byte order show.
const std::vector<std::int16_t> kSamples = {0x1234, -1, 0, -32768, 32767};

// Takes the file by value, so the shared constant stays whole. The sizes stored in its headers are
// not adjusted, which is what makes the result truncated.
Bytes Truncated(Bytes file, std::size_t size) {
  file.resize(size);
  return file;
}

struct WavCase {
  const char* name;
  Bytes file;
  const char* refusal;  // nullptr: accepted, with kSamples
};

// Prints the name only; the default would print the file's bytes as well.
void PrintTo(const WavCase& c, std::ostream* os) { *os << c.name; }

class WavParsing : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavParsing, AcceptsOnlyWhatTheLinkCarries) {
  const WavResult result = ParseWav(GetParam().file);
  if (GetParam().refusal == nullptr) {
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.samples, kSamples);
  } else {
    EXPECT_FALSE(result.ok);
    // A refusal must not hand out samples decoded before the fault was found.
    EXPECT_TRUE(result.samples.empty());
    EXPECT_NE(result.error.find(GetParam().refusal), std::string::npos) << result.error;
    // Whatever the reason, the message ends by telling what is expected.
    EXPECT_TRUE(result.error.ends_with("expected a 16 kHz mono 16-bit PCM WAV file")) << result.error;
  }
}

const Bytes kValid = Wav({Fmt(1, 1, 16000, 16), Data(kSamples)});
const Bytes kFloat = Wav({Fmt(3, 1, 16000, 32), Data(kSamples)});

// Cuts at 10, 30, 40 and 51 bytes end inside the file header, the fmt body, the data chunk's
// header and the samples. The three-byte LIST body is followed by a padding byte, which the parser
// must skip to find the next chunk.
INSTANTIATE_TEST_SUITE_P(
    Files, WavParsing,
    ::testing::
        Values(WavCase{"Valid", kValid, nullptr},
               WavCase{
                   "ExtraChunksBeforeData",
                   Wav({{"LIST", Bytes{'a', 'b', 'c'}}, Fmt(1, 1, 16000, 16), {"fact", Bytes(4, 0)}, Data(kSamples)}),
                   nullptr},
               WavCase{"ChunkAfterDataIgnored", Wav({Fmt(1, 1, 16000, 16), Data(kSamples), {"junk", Bytes(3, 1)}}),
                       nullptr},
               WavCase{"Stereo", Wav({Fmt(1, 2, 16000, 16), Data(kSamples)}), "2 channels"},
               WavCase{"Rate44100", Wav({Fmt(1, 1, 44100, 16), Data(kSamples)}), "44100 Hz"},
               WavCase{"EightBit", Wav({Fmt(1, 1, 16000, 8), Data(kSamples)}), "8 bits"},
               WavCase{"FloatFormat", kFloat, "not PCM"},
               WavCase{"InconsistentBlockAlign",
                       [] {
                         Bytes b = kValid;
                         // Past the file header (12) and the chunk header (8), the block align
                         // follows 12 bytes of format, channels, rate and byte rate. Mono 16-bit
                         // needs 2 here.
                         b[12 + 8 + 12] = 4;  // block align
                         return b;
                       }(),
                       "inconsistent"},
               WavCase{"TooShort", Truncated(kValid, 10), "too short"},
               WavCase{"TruncatedFmtChunk", Truncated(kValid, 30), "truncated chunk"},
               WavCase{"TruncatedChunkHeader", Truncated(kValid, 40), "truncated chunk header"},
               WavCase{"TruncatedData", Truncated(kValid, kValid.size() - 3), "truncated data"},
               WavCase{
                   "NotRiff",
                   [] {
                     Bytes b = kValid;
                     // Turns the tag into "RIFX".
                     b[3] = 'X';
                     return b;
                   }(),
                   "not a RIFF/WAVE"},
               WavCase{"DataBeforeFmt", Wav({Data(kSamples), Fmt(1, 1, 16000, 16)}), "data chunk before the fmt chunk"},
               WavCase{"NoData", Wav({Fmt(1, 1, 16000, 16)}), "no data chunk"},
               WavCase{"NoFmt", Wav({{"LIST", Bytes(2, 0)}}), "no fmt chunk"},
               WavCase{"HalfASample", Wav({Fmt(1, 1, 16000, 16), {"data", Bytes(3, 0)}}), "inside a sample"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavFile, ReadsFromDiskAndNamesTheFileWhenRefusing) {
  // The process id keeps test runs in parallel from sharing a file.
  const std::string path = ::testing::TempDir() + "/korvane_phone_wav_test_" + std::to_string(getpid()) + ".wav";
  {
    // The inner scope closes the file, so its bytes are written out before it is read back.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(kFloat.data()), static_cast<std::streamsize>(kFloat.size()));
  }
  const WavResult refused = ReadWavFile(path);
  EXPECT_FALSE(refused.ok);
  // ParseWav() knows no file name, so the prefix has to come from ReadWavFile().
  EXPECT_TRUE(refused.error.starts_with(path + ": ")) << refused.error;

  const WavResult missing = ReadWavFile(path + ".absent");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("cannot be opened"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace korvane::phone
