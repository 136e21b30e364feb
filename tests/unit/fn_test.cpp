/*
 * Checks that sendFn posts its first key press at once and the others from delayed tasks on the
 * fake loop, so time has to be advanced before they appear. A run keeps going by itself and is not
 * tied to the connection that asked for it.
 */
#include <gtest/gtest.h>

#include "keys/fn.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

TEST(FnPresses, CountsGiveThatManyPairsEightyMillisecondsApart) {
  for (int n : {1, 3, 20}) {
    FakeServices fake;
    sendFn(n);
    EXPECT_EQ(fake.keyboard.presses.size(), 1u) << "the first press is posted at once";
    // Twenty presses finish at 19 * 80 = 1520 ms, well within this.
    fake.loop.advance(5s);
    ASSERT_EQ(fake.keyboard.presses.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(fake.keyboard.presses[i], std::chrono::milliseconds(80 * i));
    EXPECT_TRUE(fake.keyboard.pairsWellFormed);
    EXPECT_EQ(fake.keyboard.creations, 2 * n);
    EXPECT_EQ(fake.loop.pendingDelayed(), 0u);
    EXPECT_EQ(fake.keyboard.preflights, 0) << "continuations do not ask again";
  }
}

TEST(FnPresses, AtMostOneContinuationPending) {
  FakeServices fake;
  sendFn(20);
  // These 25 steps cover one second, so the run of 1520 ms is still going at the last check.
  for (int i = 0; i < 25; ++i) {
    EXPECT_LE(fake.loop.pendingDelayed(), 1u);
    fake.loop.advance(40ms);
  }
}

TEST(FnPresses, AFailedEventSkipsOnlyThatPress) {
  FakeServices fake;
  // Creations count from 1, two for each press. The second press is lost but keeps its slot, so
  // the third still comes at 160 ms.
  fake.keyboard.failCreations = {4};  // the key-up of the second press
  sendFn(3);
  fake.loop.advance(1s);
  EXPECT_EQ(fake.keyboard.presses, (std::vector<Nanos>{0ms, 160ms}));
  EXPECT_TRUE(fake.keyboard.pairsWellFormed);
}

TEST(FnPresses, RunOutlivesTheConnection) {
  Harness h;
  auto channel = h.connected();
  channel->send(Concat({B("KRV1FUN!"), {4}}));
  EXPECT_EQ(channel->written, B("KRV1INP!KRV1OK!!"));
  EXPECT_EQ(h.fake.keyboard.presses.size(), 1u) << "the first press precedes the reply";
  channel->peerClose();
  auto next = h.fake.bluetooth.connect();
  next->send(Concat({B("KRV1FUN!"), {2}}));
  h.fake.loop.advance(1s);
  // Four presses from the first request and two from the second; closing the channel cancelled
  // none. The permission check ran once per request.
  EXPECT_EQ(h.fake.keyboard.presses.size(), 6u) << "two runs side by side";
  EXPECT_EQ(h.fake.keyboard.preflights, 2);
}

}  // namespace
}  // namespace korvane::fakes
