// Taking whole pitch periods out of a block or putting them in: what changes, and that the block stays
// continuous.
#include "audio/time_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace korvane::audio {
namespace {

// Builds synthetic 960-frame stereo blocks, runs CompressBlock or StretchBlock on them in place,
// and compares the result with the signal that went in. Voiced or a seeded noise generator makes a
// mono signal, Block turns it into bytes, and Left reads single samples back. The returned frame
// count tells the checks how long the block now is and how far its samples have moved, so it is
// checked before it is used as an index.
constexpr std::uint32_t kFrames = 960;

// Writes each sample low byte first to both channels, so -2 becomes FE FF twice. One zeroed frame
// follows the signal, and comparing a whole block with its saved copy covers that frame too.
std::vector<std::uint8_t> Block(const std::vector<std::int16_t>& left) {
  std::vector<std::uint8_t> b(left.size() * 4 + 4);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const auto u = std::uint16_t(left[i]);
    b[4 * i] = b[4 * i + 2] = std::uint8_t(u & 0xFF);
    b[4 * i + 1] = b[4 * i + 3] = std::uint8_t(u >> 8);
  }
  return b;
}

// The bytes are joined unsigned and then read as signed 16 bits, so FE FF gives -2 again. The
// 32-bit result leaves room for the difference of two samples.
std::int32_t Left(const std::vector<std::uint8_t>& b, std::size_t i) {
  return std::int16_t(std::uint16_t(b[4 * i]) | (std::uint16_t(b[4 * i + 1]) << 8));
}

// A voice-like sound: a fundamental with two harmonics.
std::vector<std::int16_t> Voiced(double hz, double amplitude) {
  std::vector<std::int16_t> v(kFrames);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const double t = 2 * M_PI * hz * i / 48000.0;
    // The three weights add up to 1, so the sum stays within the amplitude and the cast cannot
    // overflow.
    v[i] = std::int16_t(amplitude * (0.6 * std::sin(t) + 0.3 * std::sin(2 * t + 0.5) + 0.1 * std::sin(3 * t + 1)));
  }
  return v;
}

TEST(TimeScale, VoicedBlocksLoseWholePeriods) {
  struct Row {
    double hz;
    std::uint32_t most;
  };
  const Row rows[] = {{110, 960}, {150, 960}, {220, 960}, {300, 960}, {390, 960}, {220, 300}, {150, 330}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.hz << " Hz, at most " << row.most);
    const auto signal = Voiced(row.hz, 12000);
    auto block = Block(signal);
    const std::uint32_t removed = CompressBlock(block.data(), kFrames, row.most);
    // Stops here on 0: an untouched block would pass the checks below, as zero periods is a whole
    // number and every sample equals itself.
    ASSERT_GE(removed, kShortestPeriod);
    EXPECT_LE(removed, std::min(row.most, kLongestPeriod));
    // A whole number of periods, to the frame.
    const double period = 48000.0 / row.hz, periods = double(removed) / period;
    // Allows 1.5 frames for each period plus 0.02 of a period. At 220 Hz a period is 218.18
    // frames, so 436 removed is 1.998 periods, with about 0.034 allowed.
    EXPECT_NEAR(periods, std::round(periods), 1.5 / period * std::round(periods) + 0.02);
    // What follows the cross-fade is the signal from a whole number of periods on; the start is untouched.
    EXPECT_EQ(Left(block, 0), signal[0]);
    // With 436 removed, frames 436 to 523 must equal signal frames 872 to 959. From 480 removed
    // on, the range is empty.
    for (std::uint32_t i = removed; i < kFrames - removed; ++i) ASSERT_EQ(Left(block, i), signal[i + removed]) << i;
    // No step larger than the signal's own.
    std::int32_t steepest = 0, steepestHere = 0;
    for (std::uint32_t i = 1; i < kFrames; ++i) steepest = std::max(steepest, std::abs(signal[i] - signal[i - 1]));
    // Only the shortened length is scanned; the frames after it are no longer part of the block.
    for (std::uint32_t i = 1; i < kFrames - removed; ++i)
      steepestHere = std::max(steepestHere, std::abs(Left(block, i) - Left(block, i - 1)));
    EXPECT_LE(steepestHere, steepest + steepest / 20);
    EXPECT_EQ(Left(block, 0), std::int32_t(std::int16_t(block[2] | (block[3] << 8)))) << "right equals left";
  }
}

TEST(TimeScale, QuietBlocksLoseUpToHalfAndNoiseNothing) {
  std::mt19937 random(3);
  std::normal_distribution<> noise(0, 6000);
  std::vector<std::int16_t> loudNoise(kFrames), quiet = Voiced(200, 150), silence(kFrames, 0);
  // Clamping keeps rare large values from wrapping to the opposite sign in the cast.
  for (auto& s : loudNoise) s = std::int16_t(std::clamp(noise(random), -32768.0, 32767.0));
  struct Row {
    const char* name;
    std::vector<std::int16_t> signal;
    std::uint32_t most, removed;
  };
  // A period at 150 Hz is 320 frames, so a limit of 200 leaves no whole period to take. Silence
  // gives up exactly the 300 asked.
  const Row rows[] = {{"loud noise", loudNoise, 960, 0},
                      {"quiet", quiet, 960, kLongestPeriod},
                      {"silence", silence, 300, 300},
                      {"silence, too little asked", silence, 100, 0},
                      {"voiced, too little asked", Voiced(200, 12000), 100, 0},
                      {"voiced, a period longer than asked", Voiced(150, 12000), 200, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto block = Block(row.signal);
    const auto before = block;
    EXPECT_EQ(CompressBlock(block.data(), kFrames, row.most), row.removed);
    if (row.removed == 0) {
      EXPECT_EQ(block, before) << "a block not compressed is not touched";
    }
  }
}

TEST(TimeScale, BlocksGainWholePeriodsAndStayContinuous) {
  // One period more: the block begins and ends as it did, so that it joins its neighbours as before; what
  // is put in is a cross-fade of its own second period into its first. Noise gains nothing, untouched.
  std::mt19937 random(5);
  std::normal_distribution<> noise(0, 6000);
  std::vector<std::int16_t> loudNoise(kFrames);
  for (auto& s : loudNoise) s = std::int16_t(std::clamp(noise(random), -32768.0, 32767.0));
  struct Row {
    const char* name;
    std::vector<std::int16_t> signal;
    std::uint32_t most;
    bool grows;
  };
  const Row rows[] = {{"110 Hz", Voiced(110, 12000), 480, true},
                      {"220 Hz", Voiced(220, 12000), 480, true},
                      {"390 Hz", Voiced(390, 12000), 480, true},
                      {"220 Hz, at most 300", Voiced(220, 12000), 300, true},
                      {"quiet", Voiced(200, 150), 480, true},
                      {"loud noise", loudNoise, 480, false},
                      {"too little asked", Voiced(200, 12000), 100, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto block = Block(row.signal);
    // The block grows in place, so it needs room for the most frames that may be added. The copy
    // is taken afterwards, so that sizes match and the added room is compared too.
    block.resize(block.size() + row.most * 4);
    const auto before = block;
    const std::uint32_t added = StretchBlock(block.data(), kFrames, row.most);
    if (!row.grows) {
      EXPECT_EQ(added, 0u);
      EXPECT_EQ(block, before) << "a block not stretched is not touched";
      continue;
    }
    ASSERT_GE(added, kShortestPeriod);
    // Keeps the loops below inside the resized block.
    ASSERT_LE(added, row.most);
    for (std::uint32_t i = 0; i < added; ++i) ASSERT_EQ(Left(block, i), row.signal[i]) << i;
    // With 218 added, frames 436 to 1177 must equal signal frames 218 to 959, so the last sample
    // is kept.
    for (std::uint32_t i = 2 * added; i < kFrames + added; ++i) ASSERT_EQ(Left(block, i), row.signal[i - added]) << i;
    std::int32_t steepest = 0, steepestHere = 0;
    for (std::uint32_t i = 1; i < kFrames; ++i)
      steepest = std::max(steepest, std::abs(row.signal[i] - row.signal[i - 1]));
    for (std::uint32_t i = 1; i < kFrames + added; ++i)
      steepestHere = std::max(steepestHere, std::abs(Left(block, i) - Left(block, i - 1)));
    // The quiet signal's steps are below 20, so the integer division gives 0; the extra 1 still
    // leaves it some slack.
    EXPECT_LE(steepestHere, steepest + steepest / 20 + 1);
  }
}

}  // namespace
}  // namespace korvane::audio
