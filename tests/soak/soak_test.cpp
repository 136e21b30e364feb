// A thousand connections of every kind, ending in every way, through one Receiver on the fakes. Each
// connection must leave the between-connections state behind, and the heap must stay flat: the bytes
// live after the 100th connection equal those after the 1000th. The Receiver is the point there: what
// its connections leave behind. An hour of one microphone stream runs through the link parser alone,
// whose buffer is what such a stream could grow. Heap use is counted by replacing the
// global operator new and delete of this test binary (tests/support/counting_heap.cpp); nothing here is timed.
#include <gtest/gtest.h>

#include <functional>

#include "devices/input_switch.h"
#include "link/parser.h"
#include "tests/support/counting_heap.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

using heap::liveBlocks;
using heap::liveBytes;

const Bytes kTxt = B("KRV1TXT!"), kFun = B("KRV1FUN!"), kMic = B("KRV1MIC!");
const Bytes kInp = B("KRV1INP!"), kRdy = B("KRV1RDY!"), kPst = B("KRV1PST!"), kOk = B("KRV1OK!!"), kAx = B("KRV1AX!!");

Bytes Frames(int n, std::int16_t sample) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    const Bytes f = Frame(std::int16_t(sample + i));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// One connection: what the phone and the platform do, and what must have come of it.
struct Kind {
  const char* name;
  std::function<void(Harness&, std::shared_ptr<FakeChannel>&)> run;
  Bytes replies;                      // everything the phone received
  std::vector<std::string> statuses;  // shown during the connection
  bool delegateFails = false;         // the channel refuses the Receiver as its delegate
};

int Acks(const FakeChannel& c) { return int(std::count(c.written.begin(), c.written.end(), link::kAcknowledge)); }

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"text",
       [](Harness&, auto& c) {
         c->send(Concat({kTxt, TextRequest(B("hello soak"))}));
         c->peerClose();
       },
       Concat({kInp, kPst}),
       {}},
      {"text of maximum length, in pieces",
       [](Harness&, auto& c) {
         const Bytes all = Concat({kTxt, TextRequest(Bytes(16384, 'k'))});
         for (std::size_t at = 0; at < all.size(); at += 1000)
           c->send(Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + 1000)));
         c->peerClose();
       },
       Concat({kInp, kPst}),
       {}},
      {"function",
       [](Harness& h, auto& c) {
         c->send(Concat({kFun, {3}}));
         h.fake.loop.advance(1s);  // the remaining presses
         c->peerClose();
       },
       Concat({kInp, kOk}),
       {}},
      {"function without permission",
       [](Harness& h, auto& c) {
         h.fake.keyboard.permitted = false;
         c->send(Concat({kFun, {2}}));
         h.fake.loop.drain();
         c->peerClose();
         h.fake.keyboard.permitted = true;
       },
       Concat({kInp, kAx}),
       {}},
      {"microphone, switched to the loopback and back",
       [](Harness& h, auto& c) {
         c->send(Concat({kMic, Frames(12, 100)}));  // four dropped
         for (int i = 0; i < 11; ++i) h.fake.audioOutput.playOne();
         h.fake.windows.click("en:switch");  // make the loopback the default input
         c->send(Frames(3, 50));
         for (int i = 0; i < 3; ++i) h.fake.audioOutput.playOne();
         c->peerClose();
         h.fake.windows.click("en:switch");  // and back to the microphone
         EXPECT_EQ(Acks(*c), 1);
       },
       Concat({kRdy, {link::kAcknowledge}}),
       {"listening", "idle"}},
      {"bad handshake", [](Harness&, auto& c) { c->send(B("KRV1BAD!")); }, {}, {}},
      {"text length zero",
       [](Harness&, auto& c) {
         c->send(Concat({kTxt, BigEndian32(0)}));
       },
       kInp,
       {}},
      {"text length over the maximum",
       [](Harness&, auto& c) {
         c->send(Concat({kTxt, BigEndian32(16385), Bytes(100, 'x')}));
       },
       kInp,
       {}},
      {"surplus byte with the text",
       [](Harness&, auto& c) {
         c->send(Concat({kTxt, TextRequest(B("ab")), B("c")}));
       },
       kInp,
       {}},
      {"invalid UTF-8",
       [](Harness&, auto& c) {
         c->send(Concat({kTxt, TextRequest({0xC3, 0x28})}));
       },
       kInp,
       {}},
      {"clipboard refuses",
       [](Harness& h, auto& c) {
         h.fake.pasteboard.refuse = true;
         c->send(Concat({kTxt, TextRequest(B("no"))}));
         h.fake.pasteboard.refuse = false;
       },
       kInp,
       {}},
      {"function count out of range",
       [](Harness&, auto& c) {
         c->send(Concat({kFun, {21}}));
       },
       kInp,
       {}},
      {"reply write fails",
       [](Harness&, auto& c) {
         c->writeStatus = platform::kFailed;
         c->send(kFun);
       },
       {},
       {}},
      {"open_error",
       [](Harness& h, auto& c) {
         h.fake.hardware.remove(12);
         c->send(Concat({kMic, Frames(2, 1)}));
         h.fake.hardware.add({.id = 12, .name = "BlackHole 2ch", .uid = "blackhole-uid"});
       },
       {},
       {"open_error"}},
      {"output refuses the queue's device",
       [](Harness& h, auto& c) {
         h.fake.audioOutput.failStep = "device";
         c->send(kMic);
         h.fake.audioOutput.failStep.clear();
       },
       {},
       {"open_error"}},
      {"interrupted",
       [](Harness&, auto& c) {
         c->send(Concat({kMic, Frames(3, 9), Frame(1, "PCM?"), Frames(2, 9)}));
       },
       kRdy,
       {"interrupted"}},
      {"timeout before the handshake",
       [](Harness& h, auto& c) {
         c->send(B("KRV1"));
         h.fake.loop.advance(4s);
       },
       {},
       {"timeout"}},
      {"timeout after the answer",
       [](Harness& h, auto& c) {
         c->send(Concat({kTxt, TextRequest(B("wait"))}));
         h.fake.loop.advance(4s);
       },
       Concat({kInp, kPst}),
       {"timeout"}},
      {"output_error",
       [](Harness& h, auto& c) {
         c->send(Concat({kMic, Frames(2, 7)}));
         h.fake.audioOutput.playOne();
         h.fake.audioOutput.failEnqueue = true;
         h.fake.audioOutput.playOne();
         h.fake.audioOutput.failEnqueue = false;
       },
       kRdy,
       {"listening", "output_error"}},
      {"bt_lost",
       [](Harness& h, auto& c) {
         c->send(Concat({kMic, Frames(8, 3)}));
         for (int i = 0; i < 8; ++i) h.fake.audioOutput.playOne();
         c->failWriteNumber = 2;  // the first acknowledge byte
         c->send(Frames(2, 3));
         for (int i = 0; i < 2; ++i) h.fake.audioOutput.playOne();
       },
       kRdy,
       {"listening", "bt_lost"}},
      {"a second phone while connected, then an unpaired one",
       [](Harness& h, auto& c) {
         c->send(kFun);
         auto second = h.fake.bluetooth.connect();
         EXPECT_FALSE(second->open);
         c->peerClose();
         auto stranger = h.fake.bluetooth.connect(/*paired=*/false);
         EXPECT_FALSE(stranger->open);
         EXPECT_EQ(h.receiver->link, nullptr);
       },
       kInp,
       {}},
      {"restart during a microphone connection",
       [](Harness& h, auto& c) {
         c->send(Concat({kMic, Frames(1, 5)}));
         h.fake.audioOutput.playOne();
         h.receiver->listen();
       },
       kRdy,
       {"listening", "bt_start", "ready"}},
      {"stale output callback in the next connection",
       [](Harness& h, auto& c) {
         c->send(kMic);
         c->peerClose();
         auto next = h.fake.bluetooth.connect();
         next->send(Concat({kMic, Frames(1, 4)}));
         h.fake.audioOutput.playOne(h.fake.audioOutput.queues.size() - 2);  // the disposed queue's
         EXPECT_EQ(h.receiver->buffers->count(), 1u);
         next->peerClose();
       },
       kRdy,
       {"idle", "idle"}},
      {"delegate refused on acceptance", [](Harness&, auto& c) { EXPECT_FALSE(c->open); }, {}, {}, true},
      {"microphone silence until the timer",
       [](Harness& h, auto& c) {
         c->send(kMic);
         for (int i = 0; i < 20; ++i) h.fake.audioOutput.playOne();
         h.fake.loop.advance(4s);
       },
       kRdy,
       {"timeout"}},
  };
  return kinds;
}

// Forgets what the fakes recorded about earlier connections, so that only the Receiver's own memory
// is measured. Containers keep their capacity, which settles during the first connections.
void Forget(FakeServices& fake) {
  fake.loop.runBackground();
  std::erase_if(fake.loop.timers, [](const auto& t) { return !t->valid; });
  fake.audioOutput.queues.clear();
  std::erase_if(fake.bluetooth.registrations, [](const auto& r) { return r->unregistered > 0; });
  std::erase_if(fake.bluetooth.records, [](const auto& r) { return r->removed > 0; });
  fake.bluetooth.published.clear();
  std::erase_if(fake.windows.panels, [](const auto& p) { return p->destroyed; });
  fake.log.lines.clear();
  fake.health.published.clear();
  fake.keyboard.presses.clear();
  fake.hardware.sets.clear();
  fake.workspace.opened.clear();
  fake.statusBar.item->titles.clear();
  fake.statusBar.item->lives.clear();
  fake.statusBar.item->tooltips.clear();
  fake.statusBar.item->lives.clear();
}

// Runs `connections` connections, cycling through the kinds, and calls `at` after each.
void Soak(Harness& h, int connections, const std::function<void(int)>& at) {
  const auto& kinds = Kinds();
  for (int n = 1; n <= connections; ++n) {
    const Kind& kind = kinds[std::size_t(n - 1) % kinds.size()];
    {
      SCOPED_TRACE(testing::Message() << "connection " << n << ": " << kind.name);
      std::shared_ptr<FakeChannel> channel;
      if (kind.delegateFails) {
        channel = std::make_shared<FakeChannel>();
        channel->delegateStatus = platform::kFailed;
        auto& registration = *h.fake.bluetooth.registrations.back();
        registration.opened(registration, channel);
      } else {
        channel = h.fake.bluetooth.connect();
        ASSERT_NE(h.receiver->link, nullptr);
      }
      h.fake.log.lines.clear();
      kind.run(h, channel);
      if (h.receiver->link) channel->peerClose();  // connections left open end by the phone
      EXPECT_EQ(channel->written, kind.replies);
      EXPECT_EQ(h.statuses(), kind.statuses);
      EXPECT_FALSE(channel->open);
      h.expectNoConnection();
      if (testing::Test::HasFailure()) return;
      Forget(h.fake);
    }
    at(n);  // outside the trace, whose text is on the heap
  }
}

TEST(Soak, ThousandConnectionsLeaveNothingBehind) {
  const int kinds = int(Kinds().size());
  // A warm-up run settles whatever the process keeps once (string tables, statics).
  {
    Harness warm;
    warm.launch();
    Soak(warm, kinds, [](int) {});
  }
  const long long before = liveBytes, blocksBefore = liveBlocks;
  long long at100 = 0, blocksAt100 = 0;
  int measured = 0;
  {
    Harness h;
    h.launch();
    // Both measuring points end a whole cycle of kinds.
    const int first = 100 / kinds * kinds, last = first + 900 / kinds * kinds;
    Soak(h, last, [&](int n) {
      if (n == first) at100 = liveBytes, blocksAt100 = liveBlocks;
      if (n == last) {
        ++measured;
        EXPECT_EQ(liveBytes, at100) << "heap grew from connection " << first << " to " << last;
        EXPECT_EQ(liveBlocks, blocksAt100);
      }
    });
    EXPECT_GT(at100, 0);
    EXPECT_EQ(measured, 1) << "the soak ended early";
  }
  EXPECT_EQ(liveBytes, before) << "bytes left behind by a Receiver that has been shut down and released";
  EXPECT_EQ(liveBlocks, blocksBefore);
}

TEST(Soak, AnHourOfFramesThroughTheParserKeepsItsBufferFlat) {
  // 180000 frames of 20 ms in chunks of 1000 bytes, one byte out of step, so that the parser is never
  // left empty: only the compaction of its buffer can keep it from growing.
  constexpr std::size_t kChunk = 1000, kFrames = 180000;
  const Bytes cycle = Frames(int(kChunk), 1);  // the chunks' boundaries repeat after this many bytes
  const Bytes twice = Concat({cycle, cycle});
  link::Parser parser;
  const Bytes start = Concat({kMic, {twice[0]}});
  parser.append(start.data(), start.size());
  ASSERT_EQ(parser.next().kind, link::Event::Kind::Handshake);
  std::size_t frames = 0;
  long long settled = -1;
  for (std::size_t at = 1; frames < kFrames; at = (at + kChunk) % cycle.size()) {
    parser.append(twice.data() + at, kChunk);
    for (auto e = parser.next(); e.kind == link::Event::Kind::Frame; e = parser.next()) ++frames;
    ASSERT_LT(parser.size(), link::kFrameLength);
    ASSERT_GT(parser.size(), 0u);
    if (frames >= 1000 && settled < 0) settled = liveBytes;
  }
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(liveBytes, settled) << "the parser's buffer grew with the stream";
}

}  // namespace
}  // namespace korvane::fakes
