// Frame conversion (16 kHz mono to 48 kHz stereo) and the jitter queue.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

// The jitter queue taking frames as the stream does (append, with the carried last sample).
struct Converter {
  audio::JitterQueue queue;
  std::int32_t previous = 0;

  // The stereo output samples (left values; right is checked to match).
  std::vector<std::int16_t> convert(const std::vector<std::int16_t>& samples) {
    Bytes payload(640, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      payload[2 * i] = std::uint8_t(std::uint16_t(samples[i]) & 0xFF);
      payload[2 * i + 1] = std::uint8_t(std::uint16_t(samples[i]) >> 8);
    }
    previous = queue.append(payload.data(), previous, std::chrono::nanoseconds{0});
    return last();
  }
  std::vector<std::int16_t> last() {
    const std::uint8_t* b = lastBuffer();
    std::vector<std::int16_t> out;
    for (int f = 0; f < 960; ++f) {
      auto left = std::int16_t(b[4 * f] | (b[4 * f + 1] << 8));
      auto right = std::int16_t(b[4 * f + 2] | (b[4 * f + 3] << 8));
      EXPECT_EQ(left, right);
      out.push_back(left);
    }
    return out;
  }
  const std::uint8_t* lastBuffer() {
    // The newest buffer is the last one; take the queue apart and put it back.
    auto& q = queue;
    std::vector<audio::PlaybackBuffer> all;
    while (q.count()) all.push_back(q.removeFirst());
    const std::uint8_t* newest = all.back().get();
    for (auto& b : all) q.add(std::move(b));
    return newest;
  }
};

TEST(Conversion, WorkedExampleBytes) {
  Converter c;
  std::vector<std::int16_t> samples(320, 0);
  samples[0] = 1000, samples[1] = -1000, samples[2] = -1, samples[3] = 7;
  c.convert(samples);
  const Bytes expected = {0x4d, 0x01, 0x4d, 0x01, 0x9a, 0x02, 0x9a, 0x02, 0xe8, 0x03, 0xe8, 0x03,
                          0x4d, 0x01, 0x4d, 0x01, 0xb3, 0xfe, 0xb3, 0xfe, 0x18, 0xfc, 0x18, 0xfc};
  EXPECT_EQ(Bytes(c.lastBuffer(), c.lastBuffer() + expected.size()), expected);
  const auto out = c.last();
  EXPECT_EQ(std::vector<std::int16_t>(out.begin() + 6, out.begin() + 12),
            (std::vector<std::int16_t>{-667, -334, -1, 1, 4, 7}));
  EXPECT_EQ(c.previous, 0);  // the last of the 320 samples
}

TEST(Conversion, TruncationTowardZeroAndExtremes) {
  struct Row {
    std::int32_t p;
    std::int16_t s;
    std::int16_t a, b;
  };
  const Row rows[] = {{0, -2, 0, -1},
                      {0, 2, 0, 1},
                      {0, -1, 0, 0},
                      {-32768, -32768, -32768, -32768},
                      {-32768, 32767, -10923, 10922},
                      {32767, -32768, 10922, -10923},
                      {0, 1000, 333, 666},
                      {1000, -1000, 333, -333}};
  for (const auto& row : rows) {
    Converter c;
    c.previous = row.p;
    const auto out = c.convert(std::vector<std::int16_t>(320, row.s));
    EXPECT_EQ(out[0], row.a) << row.p << " -> " << row.s;
    EXPECT_EQ(out[1], row.b) << row.p << " -> " << row.s;
    EXPECT_EQ(out[2], row.s);
  }
}

TEST(Conversion, ConstantFrameFromZero) {
  Converter c;
  const auto out = c.convert(std::vector<std::int16_t>(320, 1000));
  EXPECT_EQ(out[0], 333);
  EXPECT_EQ(out[1], 666);
  for (std::size_t i = 2; i < out.size(); ++i) ASSERT_EQ(out[i], 1000) << i;
  EXPECT_EQ(c.previous, 1000);
}

TEST(Conversion, SilentFrameIsAllZeroOnlyNearZeroCarry) {
  for (std::int32_t carry : {-1, 0, 1, 300}) {
    Converter c;
    c.previous = carry;
    const auto out = c.convert(std::vector<std::int16_t>(320, 0));
    const bool allZero = std::all_of(out.begin(), out.end(), [](auto v) { return v == 0; });
    EXPECT_EQ(allZero, carry != 300) << carry;
    if (carry == 300) {
      EXPECT_EQ((std::vector<std::int16_t>{out[0], out[1]}), (std::vector<std::int16_t>{200, 100}));
    }
  }
}

TEST(Conversion, CarryAcrossFramesAndItsResetByDisconnect) {
  Harness h;
  auto channel = h.connected();
  channel->send(B("KRV1MIC!"));
  Bytes first = Frame(0);
  first[4 + 638] = 0x58, first[4 + 639] = 0x02;  // last sample 600
  Bytes second = Frame(0);
  second[4] = 0x2c, second[5] = 0x01;  // first sample 300
  channel->send(Concat({first, second}));
  EXPECT_EQ(h.receiver->stream->view().previous, 0);  // second frame ends in 0
  EXPECT_EQ(h.receiver->stream->view().waiting, 2u);
  ASSERT_TRUE(h.fake.audioOutput.playOne());
  ASSERT_TRUE(h.fake.audioOutput.playOne());
  const auto& played = h.fake.audioOutput.queues.back()->enqueued;
  ASSERT_EQ(played.size(), 5u);  // the three primed buffers, then the two blocks
  const Bytes& b = played[4];
  EXPECT_EQ(std::int16_t(b[0] | (b[1] << 8)), (2 * 600 + 300) / 3);
  EXPECT_EQ(std::int16_t(b[4] | (b[5] << 8)), (600 + 2 * 300) / 3);

  Bytes ending = Frame(5);
  channel->send(ending);
  EXPECT_EQ(h.receiver->stream->view().previous, 5);
  channel->peerClose();
  EXPECT_EQ(h.receiver->stream->view().previous, 0);
  auto next = h.fake.bluetooth.connect();
  next->send(Concat({B("KRV1MIC!"), Frame(300)}));
  ASSERT_TRUE(h.fake.audioOutput.playOne());
  const Bytes& fresh = h.fake.audioOutput.queues.back()->enqueued.back();
  EXPECT_EQ(std::int16_t(fresh[0] | (fresh[1] << 8)), 100) << "interpolated from 0, not from 5";
}

TEST(JitterQueue, DropsTheOldestBeyondEight) {
  Converter c;
  for (int i = 1; i <= 7; ++i) c.convert(std::vector<std::int16_t>(320, std::int16_t(i * 100)));
  EXPECT_EQ(c.queue.count(), 7u);
  c.convert(std::vector<std::int16_t>(320, 800));
  EXPECT_EQ(c.queue.count(), 8u);
  const std::uint8_t* oldest = c.queue.first();
  EXPECT_EQ(std::int16_t(oldest[8] | (oldest[9] << 8)), 100) << "nothing dropped at eight";
  c.convert(std::vector<std::int16_t>(320, 900));
  EXPECT_EQ(c.queue.count(), 8u);
  oldest = c.queue.first();
  EXPECT_EQ(std::int16_t(oldest[8] | (oldest[9] << 8)), 200) << "the oldest went";
  EXPECT_EQ(c.last()[959], 900) << "the newest is last";
}

TEST(Conversion, ReadsExactlyTheSixHundredFortyBytes) {
  Converter c;
  // The payload sits at the very end of its allocation: reading a byte beyond it trips the sanitizer
  // build, and the bytes behind it in a larger block never change the result.
  auto exact = std::make_unique<std::uint8_t[]>(640);
  std::fill_n(exact.get(), 640, 0x11);
  c.previous = c.queue.append(exact.get(), c.previous, std::chrono::nanoseconds{0});
  const auto a = c.last();
  Bytes padded(700, 0x11);
  std::fill(padded.begin() + 640, padded.end(), 0x7F);
  c.previous = 0;
  c.previous = c.queue.append(padded.data(), c.previous, std::chrono::nanoseconds{0});
  EXPECT_EQ(c.last(), a);
}

}  // namespace
}  // namespace korvane::fakes
