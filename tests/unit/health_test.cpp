// The link's health: the figures of a stream from its statistics, what the Receiver publishes while a
// microphone stream runs and when it ends, and the log line at its end.
#include <gtest/gtest.h>

#include <chrono>

#include "app/health.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

using namespace std::chrono_literals;
using platform::StreamFigures;

// Turns stream statistics into figures and a line of text, then drives a Receiver over a fake
// channel, output and clock to see what health it publishes. Streaming connects the channel; a
// test then sends a handshake, plays frames and advances the loop, reading the shared published
// list in between. The expected sizes build on one another, so the steps must keep their order.
TEST(Figures, ComeFromTheStreamsStatisticsInTheUnitsUsersRead) {
  struct Case {
    const char* what;
    audio::JitterStatistics statistics;
    std::int32_t frames;
    StreamFigures expected;
  };
  audio::JitterStatistics busy;
  // At 48 frames to the millisecond, 1920 dropped frames are 40.0 ms. Repeated, left-out and
  // compressed frames are added up: (24 + 48 + 4800) / 48 = 101.5 ms. Blocks, silences and
  // windowMinimum leave no trace in the expected figures.
  busy.blocks = 500;
  busy.dropped = 2;
  busy.droppedFrames = 1920;
  busy.silences = 3;
  busy.repeated = 24;
  busy.leftOut = 48;
  busy.compressedFrames = 4800;
  busy.hiccups = 3;
  busy.driftPpm = -120.5;
  busy.lastDelay = 35500us;
  busy.windowMinimum = 14ms;
  // Acknowledges are the frames argument divided by ten, rounded down: 25 gives 2, and 480 gives
  // 48 although the busy stream counts 500 blocks. Delay and drift stay unset while the statistics
  // lack them, but hiccups are 0 from the start.
  const Case cases[] = {
      {"nothing yet", {}, 0, {.hiccups = 0}},
      {"blocks without an acknowledge yet", {.blocks = 9, .lastDelay = 16ms}, 9, {.delayMs = 16.0, .hiccups = 0}},
      {"every tenth block acknowledged", {.blocks = 25}, 25, {.hiccups = 0, .acknowledges = 2}},
      {"a busy stream",
       busy,
       480,
       {.delayMs = 35.5,
        .driftPpm = -120.5,
        .hiccups = 3,
        .droppedMs = 40.0,
        .compressedMs = 101.5,
        .acknowledges = 48}},
  };
  for (const Case& c : cases) EXPECT_EQ(FiguresOf(c.statistics, c.frames), c.expected) << c.what;
}

TEST(Figures, ReadAsOneLine) {
  EXPECT_EQ(FiguresLine({}),
            "delay unknown, drift unknown, unknown hiccups caught up, 0.0 ms dropped, 0.0 ms compressed or slipped, 0 "
            "acknowledges sent");
  EXPECT_EQ(FiguresLine({.delayMs = 35.46,
                         .driftPpm = -120.4,
                         .hiccups = 2,
                         .droppedMs = 40,
                         .compressedMs = 1.5,
                         .acknowledges = 7}),
            "delay 35.5 ms, drift -120 ppm, 2 hiccups caught up, 40.0 ms dropped, 1.5 ms compressed or slipped, 7 "
            "acknowledges sent");
}

struct Streaming : Harness {
  std::shared_ptr<FakeChannel> channel = connected();
  std::vector<platform::LinkHealth>& published = fake.health.published;
  // The phone sends `n` frames and the output plays them.
  void playFrames(int n) {
    // A frame is played before the next one is sent. A failed assertion leaves this helper, not
    // the calling test.
    for (int i = 0; i < n; ++i) {
      channel->send(Frame(200));
      ASSERT_TRUE(fake.audioOutput.playOne());
    }
  }
};

TEST(Health, EachStatusShownIsPublished) {
  Harness h;
  h.launch();
  ASSERT_FALSE(h.fake.health.published.empty());
  EXPECT_EQ(h.fake.health.published.back().statusKey, "ready");
  EXPECT_FALSE(h.fake.health.published.back().streaming);
}

TEST(Health, AStreamIsPublishedOnceASecondWithItsFiguresAndNothingWhileIdle) {
  Streaming s;
  // Drops what launching and connecting published, so the sizes below count from zero.
  s.published.clear();
  s.channel->send(B("KRV1MIC!"));
  ASSERT_EQ(s.published.size(), 1u) << "the stream's opening";
  EXPECT_TRUE(s.published.back().streaming);
  // Still the default figures, with hiccups unset; FiguresOf would already give 0.
  EXPECT_EQ(s.published.back().figures, StreamFigures{});

  s.playFrames(10);
  ASSERT_EQ(s.published.size(), 2u) << "\"listening\" shown";
  EXPECT_EQ(s.published.back().statusKey, "listening");
  s.fake.loop.advance(999ms);
  EXPECT_EQ(s.published.size(), 2u) << "the figures wait for the second";
  s.fake.loop.advance(1ms);
  ASSERT_EQ(s.published.size(), 3u);
  // This points into the list, which may move its elements when it grows, so it is read before the
  // next publish.
  const StreamFigures& figures = s.published.back().figures;
  EXPECT_TRUE(figures.delayMs.has_value());
  EXPECT_EQ(figures.acknowledges, 1u);
  {
    const Stream::View now = s.receiver->stream->view();
    EXPECT_EQ(figures, FiguresOf(now.statistics, now.frames));
  }
  // Each round adds ten frames, one publish and one acknowledge: 3 + 3 = 6 published, 1 + 3 = 4
  // acknowledged.
  for (int second = 0; second < 3; ++second) {
    s.playFrames(10);
    s.fake.loop.advance(1s);
  }
  ASSERT_EQ(s.published.size(), 6u) << "one a second";
  EXPECT_EQ(s.published.back().figures.acknowledges, 4u);

  // The end: the figures logged in one line and published with the stream closed; then nothing.
  const StreamFigures last = [&] {
    // Taken before the close, so it holds what the closing log line and the last publish must
    // repeat.
    const Stream::View now = s.receiver->stream->view();
    return FiguresOf(now.statistics, now.frames);
  }();
  s.fake.log.lines.clear();
  s.channel->peerClose();
  EXPECT_EQ(s.fake.log.lines.front(), "Korvane microphone stream ended: " + FiguresLine(last));
  EXPECT_EQ(s.statuses(), std::vector<std::string>{"idle"});
  EXPECT_FALSE(s.published.back().streaming);
  EXPECT_EQ(s.published.back().statusKey, "idle");
  EXPECT_EQ(s.published.back().figures, last) << "the last stream's figures stay readable";
  s.expectNoConnection();
  const std::size_t atEnd = s.published.size();
  s.fake.loop.advance(10s);
  EXPECT_EQ(s.published.size(), atEnd) << "nothing while idle";
}

// Only a stream that was opened ends: not a text or function connection, nor an output that failed to
// start (the phone was never told "ready").
TEST(Health, NoStreamsEndWithoutAStream) {
  struct Case {
    const char* handshake;
    const char* failStep;
  };
  for (const Case& c :
       {Case{"KRV1TXT!", ""}, Case{"KRV1FUN!", ""}, Case{"KRV1MIC!", "start"}, Case{"KRV1MIC!", "allocate"}}) {
    Streaming s;
    s.fake.audioOutput.failStep = c.failStep;
    s.channel->send(B(c.handshake));
    s.channel->peerClose();
    // The searched text is part of the closing line checked in the test above; the two wordings
    // must change together.
    for (const auto& line : s.fake.log.lines)
      EXPECT_EQ(line.find("stream ended"), std::string::npos) << c.handshake << c.failStep << ": " << line;
    for (const auto& health : s.published) EXPECT_FALSE(health.streaming) << c.handshake << c.failStep;
    s.expectNoConnection();
  }
}

}  // namespace
}  // namespace korvane::fakes
