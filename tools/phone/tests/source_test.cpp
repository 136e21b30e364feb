// Where the frames come from: the bounded queue of captured frames, raw samples read from a descriptor,
// the pacing of prepared samples, and the waits between attempts to connect again.
#include "tools/phone/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tools/phone/capture.h"
#include "tools/phone/reconnect.h"

namespace korvane::phone {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The payload bytes of `samples` samples whose values count up from `first`.
Bytes Counting(std::size_t samples, std::uint16_t first = 1) {
  Bytes b;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(first + i);
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}

std::uint16_t FirstSample(const Frame& f) { return static_cast<std::uint16_t>(f[4] | (f[5] << 8)); }

TEST(CaptureQueue, CutsAnyGroupingIntoFramesAndDropsTheOldestBeyondItsBound) {
  struct Case {
    const char* what;
    std::vector<std::size_t> pushes;  // bytes per push, in order, of one counting signal
    std::size_t capacity;
    std::vector<std::uint16_t> firsts;  // the first sample of each frame popped
    std::size_t dropped;
  };
  const Case cases[] = {
      {"one frame at a time", {640, 640}, 8, {1, 321}, 0},
      {"odd pieces", {1, 639, 300, 340, 5}, 8, {1, 321}, 0},  // the last 5 bytes wait for more
      {"all at once", {640 * 3 + 2}, 8, {1, 321, 641}, 0},
      {"over the bound", {640 * 11}, 8, {961, 1281, 1601, 1921, 2241, 2561, 2881, 3201}, 3},
      {"bound of one", {640 * 3}, 1, {641}, 2},
  };
  for (const Case& c : cases) {
    FrameQueue queue(c.capacity);
    std::size_t total = 0;
    for (const std::size_t n : c.pushes) total += n;
    const Bytes signal = Counting(total / 2 + 1);
    std::size_t at = 0;
    for (const std::size_t n : c.pushes) {
      queue.Push(std::span(signal).subspan(at, n));
      at += n;
    }
    std::vector<std::uint16_t> firsts;
    while (const auto frame = queue.Pop()) {
      EXPECT_TRUE(std::equal(link::kFrameTag.begin(), link::kFrameTag.end(), frame->begin())) << c.what;
      firsts.push_back(FirstSample(*frame));
    }
    EXPECT_EQ(firsts, c.firsts) << c.what;
    EXPECT_EQ(queue.dropped(), c.dropped) << c.what;
  }
}

TEST(Reconnect, WaitsDoubleFromOneSecondUpToThirtyAndStartOverAfterAStream) {
  Backoff backoff;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.Next().count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  backoff.Reset();
  EXPECT_EQ(backoff.Next(), 1s);
}

TEST(Sources, PreparedSamplesArePacedFromEachRestart) {
  const std::vector<std::int16_t> samples(320 * 2 + 10, 3);
  SamplesSource source(samples, false);
  EXPECT_EQ(source.total(), 3u);
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  source.Restart(t0);
  Frame f;
  EXPECT_EQ(source.Pull(f, t0).kind, FrameSource::Next::kFrame);
  const FrameSource::Next wait = source.Pull(f, t0 + 5ms);
  EXPECT_EQ(wait.kind, FrameSource::Next::kWait);
  EXPECT_EQ(wait.until, t0 + 20ms);
  EXPECT_EQ(source.Pull(f, t0 + 20ms).kind, FrameSource::Next::kFrame);
  // A new connection: the next frame is due at once, the one after 20 ms later.
  source.Restart(t0 + 5s);
  EXPECT_EQ(source.Pull(f, t0 + 5s).kind, FrameSource::Next::kFrame);
  EXPECT_EQ(f[4 + 20], 0);  // the last frame: 10 samples, then silence
  EXPECT_EQ(f[4], 3);
  EXPECT_EQ(source.Pull(f, t0 + 6s).kind, FrameSource::Next::kEnd);
}

TEST(Sources, RawSamplesAreSentAsTheyComeAndTheLastFramePadded) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  RawSource source(fds[0], /*burst=*/true);
  source.Restart(Clock::now());
  Frame f;
  const FrameSource::Next empty = source.Pull(f, Clock::now());
  EXPECT_EQ(empty.kind, FrameSource::Next::kWait);
  EXPECT_EQ(empty.fd, fds[0]);  // nothing to send until the descriptor has more

  const Bytes signal = Counting(320 + 100);
  ASSERT_EQ(write(fds[1], signal.data(), 300), 300);
  EXPECT_EQ(source.Pull(f, Clock::now()).kind, FrameSource::Next::kWait);
  ASSERT_EQ(write(fds[1], signal.data() + 300, signal.size() - 300), static_cast<ssize_t>(signal.size() - 300));
  ASSERT_EQ(source.Pull(f, Clock::now()).kind, FrameSource::Next::kFrame);
  EXPECT_EQ(FirstSample(f), 1);
  EXPECT_EQ(source.Pull(f, Clock::now()).kind, FrameSource::Next::kWait);  // 100 samples wait for more
  close(fds[1]);
  ASSERT_EQ(source.Pull(f, Clock::now()).kind, FrameSource::Next::kFrame);
  EXPECT_EQ(FirstSample(f), 321);
  EXPECT_TRUE(std::all_of(f.begin() + 4 + 200, f.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(source.Pull(f, Clock::now()).kind, FrameSource::Next::kEnd);
  close(fds[0]);
}

TEST(Sources, RawSamplesFromAFileGoNoFasterThanRealTime) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const Bytes signal = Counting(320 * 3);
  ASSERT_EQ(write(fds[1], signal.data(), signal.size()), static_cast<ssize_t>(signal.size()));
  close(fds[1]);
  RawSource source(fds[0], /*burst=*/false);
  const Clock::time_point t0 = Clock::now();
  source.Restart(t0);
  Frame f;
  EXPECT_EQ(source.Pull(f, t0).kind, FrameSource::Next::kFrame);
  const FrameSource::Next wait = source.Pull(f, t0);
  EXPECT_EQ(wait.kind, FrameSource::Next::kWait);
  EXPECT_EQ(wait.until, t0 + 20ms);
  EXPECT_EQ(wait.fd, -1);  // a frame is ready: only the clock holds it back
  EXPECT_EQ(source.Pull(f, t0 + 20ms).kind, FrameSource::Next::kFrame);
  EXPECT_EQ(source.Pull(f, t0 + 40ms).kind, FrameSource::Next::kFrame);
  EXPECT_EQ(source.Pull(f, t0 + 60ms).kind, FrameSource::Next::kEnd);
  close(fds[0]);
}

}  // namespace
}  // namespace korvane::phone
