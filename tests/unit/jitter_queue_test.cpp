// The jitter queue's playout decisions on a fake clock: the phone's frames arrive on a clock of their own,
// and a model of the output plays at 48 kHz, taking a block whenever it holds 40 ms or less.
#include "audio/jitter_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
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

// An output like the pulse one: it plays at 48 kHz; it takes a block whenever what it holds is within
// 40 ms (the moment the block arrives, or once it has played down to 40 ms), so it never holds more than
// 60 ms ahead of a new block; with nothing waiting, when what it holds is down to 2 ms, it plays silence in
// 2 ms pieces. Audio after silence begins with `lead` held ahead: the queue's lead unless a fixed lead
// is given, and the stream's first audio with at least `startLead`.
struct ModelOutput {
  std::optional<Nanos> fixedLead;
  Nanos startLead{0};
  Nanos end{0};  // when what it holds runs out
  bool afterSilence = true, started = false;
  Nanos silence{0};    // played inside the stream: pieces while nothing waits, and leads after them
  Nanos misreport{0};  // what it reports ahead beyond what it holds, from `misreportFrom` on
  Nanos misreportFrom = Nanos::max();
  static constexpr Nanos kGuard = 2ms, kPiece = 2ms, kTakes = 40ms;
  void playSilence() {
    end += kPiece;
    afterSilence = true;
  }
  // Ahead of a block written now.
  Nanos ahead(Nanos now, const JitterQueue& q) {
    const Nanos lead = fixedLead.value_or(q.lead());
    if (afterSilence && started) silence += std::max(now + lead - std::max(end, now), Nanos{0});
    if (afterSilence) end = std::max(end, now + (started ? lead : std::max(lead, startLead)));
    afterSilence = false;
    started = true;
    return std::max(end - now, Nanos{0}) + (now >= misreportFrom ? misreport : Nanos{0});
  }
  void write(Nanos now, std::uint32_t frames) {
    end = std::max(end, now) + Nanos(std::int64_t(frames) * 1'000'000'000 / 48000);
  }
};

struct Outcome {
  std::int64_t gaps = 0, played = 0, sent = 0;  // gaps: silence pieces once a block has played
  std::vector<Nanos> gapAt;                     // when each gap began
  Nanos silence{0};                             // silence inside the stream, the leads after gaps included
  std::vector<std::uint8_t> output;             // the audio played, in order, when kept
  std::vector<std::pair<Nanos, Nanos>> delay;   // (time, delay) of every block played
};

struct Link {
  double ppm = 0;                                                           // the phone's clock against ours
  Nanos phase = 5ms;                                                        // its first frame
  std::function<Nanos(std::int64_t)> late = [](auto) { return Nanos{0}; };  // frame n beyond its time
  std::optional<Nanos> lead;                                                // a fixed lead instead of the queue's
  Nanos startLead{0};                                                       // the least lead of the first audio
  Nanos misreport{0}, misreportFrom = Nanos::max();  // the output's report off by this from then on
};

// Plays `duration` of a phone on `link` through the model output. Frames arrive in order: one held
// back holds back those behind it.
Outcome Simulate(JitterQueue& q, const Link& link, Nanos duration, bool keep = false) {
  Outcome run;
  ModelOutput output{link.lead, link.startLead};
  output.misreport = link.misreport, output.misreportFrom = link.misreportFrom;
  const double phonePeriod = double(kPeriod.count()) / (1.0 + link.ppm * 1e-6);
  std::int32_t carry = 0;
  std::vector<std::uint8_t> out(kMaxBlockBytes);
  Nanos lastArrival{0};
  // Each frame's lateness is asked once: a link that draws it at random draws it once per frame.
  std::optional<std::pair<std::int64_t, Nanos>> late;
  auto play = [&](Nanos now) {
    const Pulled p = q.pull(out.data(), now, output.ahead(now, q));
    if (p.silence) return false;
    output.write(now, p.frames);
    run.played += p.blocksPlayed;
    run.delay.emplace_back(now, *q.statistics().lastDelay);
    if (keep) run.output.insert(run.output.end(), out.begin(), out.begin() + std::ptrdiff_t(p.frames * 4));
    return true;
  };
  for (;;) {
    const Nanos sendAt{std::int64_t(double(link.phase.count()) + double(run.sent) * phonePeriod)};
    if (!late || late->first != run.sent) late = {run.sent, link.late(run.sent)};
    const Nanos arrival = std::max(lastArrival, sendAt + late->second);
    const Nanos serviceAt = q.count() ? output.end - ModelOutput::kTakes : output.end - ModelOutput::kGuard;
    if (serviceAt < arrival) {
      if (serviceAt >= duration) break;
      if (q.count()) {
        play(serviceAt);
      } else {
        if (run.played > 0 && !output.afterSilence) run.gapAt.push_back(serviceAt);
        run.gaps += run.played > 0;
        output.playSilence();
        if (run.played > 0) output.silence += ModelOutput::kPiece;
      }
      continue;
    }
    if (arrival >= duration) break;
    run.silence = output.silence;
    lastArrival = arrival;
    const auto payload = Payload(run.sent++);
    carry = q.append(payload.data(), carry, arrival);
    if (output.end - arrival <= ModelOutput::kTakes) play(arrival);
  }
  return run;
}

// The exact conversion of frames 0 to n-1, in order.
std::vector<std::uint8_t> Converted(std::int64_t n) {
  std::vector<std::uint8_t> all(std::size_t(n) * kPlaybackBufferBytes);
  std::int32_t carry = 0;
  for (std::int64_t i = 0; i < n; ++i)
    carry = ConvertFrame(Payload(i).data(), carry, &all[std::size_t(i) * kPlaybackBufferBytes]);
  return all;
}

// The median of the delays in [from, to).
Nanos MedianDelay(const Outcome& run, Nanos from, Nanos to) {
  std::vector<Nanos> d;
  for (const auto& [at, delay] : run.delay)
    if (at >= from && at < to) d.push_back(delay);
  if (d.empty()) return Nanos{-1};
  std::nth_element(d.begin(), d.begin() + std::ptrdiff_t(d.size() / 2), d.end());
  return d[d.size() / 2];
}

TEST(JitterQueuePlayout, MatchingClocksPlayTheExactConversionAtEveryPhase) {
  // The stream starts at its target and stays there: nothing is slipped or compressed, also when the
  // thread that reads the frames wakes up to a millisecond late now and then.
  struct Row {
    Nanos phase;
    Nanos wakeUp;  // the most a read is late
  };
  // And when one read in a hundred is 3 ms late, as on a busy machine: still within what the floor covers.
  for (const Row row : {Row{1ms, 0ms}, Row{9ms, 0ms}, Row{19ms, 0ms}, Row{5ms, 1ms}, Row{14ms, 1ms}, Row{3ms, 3ms}}) {
    SCOPED_TRACE(testing::Message() << "phase " << row.phase.count() << ", wake-up " << row.wakeUp.count());
    JitterQueue q;
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> late(0, std::min(row.wakeUp, Nanos{1ms}).count());
    std::uniform_int_distribution<int> percent(0, 99);
    Link link{.phase = row.phase, .late = [&](std::int64_t) {
                return row.wakeUp > 1ms && percent(random) == 0 ? row.wakeUp : Nanos{late(random)};
              }};
    const Outcome run = Simulate(q, link, 120s, true);
    EXPECT_EQ(run.gaps, 0);
    const auto& st = q.statistics();
    EXPECT_EQ(st.repeated + st.leftOut + st.compressedFrames + st.droppedFrames, 0u);
    EXPECT_EQ(q.correctionPpm(), 0);
    EXPECT_EQ(q.target(), kFloor);
    ASSERT_TRUE(st.driftPpm);
    EXPECT_NEAR(*st.driftPpm, 0, 2);
    // What played is the conversion of the stream, sample for sample.
    EXPECT_TRUE(run.output == Converted(run.played));
  }
}

TEST(JitterQueuePlayout, DriftIsAbsorbedBySlippingSamplesAndMeasured) {
  struct Row {
    double ppm;
    Nanos phase;
  };
  const Row rows[] = {{200, 1ms}, {200, 12ms}, {-200, 1ms}, {-200, 19ms},
                      {100, 5ms}, {-100, 5ms}, {300, 10ms}, {-300, 10ms}};
  for (const Row& row : rows) {
    JitterQueue q;
    const Outcome run = Simulate(q, Link{.ppm = row.ppm, .phase = row.phase}, 1200s);
    SCOPED_TRACE(testing::Message() << row.ppm << " ppm, phase " << row.phase.count());
    const auto& st = q.statistics();
    EXPECT_EQ(run.gaps, 0);
    EXPECT_EQ(st.droppedFrames, 0u);
    EXPECT_EQ(st.compressedFrames, 0u) << "drift is single frames";
    // Every sample is played or slipped: what was sent is what played, give or take the slips.
    const auto slipped = std::int64_t(st.leftOut) - std::int64_t(st.repeated);
    EXPECT_NEAR(double(slipped), row.ppm * 1e-6 * 1200 * 48000, 2 * 960.0) << "slips follow the drift";
    ASSERT_TRUE(st.driftPpm);
    EXPECT_NEAR(*st.driftPpm, row.ppm, 10);
    // The delay stays within the band, give or take what the drift moves it in the two seconds before a
    // whole second outside it is seen.
    const Nanos overshoot{std::int64_t(std::abs(row.ppm) * 1e-6 * 2e9) + 500'000};
    for (const auto& [at, delay] : run.delay) {
      ASSERT_GE(delay, kFloor - kBelow - overshoot) << at.count();
      ASSERT_LE(delay, kFloor + kAbove + overshoot) << at.count();
    }
  }
}

TEST(JitterQueuePlayout, AStartAboveTheTargetIsKeptUnlessALateFramesSilenceRaisedIt) {
  // An output that starts a stream with too little or too much ahead. Too little is repeated up at 1 ms a
  // second. More than the target (an output that leads by more, the server's own start) is no drift: it
  // stays, and the stream is the exact conversion, also when a frame came late but found audio ahead of
  // it. A frame later than what was ahead finds the output dry: the silence it played is delay, caught
  // up by whole periods once the frame's margin lapses.
  struct Row {
    Nanos lead;
    Nanos startLate;  // frame 3 comes this late
    Nanos level;      // where the delay is from `within` on
    Nanos within;
    bool repeats, compresses;
    int gaps;
  };
  const Row rows[] = {{1ms, 0ms, kFloor, 8s, true, false, 0},   {12ms, 0ms, 12ms, 0s, false, false, 0},
                      {45ms, 0ms, 45ms, 0s, false, false, 0},   {12ms, 3ms, 12ms, 0s, false, false, 0},
                      {30ms, 12ms, 30ms, 0s, false, false, 0},  {45ms, 3ms, 45ms, 0s, false, false, 0},
                      {4ms, 15ms, kFloor, 11s, false, true, 1}, {8ms, 30ms, kFloor, 11s, false, true, 1}};
  for (const Row& row : rows) {
    JitterQueue q;
    SCOPED_TRACE(testing::Message() << row.lead.count() / 1'000'000 << " ms lead, start late "
                                    << row.startLate.count() / 1'000'000);
    const Nanos startLate = row.startLate;
    Outcome run = Simulate(q,
                           Link{.phase = 3ms,
                                .late = [startLate](std::int64_t n) { return n == 3 ? startLate : Nanos{0}; },
                                .lead = row.lead},
                           40s, true);
    const auto& st = q.statistics();
    // Periods taken out may end a little below the target, which is then repeated up to.
    if (!row.compresses) {
      EXPECT_EQ(st.repeated > 0, row.repeats);
    }
    EXPECT_EQ(st.compressedFrames > 0, row.compresses);
    EXPECT_EQ(st.droppedFrames, 0u);
    if (!row.repeats && !row.compresses) {
      EXPECT_EQ(st.leftOut, 0u);
      EXPECT_TRUE(run.output == Converted(run.played));
    }
    for (const auto& [at, delay] : run.delay)
      if (at >= row.within + 100ms) {
        ASSERT_NEAR(delay.count(), row.level.count(), (kAbove + 1ms).count()) << at.count();
      }
    // A gap, when the lead was too small for the first frame or the late one, adds its silence once.
    EXPECT_EQ(std::ssize(run.gapAt), row.gaps);
  }
}

TEST(JitterQueuePlayout, ARiseOfTheTargetIsCoveredByWhatAStartLeftInPlace) {
  // A clean start 30 ms above a 6 ms target, then a jittery stretch that raises the target: the delay
  // kept from the start already covers it, so nothing is repeated, and the stream stays the conversion.
  JitterQueue q;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(0, 12);
  Link link{.phase = 3ms,
            .late = [&](std::int64_t n) { return n >= 150 && n < 1500 ? Nanos{jitter(random) * 1ms} : Nanos{0}; },
            .lead = 36ms};
  const Outcome run = Simulate(q, link, 40s, true);
  const auto& st = q.statistics();
  EXPECT_GT(q.target(), kFloor + kTargetStep) << "the jitter raised the target";
  EXPECT_EQ(st.repeated, 0u);
  EXPECT_EQ(st.leftOut + st.compressedFrames, 0u);
  EXPECT_EQ(run.gaps, 0);
  EXPECT_TRUE(run.output == Converted(run.played));
}

TEST(JitterQueuePlayout, AStepInTheOutputsReportAtTheStartIsNotDrained) {
  // The output's estimate re-bases at the server's first request: what it reports ahead jumps while the
  // frames come on time. That is taken as the report's offset, and the stream stays the exact conversion;
  // the same jump later in the stream, or with a frame late at the start, or beyond the offset's limit,
  // is delay and is caught up.
  struct Row {
    Nanos jump, at;
    Nanos startLate;  // frame 3 comes this late
    bool exact;
  };
  const Row rows[] = {{18ms, 140ms, 0ms, true},  {33ms, 500ms, 0ms, true}, {55ms, 160ms, 0ms, true},
                      {4ms, 80ms, 0ms, true},    {18ms, 5s, 0ms, false},   {18ms, 140ms, 12ms, false},
                      {100ms, 140ms, 0ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.jump.count() / 1'000'000 << " ms at " << row.at.count() / 1'000'000
                                    << " ms, start late " << row.startLate.count() / 1'000'000);
    JitterQueue q;
    const Nanos startLate = row.startLate;
    Link link{.phase = 5ms,
              .late = [startLate](std::int64_t n) { return n == 3 ? startLate : Nanos{0}; },
              .misreport = row.jump,
              .misreportFrom = row.at};
    const Outcome run = Simulate(q, link, 20s, true);
    const auto& st = q.statistics();
    EXPECT_EQ(st.repeated + st.leftOut + st.compressedFrames == 0, row.exact);
    if (row.exact) {
      EXPECT_TRUE(run.output == Converted(run.played));
    }
  }
}

// Frame n of loud noise: no period to take out.
std::vector<std::uint8_t> Noise(std::int64_t n) {
  std::vector<std::uint8_t> p(kFramePayloadBytes);
  std::mt19937 random(std::uint32_t(n) + 1);
  std::uniform_int_distribution<int> sample(-12000, 12000);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    const auto s = std::uint16_t(std::int16_t(sample(random)));
    p[2 * i] = std::uint8_t(s & 0xFF);
    p[2 * i + 1] = std::uint8_t(s >> 8);
  }
  return p;
}

TEST(JitterQueuePlayout, BurstOverTheCapPacksPairsOrDropsTheOldest) {
  // Twelve frames at once. A sound with periods: the oldest pairs are shortened into one slot each, and
  // all twelve play, in order, with no step where two meet. Noise cannot be shortened: the oldest 4 go.
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "a tone");
    JitterQueue q;
    std::vector<std::uint8_t> out(kMaxBlockBytes);
    std::int32_t carry = 0;
    for (int n = 0; n < 12; ++n) carry = q.append((noise ? Noise(n) : Payload(n)).data(), carry, 1ms);
    EXPECT_EQ(q.count(), kJitterCapacity);
    const auto& st = q.statistics();
    if (noise) {
      EXPECT_EQ(st.dropped, 4u);
      EXPECT_EQ(st.droppedFrames, 4 * kBlockFrames);
      EXPECT_EQ(st.packed, 0u);
      const Pulled p = q.pull(out.data(), 20ms);
      ASSERT_FALSE(p.silence);
      std::vector<std::uint8_t> expected(5 * kPlaybackBufferBytes);
      std::int32_t c = 0;
      for (int n = 0; n < 5; ++n)
        c = ConvertFrame(Noise(n).data(), c, &expected[std::size_t(n) * kPlaybackBufferBytes]);
      EXPECT_TRUE(
          std::equal(out.begin(), out.begin() + kPlaybackBufferBytes, expected.begin() + 4 * kPlaybackBufferBytes))
          << "frame 4 plays first";
      continue;
    }
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.packed, 4u);
    int played = 0;
    std::vector<std::int32_t> left;
    for (Nanos now = 2ms; q.count(); now += 20ms) {
      const Pulled p = q.pull(out.data(), now);
      played += p.blocksPlayed;
      EXPECT_LE(p.frames, kBlockFrames * 5 / 4);
      for (std::uint32_t i = 0; i < p.frames; ++i)
        left.push_back(std::int16_t(std::uint16_t(out[4 * i]) | (std::uint16_t(out[4 * i + 1]) << 8)));
    }
    EXPECT_EQ(played, 12);
    // The tone's own steepest step, at 300 Hz and 9000 of amplitude, is about 360 (from the stream's
    // third sample: the first two rise from silence).
    for (std::size_t i = 3; i < left.size(); ++i) ASSERT_LE(std::abs(left[i] - left[i - 1]), 400) << i;
  }
}

TEST(JitterQueuePlayout, NoBlockGoesOutLaterThanTheBound) {
  // A block whose delay would exceed 200 ms is dropped at the pull; the ones behind it still play.
  JitterQueue q;
  std::vector<std::uint8_t> out(kMaxBlockBytes);
  std::int32_t carry = 0;
  for (int n = 0; n < 3; ++n) carry = q.append(Payload(n).data(), carry, Nanos{n * 1ms});
  EXPECT_FALSE(q.pull(out.data(), 150ms, 50ms).silence) << "200 ms: within the bound";
  const Pulled p = q.pull(out.data(), 162ms, 40ms);  // frame 1: 201 ms, frame 2 200 ms
  ASSERT_FALSE(p.silence);
  EXPECT_EQ(q.statistics().dropped, 1u);
  EXPECT_EQ(q.statistics().droppedFrames, kBlockFrames);
  EXPECT_EQ(*q.statistics().lastDelay, 200ms);
  carry = q.append(Payload(3).data(), carry, 200ms);
  EXPECT_TRUE(q.pull(out.data(), 400ms, 20ms).silence) << "201 ms: dropped, nothing left";
  EXPECT_EQ(q.statistics().dropped, 2u);
}

// A link that holds back `held` of frames every `every` from `first` on, then delivers them at once.
Link Hiccups(Nanos held, Nanos every, Nanos first, double ppm) {
  return Link{.ppm = ppm, .late = [=](std::int64_t n) {
                const Nanos due = n * kPeriod;
                if (due < first) return Nanos{0};
                const Nanos into = (due - first) % every;
                return into < held ? held - into : Nanos{0};
              }};
}

TEST(JitterQueuePlayout, AHiccupsBacklogIsCaughtUpWithinTwoSeconds) {
  // Frames held back, then delivered at once, every 10 s. Within 2 s of the backlog's arrival every frame
  // is again within 10 ms of its delay before; none goes out later than the bound; what is caught up is
  // taken out as whole periods, and nothing is dropped: what the 8 slots cannot hold is packed into them.
  struct Row {
    Nanos held;
    double ppm;
    bool packs;
  };
  const Row rows[] = {{40ms, 0, false}, {100ms, 0, false},  {160ms, 200, false},
                      {300ms, 0, true}, {300ms, 200, true}, {300ms, -200, true}};
  for (const Row& row : rows) {
    JitterQueue q;
    SCOPED_TRACE(testing::Message() << row.held.count() / 1'000'000 << " ms, " << row.ppm << " ppm");
    const Outcome run = Simulate(q, Hiccups(row.held, 10s, 10s, row.ppm), 60s);
    const auto& st = q.statistics();
    EXPECT_EQ(st.hiccups, 5u);
    EXPECT_GT(st.compressedFrames, 0u);
    EXPECT_EQ(st.droppedFrames, 0u);
    EXPECT_EQ(st.packed > 0, row.packs);
    for (int k = 0; k < 5; ++k) {
      const Nanos held = 10s + k * 10s, back = held + row.held;
      const Nanos before = MedianDelay(run, held - 2s, held);
      for (const auto& [at, delay] : run.delay) {
        ASSERT_LE(delay, kBound);
        if (at >= back + 2s && at < back + 8s) {
          ASSERT_NEAR(delay.count(), before.count(), Nanos{10ms}.count()) << at.count();
        }
      }
    }
  }
}

TEST(JitterQueuePlayout, ALateFramesSilenceDrainsBackToTheTarget) {
  // Frame 500 (at 10 s) comes late: the output plays silence until it comes, the frames due meanwhile come
  // right behind it, and from then on every frame has that much more ahead of it than it needs. A frame
  // late by less than a backlog sets the margin, which holds for kMarginHold; what lies above the target
  // is gone within 3 s of that, a backlog's within 3 s.
  struct Row {
    Nanos stall;
    double ppm;
  };
  const Row rows[] = {{12ms, 0}, {25ms, 0}, {25ms, 200}, {25ms, -200}, {40ms, 0}, {80ms, -200}, {140ms, 200}};
  for (const Row& row : rows) {
    JitterQueue q;
    SCOPED_TRACE(testing::Message() << row.stall.count() / 1'000'000 << " ms, " << row.ppm << " ppm");
    const Nanos stall = row.stall;
    const Outcome run = Simulate(q,
                                 Link{.ppm = row.ppm,
                                      .late =
                                          [stall](std::int64_t n) {
                                            const Nanos due = n * kPeriod + 5ms;
                                            return due >= 10s && due < 10s + stall ? 10s + stall - due : 0ms;
                                          }},
                                 30s);
    EXPECT_GT(run.gaps, 0);
    EXPECT_EQ(q.statistics().droppedFrames, 0u);
    const bool backlog = row.stall - kPeriod > kBacklogLateness;
    if (backlog) {
      EXPECT_EQ(q.target(), kFloor);
    }
    EXPECT_LE(q.target(), kFloor + 2 * row.stall);
    for (const auto& [at, delay] : run.delay)
      if (at >= (backlog ? 13s : 13s + kMarginHold)) {
        ASSERT_NEAR(delay.count(), q.target().count(), (kAbove + 1ms).count()) << at.count();
      }
  }
}

TEST(JitterQueuePlayout, ALateFrameSetsTheMarginAtOnce) {
  // On a clean link, three frames a few hundred ms apart come 14 ms late. The first finds the output dry;
  // what it played after that silence is led by the margin, which is not caught up, so the next two find
  // audio ahead of them. Once the margin lapses the delay is back at the target.
  JitterQueue q;
  const Outcome run =
      Simulate(q, Link{.late = [](std::int64_t n) { return n == 100 || n == 130 || n == 160 ? 14ms : 0ms; }}, 20s);
  ASSERT_EQ(run.gapAt.size(), 1u);
  EXPECT_NEAR(double(run.gapAt[0].count()), 2.0e9, 30e6);
  EXPECT_LE(q.target(), kFloor + kTargetStep) << "three frames are no tail";
  for (const auto& [at, delay] : run.delay)
    if (at >= 3.3s + kMarginHold + 2s) {
      ASSERT_NEAR(delay.count(), q.target().count(), (kAbove + 1ms).count()) << at.count();
    }
}

TEST(JitterQueuePlayout, TheMarginFollowsTheLinksJitter) {
  // Three minutes of send jitter from a stream's first frame, the output starting at the queue's lead: the
  // margin takes each late frame at once, so only the first few that are later than any before find the
  // output playing silence; the target rises to what the jitter needs, and the delay does not creep.
  struct Row {
    const char* name;
    std::function<Nanos(std::mt19937&)> jitter;
    Nanos lowest, highest;  // where the target settles
  };
  const Row rows[] = {
      {"3 ms exponential",
       [](std::mt19937& r) { return Nanos{std::int64_t(std::exponential_distribution<>(1.0 / 3e6)(r))}; }, 15ms, 45ms},
      {"20 ms uniform",
       [](std::mt19937& r) { return Nanos{std::uniform_int_distribution<std::int64_t>(0, 20'000'000)(r)}; }, 20ms,
       26ms},
      {"1 ms uniform",
       [](std::mt19937& r) { return Nanos{std::uniform_int_distribution<std::int64_t>(0, 1'000'000)(r)}; }, kFloor,
       kFloor}};
  for (const Row& row : rows) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
      SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
      JitterQueue q;
      std::mt19937 random(seed);
      const Outcome run = Simulate(q, Link{.late = [&](std::int64_t) { return row.jitter(random); }}, 200s);
      EXPECT_GE(q.target(), row.lowest);
      EXPECT_LE(q.target(), row.highest);
      EXPECT_LE(run.gapAt.size(), 3u);
      EXPECT_LE(run.silence, 60ms) << "silence inside the stream, in all";
      for (Nanos at : run.gapAt) EXPECT_LT(at, kMarginHold) << "a gap once the margin is measured";
      EXPECT_EQ(q.statistics().droppedFrames, 0u);
      const Nanos second = MedianDelay(run, 60s, 120s), third = MedianDelay(run, 140s, 200s);
      // The target moves with what the histogram has seen, by a step or so; what it must not do is climb.
      EXPECT_LE(third, second + 5ms) << "no creep";
      EXPECT_LE(third, q.target() + kAbove);
    }
  }
}

// 3 ms of exponential send jitter as the latency bench's phone draws it (its generator and seed): its
// frame 117, 2.34 s in, is later than any before it but the margin frame 31 set.
Nanos BenchJitter(std::int64_t n) {
  static const std::vector<Nanos> late = [] {
    std::vector<Nanos> v;
    std::uint32_t seed = 12345;
    for (int k = 0; k < 9000; ++k) {
      seed = seed * 1664525u + 1013904223u;
      const double u = (double((seed >> 8) & 0xFFFFFF) + 1.0) / double(1 << 24);
      v.push_back(Nanos{std::int64_t(-3000.0 * std::log(u)) * 1000});
    }
    return v;
  }();
  return late[std::size_t(n) % late.size()];
}

TEST(JitterQueuePlayout, AMarginLateFramesKeepConfirmingIsStretchedUpTo) {
  // Late frames that keep coming confirm the margin the first of them set: the delay is raised to it by
  // whole periods put in, so that the next frame as late finds audio ahead of it. Fewer late frames, on a
  // clean link, change nothing: the stream stays the exact conversion.
  struct Row {
    const char* name;
    std::function<Nanos(std::int64_t)> late;
    Nanos duration;
    bool stretches;
  };
  const Row rows[] = {
      {"the bench's 3 ms exponential", BenchJitter, 180s, true},
      {"two frames 5 ms late", [](std::int64_t n) { return n == 20 || n == 60 ? 5ms : 0ms; }, 20s, false},
      {"one frame 30 ms late", [](std::int64_t n) { return n == 60 ? 30ms : 0ms; }, 20s, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JitterQueue q;
    const Outcome run = Simulate(q, Link{.late = row.late}, row.duration, !row.stretches);
    EXPECT_EQ(q.statistics().stretchedFrames > 0, row.stretches);
    if (row.stretches) {
      EXPECT_EQ(run.gaps, 0) << "no frame found the output playing silence";
    } else if (run.gaps == 0) {
      EXPECT_TRUE(run.output == Converted(run.played));
    }
  }
}

TEST(JitterQueuePlayout, AFastPhoneStaysWithinTheBound) {
  // A phone 3 % fast sends 30 ms a second more than plays: whole periods come out, and no block waits
  // longer than the bound.
  JitterQueue q;
  const Outcome run = Simulate(q, Link{.ppm = 30000}, 45s);
  EXPECT_GT(q.statistics().compressedFrames, 0u);
  EXPECT_EQ(run.gaps, 0);
  for (const auto& [at, delay] : run.delay) ASSERT_LE(delay, kBound) << at.count();
  ASSERT_TRUE(q.statistics().driftPpm);
  EXPECT_NEAR(*q.statistics().driftPpm, 30000, 300);
  EXPECT_LT(MedianDelay(run, 20s, 45s), kFloor + kCompressAbove + 5ms) << "kept near the target";
}

TEST(JitterQueuePlayout, ClockDriftSlipsSingleFramesWhereTheBlockChangesLeast) {
  // A phone a little fast or slow, or an output that starts below the target: a few ms off the target
  // are slipped by single frames, several in one block where that is due (up to 1 %), each a single
  // frame, so what plays is the conversion with those frames left out or played twice and nothing else
  // changed, and nothing runs dry.
  struct Row {
    double ppm;
    std::optional<Nanos> lead;
    bool repeats;
  };
  for (const Row& row : {Row{1500, {}, false}, Row{-300, {}, true}, Row{0, 1ms, true}}) {
    SCOPED_TRACE(testing::Message() << row.ppm << " ppm");
    JitterQueue q;
    const Outcome run = Simulate(q, Link{.ppm = row.ppm, .phase = 3ms, .lead = row.lead}, 40s, true);
    const auto& st = q.statistics();
    const bool repeats = row.repeats;
    EXPECT_EQ(run.gaps, 0);
    EXPECT_EQ(st.compressedFrames, 0u);
    EXPECT_GT(repeats ? st.repeated : st.leftOut, 100u) << "slipping";
    EXPECT_EQ(repeats ? st.leftOut : st.repeated, 0u);
    const auto expected = Converted(run.played);
    // Walk what played against the conversion: every frame of the output is the next frame of the
    // conversion, or the conversion skipped exactly one frame there, or it is the frame before again.
    std::size_t i = 0, j = 0, skipped = 0, doubled = 0;
    const auto frame = [](const std::vector<std::uint8_t>& v, std::size_t f) {
      return std::vector<std::uint8_t>(v.begin() + std::ptrdiff_t(f * 4), v.begin() + std::ptrdiff_t(f * 4 + 4));
    };
    const std::size_t outFrames = run.output.size() / 4, inFrames = expected.size() / 4;
    while (i < outFrames && j < inFrames) {
      if (frame(run.output, i) == frame(expected, j)) {
        ++i, ++j;
      } else if (repeats) {
        ASSERT_GT(i, 0u);
        ASSERT_EQ(frame(run.output, i), frame(run.output, i - 1)) << "at output frame " << i;
        ++i, ++doubled;
      } else {
        ASSERT_LT(j + 1, inFrames);
        ASSERT_EQ(frame(run.output, i), frame(expected, j + 1)) << "at output frame " << i;
        j += 2, ++i, ++skipped;
      }
    }
    EXPECT_EQ(i, outFrames);
    // A slip whose frame equals its neighbour is invisible to this walk; most are seen.
    const std::uint64_t slipped = repeats ? st.repeated : st.leftOut, seen = repeats ? doubled : skipped;
    EXPECT_LE(seen, slipped);
    EXPECT_GE(seen, slipped / 2);
  }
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
