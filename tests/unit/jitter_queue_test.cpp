// The jitter queue's playout decisions on a fake clock: the phone's frames arrive on a clock of their own,
// and a model of the output takes each block as it arrives and plays at 48 kHz.
#include "audio/jitter_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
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

// An output like the pulse one: it takes a block the moment it arrives, plays at 48 kHz, and when what it
// holds is down to 2 ms with nothing new, plays silence in 2 ms pieces. Audio after silence begins with
// `lead` held ahead at the start of the stream, 12 ms after a gap.
struct ModelOutput {
  Nanos lead = 16ms;
  Nanos end{0};  // when what it holds runs out
  bool afterSilence = true, started = false;
  static constexpr Nanos kGuard = 2ms, kPiece = 2ms, kGapLead = 12ms;
  Nanos guardAt() const { return end - kGuard; }
  void silence() {
    end += kPiece;
    afterSilence = true;
  }
  // Ahead of a block written now.
  Nanos ahead(Nanos now) {
    if (afterSilence) end = std::max(end, now + (started ? kGapLead : lead));
    afterSilence = false;
    started = true;
    return std::max(end - now, Nanos{0});
  }
  void write(Nanos now, std::uint32_t frames) {
    end = std::max(end, now) + Nanos(std::int64_t(frames) * 1'000'000'000 / 48000);
  }
};

struct Outcome {
  std::int64_t gaps = 0, played = 0, sent = 0;  // gaps: silence pieces once a block has played
  std::size_t mostWaiting = 0;                  // frames waiting, right after an arrival
  std::vector<std::uint8_t> output;             // the audio played, in order, when kept
  std::vector<std::pair<Nanos, Nanos>> delay;   // (time, a block's delay), once per second
};

// Plays `duration` of a phone whose clock is off by `ppm`, its first frame at `phase`, through a model
// output that first holds `lead` ahead. `late(n)` delays frame n's arrival beyond its due time.
template <typename Late>
Outcome Simulate(JitterQueue& q, double ppm, Nanos phase, Nanos duration, bool keep, Late late, Nanos lead = 16ms) {
  Outcome run;
  ModelOutput output{lead};
  const double phonePeriod = double(kPeriod.count()) / (1.0 + ppm * 1e-6);
  std::int32_t carry = 0;
  std::vector<std::uint8_t> out(kMaxBlockBytes);
  Nanos lastSample{-1s};
  for (;;) {
    const Nanos sendAt{std::int64_t(double(phase.count()) + double(run.sent) * phonePeriod) +
                       Nanos(late(run.sent)).count()};
    if (sendAt >= duration) break;
    if (output.guardAt() < sendAt) {
      run.gaps += run.played > 0;
      output.silence();
      continue;
    }
    const auto payload = Payload(run.sent++);
    carry = q.append(payload.data(), carry, sendAt);
    run.mostWaiting = std::max(run.mostWaiting, q.framesWaiting());
    const Pulled p = q.pull(out.data(), sendAt, output.ahead(sendAt));
    output.write(sendAt, p.frames);
    run.played += p.blocksPlayed;
    if (keep) run.output.insert(run.output.end(), out.begin(), out.begin() + std::ptrdiff_t(p.frames * 4));
    if (sendAt - lastSample >= 1s) {
      run.delay.emplace_back(sendAt, *q.statistics().lastDelay);
      lastSample = sendAt;
    }
  }
  return run;
}
Outcome Simulate(JitterQueue& q, double ppm, Nanos phase, Nanos duration, bool keep = false) {
  return Simulate(q, ppm, phase, duration, keep, [](std::int64_t) { return Nanos{0}; });
}

// How far a drift of `ppm` moves the delay beyond the band before the controller acts: one window, and the
// second after it in which the decision is taken.
Nanos Overshoot(double ppm) { return Nanos{std::int64_t(std::abs(ppm) * 1e-6 * double((kWindow + 1s).count()))} + 1ms; }

// When the delay entered the band (give or take the drift's overshoot) after `from` and stayed there to
// the end; none when it did not.
std::optional<Nanos> SettledAfter(const Outcome& run, Nanos from, double ppm) {
  std::optional<Nanos> since;
  for (const auto& [at, delay] : run.delay) {
    if (at < from) continue;
    const bool inside = delay >= kLowDelay - Overshoot(ppm) && delay <= kHighDelay + Overshoot(ppm);
    if (!inside) since.reset();
    if (inside && !since) since = at;
  }
  return since;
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
    EXPECT_EQ(run.gaps, 0) << phase.count();
    EXPECT_EQ(q.statistics().repeated + q.statistics().leftOut, 0u) << phase.count();
    EXPECT_EQ(q.statistics().dropped, 0u);
    EXPECT_EQ(q.correctionPpm(), 0);
    // What played is the conversion of the stream, sample for sample.
    const auto expected = Converted(run.played);
    EXPECT_EQ(run.output, expected) << phase.count();
  }
}

TEST(JitterQueuePlayout, DriftIsAbsorbedBySlippingSamplesNeverBlocks) {
  struct Row {
    double ppm;
    Nanos phase;
  };
  const Row rows[] = {{200, 1ms}, {200, 12ms}, {-200, 1ms}, {-200, 19ms},
                      {100, 5ms}, {-100, 5ms}, {300, 10ms}, {-300, 10ms}};
  for (const Row& row : rows) {
    JitterQueue q;
    const Outcome run = Simulate(q, row.ppm, row.phase, 1200s);
    SCOPED_TRACE(testing::Message() << row.ppm << " ppm, phase " << row.phase.count());
    EXPECT_EQ(run.gaps, 0);
    EXPECT_EQ(q.statistics().dropped, 0u);
    EXPECT_LE(run.mostWaiting, kMaxBlockFrames) << "each block goes out as it arrives";
    // Every sample is played or slipped: what was sent is what played, give or take the slips.
    const auto slipped = std::int64_t(q.statistics().leftOut) - std::int64_t(q.statistics().repeated);
    EXPECT_NEAR(double(slipped), row.ppm * 1e-6 * 1200 * 48000, 2 * 960.0) << "slips follow the drift";
    // The delay stays within the band, give or take what the drift moves it before the controller acts.
    for (const auto& [at, delay] : run.delay) {
      ASSERT_GE(delay, kLowDelay - Overshoot(row.ppm)) << at.count();
      ASSERT_LE(delay, kHighDelay + Overshoot(row.ppm)) << at.count();
    }
  }
}

TEST(JitterQueuePlayout, DelayOutsideTheBandIsSteeredIntoIt) {
  // Output that starts a stream with too little or too much ahead: single samples move it into the band,
  // at 1 ms a second or faster once the first window has shown it.
  struct Row {
    Nanos lead;
    bool repeats;
  };
  for (const Row row : {Row{3ms, true}, Row{30ms, false}, Row{45ms, false}}) {
    JitterQueue q;
    SCOPED_TRACE(row.lead.count());
    const Outcome run = Simulate(
        q, 0, 3ms, 90s, false, [](std::int64_t) { return Nanos{0}; }, row.lead);
    EXPECT_EQ(run.gaps, 0);
    EXPECT_EQ(row.repeats ? q.statistics().leftOut : q.statistics().repeated, 0u);
    const std::optional<Nanos> settled = SettledAfter(run, 0s, 0);
    ASSERT_TRUE(settled);
    const Nanos outside = std::max(kLowDelay - row.lead, row.lead - kHighDelay);
    EXPECT_LE(*settled, kWindow + 2 * outside * 1000) << "at least 1000 ppm, after the first window";
  }
}

TEST(JitterQueuePlayout, BurstOverTheBoundDropsTheOldest) {
  JitterQueue q;
  std::vector<std::uint8_t> out(kMaxBlockBytes);
  std::int32_t carry = 0;
  for (int n = 0; n < 12; ++n) carry = q.append(Payload(n).data(), carry, 1ms);
  EXPECT_EQ(q.count(), kJitterCapacity);
  EXPECT_EQ(q.statistics().dropped, 4u);
  const auto expected = Converted(12);
  const Pulled p = q.pull(out.data(), 20ms);
  ASSERT_FALSE(p.silence);
  EXPECT_EQ(p.frames, kBlockFrames);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + kPlaybackBufferBytes, expected.begin() + 4 * kPlaybackBufferBytes))
      << "frame 4 plays first";
}

TEST(JitterQueuePlayout, UnderrunAddedDelayDrainsWithinThirtySeconds) {
  // Frame 500 (at 10 s) comes late: the output plays silence until it comes, the frames due meanwhile come
  // right behind it, and from then on every frame has that much more ahead of it than it needs. A stall
  // of 140 ms is about what the hard bound lets pile up.
  struct Row {
    Nanos stall;
    double ppm;
  };
  const Row rows[] = {{25ms, 0}, {25ms, 200},  {25ms, -200}, {40ms, 0},    {40ms, 200},
                      {80ms, 0}, {80ms, -200}, {140ms, 0},   {140ms, 200}, {140ms, -200}};
  for (const Row& row : rows) {
    JitterQueue q;
    SCOPED_TRACE(testing::Message() << row.stall.count() / 1'000'000 << " ms, " << row.ppm << " ppm");
    const Nanos stall = row.stall;
    const Outcome run = Simulate(q, row.ppm, 5ms, 60s, false, [stall](std::int64_t n) {
      // Frames due during the stall are sent with the late one.
      const Nanos due = n * kPeriod;
      return due >= 10s && due < 10s + stall ? 10s + stall - due : 0ms;
    });
    EXPECT_GT(run.gaps, 0);
    EXPECT_EQ(q.statistics().dropped, 0u);
    EXPECT_GT(q.statistics().leftOut, 0u);
    const std::optional<Nanos> settled = SettledAfter(run, 10s, row.ppm);
    ASSERT_TRUE(settled) << "never back within the band";
    EXPECT_LE(*settled - 10s, 30s);
    // The stacked delay is seen at once: the drain has begun 4 s after the stall, before a whole window
    // could have forgotten the seconds before it.
    Nanos peak{0}, at14{0};
    for (const auto& [at, delay] : run.delay) {
      if (at >= 10s && at < 12s) peak = std::max(peak, delay);
      if (at >= 14s && at < 15s) at14 = delay;
    }
    EXPECT_LT(at14, peak - 1ms);
  }
}

TEST(JitterQueuePlayout, ADrainLeavesOutSingleFramesWhereTheBlockChangesLeast) {
  // A large excess drains at up to 1 %: several frames left out of one block, each a single frame, so the
  // block stays the conversion with those frames missing and nothing else changed.
  JitterQueue q;
  const Outcome run = Simulate(
      q, 0, 3ms, 12s, true, [](std::int64_t) { return Nanos{0}; }, 80ms);
  // 64 ms above the middle: 1000 ppm would leave out about 300 frames in the 6 s after the first window.
  ASSERT_GT(q.statistics().leftOut, 1500u) << "draining fast";
  const auto expected = Converted(run.played);
  // Walk what played against the conversion: every frame of the output is the next frame of the
  // conversion, or the conversion skipped exactly one frame there.
  std::size_t i = 0, j = 0, skipped = 0;
  const auto frame = [](const std::vector<std::uint8_t>& v, std::size_t f) {
    return std::vector<std::uint8_t>(v.begin() + std::ptrdiff_t(f * 4), v.begin() + std::ptrdiff_t(f * 4 + 4));
  };
  const std::size_t outFrames = run.output.size() / 4, inFrames = expected.size() / 4;
  while (i < outFrames && j < inFrames) {
    if (frame(run.output, i) == frame(expected, j)) {
      ++i, ++j;
    } else {
      ASSERT_LT(j + 1, inFrames);
      ASSERT_EQ(frame(run.output, i), frame(expected, j + 1)) << "at output frame " << i;
      j += 2, ++i, ++skipped;
    }
  }
  EXPECT_EQ(i, outFrames);
  // A skip whose frame equals its successor is invisible to this walk; most are seen.
  EXPECT_LE(skipped, q.statistics().leftOut);
  EXPECT_GE(skipped, q.statistics().leftOut / 2);
}

TEST(JitterQueuePlayout, SilenceWhenNothingWaitsAndNothingIsConsumed) {
  JitterQueue q;
  std::vector<std::uint8_t> out(kMaxBlockBytes, 0xAA);
  EXPECT_TRUE(q.pull(out.data(), 0ms).silence);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kPlaybackBufferBytes, [](auto b) { return b == 0; }));
  EXPECT_EQ(q.statistics().silences, 0u) << "no stream yet: not an underrun";
  std::int32_t carry = q.append(Payload(0).data(), 0, 5ms);
  const Pulled first = q.pull(out.data(), 20ms);
  EXPECT_EQ(first.blocksPlayed, 1);
  EXPECT_TRUE(first.soundPlayed);
  EXPECT_EQ(first.frames, kBlockFrames);
  EXPECT_TRUE(q.pull(out.data(), 40ms).silence);
  EXPECT_EQ(q.statistics().silences, 1u);
  q.append(Payload(1).data(), carry, 45ms);
  EXPECT_EQ(q.pull(out.data(), 60ms).blocksPlayed, 1);
}

}  // namespace
}  // namespace korvane::audio
