/*
 * Checks the pure byte work under the microphone exchange: splitting samples into tagged frames of
 * fixed size, and counting the acknowledges that come back. No stream or clock is involved.
 */
#include "tools/phone/frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::phone {
namespace {

TEST(Frames, CountRoundsUpToWholeFrames) {
  EXPECT_EQ(FrameCount(0), 0u);
  EXPECT_EQ(FrameCount(1), 1u);
  EXPECT_EQ(FrameCount(320), 1u);
  EXPECT_EQ(FrameCount(321), 2u);
  EXPECT_EQ(FrameCount(640), 2u);
}

TEST(Frames, TaggedLittleEndianSamplesAndAZeroPaddedLastFrame) {
  // One sample more than a frame holds, so the second frame carries a single sample.
  std::vector<std::int16_t> samples(321, 0);
  samples[0] = 0x1234;
  samples[1] = -2;
  samples[319] = -32768;
  samples[320] = 0x7F01;

  const Frame first = BuildFrame(samples, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 8),
            (std::vector<std::uint8_t>{'P', 'C', 'M', '!', 0x34, 0x12, 0xFE, 0xFF}));
  // Sample i starts at byte 4 + 2 * i, after the tag. Sample 319 is -32768, or 0x8000, stored as
  // 00 80.
  EXPECT_EQ(first[4 + 2 * 319], 0x00);
  EXPECT_EQ(first[4 + 2 * 319 + 1], 0x80);

  const Frame last = BuildFrame(samples, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(last.begin(), last.begin() + 6),
            (std::vector<std::uint8_t>{'P', 'C', 'M', '!', 0x01, 0x7F}));
  for (std::size_t i = 6; i < last.size(); ++i) ASSERT_EQ(last[i], 0) << "byte " << i;
}

TEST(Acknowledges, CountedAcrossChunksOfAnySize) {
  AcknowledgeCounter acks;
  // Empty chunks add nothing and do not break the stream.
  const std::vector<std::vector<std::uint8_t>> chunks = {{}, {0x06}, {0x06, 0x06, 0x06}, {}, {0x06}};
  for (const auto& chunk : chunks) EXPECT_TRUE(acks.Feed(chunk));
  EXPECT_EQ(acks.count(), 5u);
  EXPECT_FALSE(acks.broken());
}

TEST(Acknowledges, AnyOtherByteBreaksTheStream) {
  AcknowledgeCounter acks;
  const std::vector<std::uint8_t> chunk = {0x06, 0x15, 0x06};
  EXPECT_FALSE(acks.Feed(chunk));
  EXPECT_TRUE(acks.broken());
  EXPECT_EQ(acks.unexpected(), 0x15);
  // Counting stops at 0x15, so the acknowledge behind it in the same chunk is left out.
  EXPECT_EQ(acks.count(), 1u);
  const std::vector<std::uint8_t> more = {0x06};
  // The broken state lasts: even a good chunk is refused afterwards.
  EXPECT_FALSE(acks.Feed(more));
  EXPECT_EQ(acks.count(), 1u);
}

}  // namespace
}  // namespace korvane::phone
