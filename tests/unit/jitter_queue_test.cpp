// The jitter queue's playout decisions on a fake clock: the output asks for 960 frames every 20 ms, the
// phone's frames arrive on a clock of their own.
#include "audio/jitter_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/conversion.h"

namespace korvane::audio {
namespace {

using namespace std::chrono_literals;

// Frame n of a test signal: a 300 Hz tone with a slow ramp, never all zero.
std::vector<std::uint8_t> Payload(std::int64_t n) {
  std::vector<std::uint8_t> p(kFramePayloadBytes);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const double t = double(n * std::int64_t(kFrameSamples) + std::int64_t(i)) / 16000.0;
    const auto s = std::int16_t(9000 * std::sin(2 * M_PI * 300 * t) + 3000 + (n % 50) * 40);
    p[2 * i] = std::uint8_t(std::uint16_t(s) & 0xFF);
    p[2 * i + 1] = std::uint8_t(std::uint16_t(s) >> 8);
  }
  return p;
}

struct Outcome {
  std::int64_t pulls = 0, silences = 0, played = 0, sent = 0;  // silences: requests short of audio
  std::size_t mostWaiting = 0;                 // frames, right after an arrival
  std::vector<std::uint8_t> output;            // everything played, when kept
  std::vector<std::pair<Nanos, Nanos>> slack;  // (time, the last block's slack), once per second
};

// Plays `duration` of a phone whose clock is off by `ppm`, its first frame `phase` after the first request.
// `late(n)` delays frame n's arrival beyond its due time.
template <typename Late>
Outcome Simulate(JitterQueue& q, double ppm, Nanos phase, Nanos duration, bool keep, Late late) {
  Outcome run;
  const double phonePeriod = double(kPeriod.count()) / (1.0 + ppm * 1e-6);
  std::int32_t carry = 0;
  std::int64_t nextPull = 0;
  std::vector<std::uint8_t> out(kPlaybackBufferBytes);
  Nanos lastSample{-1s};
  for (;;) {
    const Nanos pullAt{nextPull * kPeriod.count()};
    const Nanos sendAt{std::int64_t(double(phase.count()) + double(run.sent) * phonePeriod) +
                       Nanos(late(run.sent)).count()};
    if (std::min(pullAt, sendAt) >= duration) break;
    if (sendAt < pullAt) {
      const auto payload = Payload(run.sent++);
      carry = q.append(payload.data(), carry, sendAt);
      run.mostWaiting = std::max(run.mostWaiting, q.framesWaiting());
    } else {
      const Pulled p = q.pull(out.data(), pullAt);
      ++run.pulls, ++nextPull;
      run.played += p.blocksPlayed;
      if (keep && (run.played || !p.silence)) run.output.insert(run.output.end(), out.begin(), out.end());
      if (q.statistics().lastSlack && pullAt - lastSample >= 1s) {
        run.slack.emplace_back(pullAt, *q.statistics().lastSlack);
        lastSample = pullAt;
      }
    }
  }
  run.silences = std::int64_t(q.statistics().underruns);  // whole or in part
  return run;
}
Outcome Simulate(JitterQueue& q, double ppm, Nanos phase, Nanos duration, bool keep = false) {
  return Simulate(q, ppm, phase, duration, keep, [](std::int64_t) { return Nanos{0}; });
}

// The exact conversion of frames 0 to n-1, in order.
std::vector<std::uint8_t> Converted(std::int64_t n) {
  std::vector<std::uint8_t> all(std::size_t(n) * kPlaybackBufferBytes);
  std::int32_t carry = 0;
  for (std::int64_t i = 0; i < n; ++i)
    carry = ConvertFrame(Payload(i).data(), carry, &all[std::size_t(i) * kPlaybackBufferBytes]);
  return all;
}

TEST(JitterQueuePlayout, MatchingClocksPlayTheExactConversionAtEveryPhase) {
  for (Nanos phase : {1ms, 5ms, 9ms, 14ms, 19ms}) {
    JitterQueue q;
    const Outcome run = Simulate(q, 0, phase, 120s, true);
    EXPECT_EQ(run.silences, 0) << phase.count();
    EXPECT_EQ(q.statistics().repeated + q.statistics().leftOut, 0u) << phase.count();
    EXPECT_EQ(q.statistics().dropped, 0u);
    EXPECT_EQ(q.correctionPpm(), 0);
    // The output from the first phone frame on is the conversion of the stream, sample for sample.
    const auto expected = Converted(run.played);
    ASSERT_GE(run.output.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.output.begin())) << phase.count();
  }
}

TEST(JitterQueuePlayout, DriftIsAbsorbedBySlippingSamplesNeverBlocks) {
  struct Row {
    double ppm;
    Nanos phase;
  };
  const Row rows[] = {{200, 1ms}, {200, 12ms}, {-200, 1ms}, {-200, 12ms}, {-200, 19ms},
                      {100, 5ms}, {-100, 5ms}, {300, 10ms}, {-300, 10ms}};
  for (const Row& row : rows) {
    JitterQueue q;
    const Outcome run = Simulate(q, row.ppm, row.phase, 1200s);
    SCOPED_TRACE(testing::Message() << row.ppm << " ppm, phase " << row.phase.count());
    EXPECT_EQ(run.silences, 0);
    EXPECT_EQ(q.statistics().dropped, 0u);
    EXPECT_LE(run.mostWaiting, 4 * kBlockFrames) << "the fill stays far from the hard bound";
    // Every sample is played or slipped: what was sent is what played, give or take the slips.
    const auto slipped = std::int64_t(q.statistics().leftOut) - std::int64_t(q.statistics().repeated);
    EXPECT_NEAR(double(slipped), row.ppm * 1e-6 * 1200 * 48000, 2 * 960.0) << "slips follow the drift";
    // After the first minutes the slack stays within the band, give or take one step of 20 ms.
    for (const auto& [at, slack] : run.slack) {
      if (at < 120s) continue;
      ASSERT_GE(slack, 0ms) << at.count();
      ASSERT_LE(slack, kHighSlack + kPeriod) << at.count();
    }
  }
}

TEST(JitterQueuePlayout, BurstOverTheBoundDropsTheOldest) {
  JitterQueue q;
  std::vector<std::uint8_t> out(kPlaybackBufferBytes);
  q.pull(out.data(), 0ms);
  std::int32_t carry = 0;
  for (int n = 0; n < 12; ++n) carry = q.append(Payload(n).data(), carry, 1ms);
  EXPECT_EQ(q.count(), kJitterCapacity);
  EXPECT_EQ(q.statistics().dropped, 4u);
  const auto expected = Converted(12);
  ASSERT_FALSE(q.pull(out.data(), 20ms).silence);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + 4 * kPlaybackBufferBytes)) << "frame 4 plays first";
}

TEST(JitterQueuePlayout, UnderrunAddedDelayDrainsWithinThirtySeconds) {
  // In the band at first (slack 15 ms); frame 500 comes 25 ms late: one request gets silence, and from
  // then on every frame waits 20 ms longer than it needs to.
  for (double ppm : {0.0, 200.0, -200.0}) {
    JitterQueue q;
    SCOPED_TRACE(ppm);
    const Outcome run = Simulate(q, ppm, 5ms, 60s, false, [](std::int64_t n) { return n == 500 ? 25ms : 0ms; });
    EXPECT_EQ(run.silences, 1);
    EXPECT_EQ(q.statistics().dropped, 0u);
    Nanos back{0};
    for (const auto& [at, slack] : run.slack)
      if (at > 10s && slack <= kHighSlack && back == 0ns)
        back = at;
      else if (at > 10s && slack > kHighSlack)
        back = 0ns;
    ASSERT_NE(back, 0ns) << "never back within the band";
    EXPECT_LE(back - 10s, 30s);
  }
}

TEST(JitterQueuePlayout, SilenceWhenNothingWaitsAndNothingIsConsumed) {
  JitterQueue q;
  std::vector<std::uint8_t> out(kPlaybackBufferBytes, 0xAA);
  EXPECT_TRUE(q.pull(out.data(), 0ms).silence);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(q.statistics().underruns, 0u) << "no stream yet: not an underrun";
  std::int32_t carry = q.append(Payload(0).data(), 0, 5ms);
  const Pulled first = q.pull(out.data(), 20ms);
  EXPECT_EQ(first.blocksPlayed, 1);
  EXPECT_TRUE(first.soundPlayed);
  EXPECT_TRUE(q.pull(out.data(), 40ms).silence);
  EXPECT_EQ(q.statistics().underruns, 1u);
  q.append(Payload(1).data(), carry, 45ms);
  EXPECT_EQ(q.pull(out.data(), 60ms).blocksPlayed, 1);
}

}  // namespace
}  // namespace korvane::audio
