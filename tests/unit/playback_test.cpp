// Playback on the fake output queue: priming, serving callbacks, the live status, the first sound and
// the acknowledge byte.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "devices/input_switch.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

struct Mic : Harness {
  std::shared_ptr<FakeChannel> channel = connected();
  explicit Mic(bool givesStandby = false) {
    fake.audioOutput.givesStandby = givesStandby;
    channel->send(B("KRV1MIC!"));
  }
  FakeAudioOutput::Record& queue() { return *fake.audioOutput.queues.back(); }
  int acks() const { return int(std::count(channel->written.begin(), channel->written.end(), link::kAcknowledge)); }
  void play(int n = 1) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(fake.audioOutput.playOne());
  }
};

bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](auto v) { return v == 0; });
}

TEST(Playback, OutputIsPrimedWithThreeSilentBuffersAndStarted) {
  Mic m;
  EXPECT_EQ(m.channel->written, B("KRV1RDY!"));
  auto& q = m.queue();
  EXPECT_EQ(q.format, (platform::StreamFormat{48000.0, 2, 16, 4}));
  EXPECT_EQ(q.device, "blackhole-uid");
  EXPECT_TRUE(q.started);
  ASSERT_EQ(q.enqueued.size(), 3u);
  for (const auto& b : q.enqueued) {
    EXPECT_EQ(b.size(), 3840u);
    EXPECT_TRUE(AllZero(b));
  }
  EXPECT_TRUE(m.receiver->inputSwitch->streaming) << "start reached the advisor";
}

TEST(Playback, NoFramesMeansSilenceForeverAndNothingElse) {
  Mic m;
  m.play(50);
  auto& q = m.queue();
  EXPECT_EQ(q.enqueued.size(), 53u);
  for (const auto& b : q.enqueued) ASSERT_TRUE(AllZero(b));
  EXPECT_EQ(m.receiver->stream->view().frames, 0);
  EXPECT_TRUE(m.statuses().empty());
  EXPECT_EQ(m.channel->written, B("KRV1RDY!"));
}

TEST(Playback, PhoneBuffersArePlayedOldestFirst) {
  Mic m;
  m.channel->send(Concat({Frame(300), Frame(600)}));
  m.play(3);
  auto& q = m.queue();
  ASSERT_EQ(q.enqueued.size(), 6u);
  auto sample = [](const Bytes& b, int frame) { return std::int16_t(b[4 * frame] | (b[4 * frame + 1] << 8)); };
  EXPECT_EQ(sample(q.enqueued[3], 959), 300);
  EXPECT_EQ(sample(q.enqueued[4], 959), 600);
  EXPECT_TRUE(AllZero(q.enqueued[5]));
  EXPECT_EQ(m.receiver->stream->view().frames, 2);
  EXPECT_EQ(m.receiver->stream->view().waiting, 0u);
}

TEST(Playback, SilentFirstBufferShowsListeningButSoundWaitsForTheFirstNonZero) {
  Mic m;
  m.channel->send(Frame(0));
  m.play();
  EXPECT_EQ(m.statuses(), std::vector<std::string>{"listening"});
  EXPECT_EQ(m.fake.statusBar.item->titles.back(), "\u25CF Korvane");
  EXPECT_EQ(m.receiver->stream->view().heard, 0);
  EXPECT_TRUE(m.fake.windows.panels.empty());
  m.channel->send(Concat({Frame(50), Frame(60)}));
  m.play(2);
  EXPECT_EQ(m.receiver->stream->view().heard, 1);
  EXPECT_EQ(m.fake.windows.panels.size(), 1u) << "sound once: one prompt";
  EXPECT_EQ(m.statuses(), std::vector<std::string>{"listening"}) << "listening shown once";
}

TEST(Playback, FirstNonSilentBufferShowsListeningAndSoundInOneCallback) {
  Mic m;
  m.channel->send(Frame(1000));
  m.play();
  EXPECT_EQ(m.statuses(), std::vector<std::string>{"listening"});
  EXPECT_EQ(m.receiver->stream->view().heard, 1);
  ASSERT_NE(m.fake.windows.open(), nullptr);
  EXPECT_EQ(m.fake.windows.open()->views[0].text, "en:detected");
}

TEST(Playback, TheFirstSoundReachesTheAdvisorAfterTheCallbackForItsOwnStreamOnly) {
  for (bool endsFirst : {false, true}) {
    Mic m;
    m.channel->send(Frame(1000));
    auto& q = m.queue();
    platform::OutputBuffer* buffer = q.queued.front();
    q.queued.pop_front();
    q.callback(*buffer);  // delivered by hand: nothing else runs yet
    EXPECT_EQ(m.receiver->stream->view().heard, 1);
    EXPECT_TRUE(m.fake.windows.panels.empty()) << "not inside the output's callback";
    if (endsFirst) m.channel->peerClose();
    m.fake.loop.drain();
    if (endsFirst) {
      EXPECT_EQ(m.fake.windows.open(), nullptr) << "a stream that ended gets no first-sound prompt";
    } else {
      ASSERT_NE(m.fake.windows.open(), nullptr);
      EXPECT_EQ(m.fake.windows.open()->views[0].text, "en:detected");
    }
  }
}

TEST(Playback, AcknowledgeCountsPlayedPhoneBuffersOnly) {
  Mic m;
  for (int i = 0; i < 9; ++i) {
    m.channel->send(Frame(1));
    m.play();
  }
  m.play(5);  // 100 ms of silence
  EXPECT_EQ(m.acks(), 0);
  m.channel->send(Frame(1));
  m.play();
  EXPECT_EQ(m.acks(), 1) << "with the tenth";
  for (int i = 0; i < 15; ++i) {
    m.channel->send(Frame(1));
    m.play();
  }
  EXPECT_EQ(m.receiver->stream->view().frames, 25);
  EXPECT_EQ(m.acks(), 2);
}

TEST(Playback, DroppedBuffersDoNotCountAndPackedOnesCountEach) {
  // Twelve buffers at once: of noise, which cannot be played faster, 4 are dropped and 8 wait; of a steady
  // sound, pairs are packed into one slot each and all 12 play, two of them in one output buffer each.
  struct Row {
    bool noise;
    int frames, acks;
  };
  for (const Row row : {Row{true, 8, 0}, Row{false, 12, 1}}) {
    SCOPED_TRACE(row.noise ? "noise" : "a steady sound");
    Mic m;
    for (int i = 0; i < 12; ++i) m.channel->send(row.noise ? NoiseFrame(std::uint32_t(i)) : Frame(1000));
    m.play(11);
    EXPECT_EQ(m.receiver->stream->view().frames, row.frames);
    EXPECT_EQ(m.acks(), row.acks);
  }
}

TEST(Playback, StaleCallbackDuringTheNextConnectionIsIgnored) {
  Mic m;
  m.play();
  m.channel->peerClose();
  auto next = m.fake.bluetooth.connect();
  next->send(Concat({B("KRV1MIC!"), Frame(5)}));
  ASSERT_EQ(m.fake.audioOutput.queues.size(), 2u);
  const auto oldEnqueues = m.fake.audioOutput.queues[0]->enqueued.size();
  ASSERT_TRUE(m.fake.audioOutput.playOne(0));  // the old queue's callback arrives late
  EXPECT_EQ(m.receiver->stream->view().waiting, 1u);
  EXPECT_EQ(m.receiver->stream->view().frames, 0);
  EXPECT_EQ(m.fake.audioOutput.queues[0]->enqueued.size(), oldEnqueues) << "not refilled";
}

TEST(Playback, CallbackAfterTheReceiverIsGoneDoesNothing) {
  FakeServices fake;
  fake.typicalDevices();
  {
    auto receiver = std::make_shared<Receiver>();
    receiver->applicationDidFinishLaunching();
    auto channel = fake.bluetooth.connect();
    channel->send(B("KRV1MIC!"));
  }
  auto& q = *fake.audioOutput.queues.back();
  const auto enqueued = q.enqueued.size();
  EXPECT_TRUE(fake.audioOutput.playOne());  // reaches no receiver
  EXPECT_EQ(q.enqueued.size(), enqueued);
}

TEST(Playback, EveryFailingStepOfOpeningGivesOpenError) {
  const std::pair<std::string, int> steps[] = {{"new", 1},     {"device", 1},  {"allocate", 1}, {"allocate", 3},
                                               {"enqueue", 1}, {"enqueue", 3}, {"start", 1}};
  for (const auto& [step, at] : steps) {
    Harness h;
    h.fake.audioOutput.failStep = step;
    h.fake.audioOutput.failAt = at;
    auto channel = h.connected();
    channel->send(B("KRV1MIC!"));
    EXPECT_EQ(h.statuses(), std::vector<std::string>{"open_error"}) << step << at;
    EXPECT_TRUE(channel->written.empty());
    EXPECT_FALSE(channel->open);
    h.expectNoConnection();
    EXPECT_FALSE(h.receiver->inputSwitch->streaming);
    h.fake.loop.runBackground();
    for (const auto& q : h.fake.audioOutput.queues) EXPECT_TRUE(q->disposed) << step << at;
  }
}

// The handshake reads the device table as the system last reported it, never asking the system afresh:
// the output, started on its strand, does the rest.
TEST(Playback, TheHandshakeAsksTheSystemNothingAndFindsTheLoopbackInTheCurrentTable) {
  Harness h;
  h.fake.audioOutput.holdStart = true;
  auto channel = h.connected();
  const int fresh = h.fake.hardware.freshSnapshots;
  channel->send(B("KRV1MIC!"));
  EXPECT_EQ(h.fake.hardware.freshSnapshots, fresh);
  ASSERT_EQ(h.fake.audioOutput.queues.size(), 1u);
  EXPECT_EQ(h.fake.audioOutput.queues.back()->device, "blackhole-uid");
  EXPECT_TRUE(h.fake.audioOutput.queues.back()->startAsked);
  EXPECT_TRUE(channel->written.empty()) << "the reply waits for the start";
}

TEST(Playback, NoLoopbackInTheCurrentTableGivesOpenErrorAndCreatesNothing) {
  const std::pair<const char*, std::function<void(fakes::FakeAudioHardware&)>> cases[] = {
      {"the loopback was removed", [](fakes::FakeAudioHardware& hw) { hw.remove(12); }},
      {"the system went away: no current table", [](fakes::FakeAudioHardware& hw) { hw.noCurrentTable = true; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Harness h;
    auto channel = h.connected();
    change(h.fake.hardware);
    const int fresh = h.fake.hardware.freshSnapshots;
    channel->send(B("KRV1MIC!"));
    EXPECT_EQ(h.statuses(), std::vector<std::string>{"open_error"});
    EXPECT_TRUE(channel->written.empty());
    EXPECT_FALSE(channel->open);
    EXPECT_TRUE(h.fake.audioOutput.queues.empty()) << "nothing was created";
    EXPECT_EQ(h.fake.hardware.freshSnapshots, fresh) << "the handshake does not ask the system";
  }
}

TEST(Playback, OutputRefusingABufferGivesOutputError) {
  for (bool silence : {true, false}) {
    Mic m;
    if (!silence) m.channel->send(Frame(9));
    m.fake.audioOutput.failEnqueue = true;
    m.play();
    EXPECT_EQ(m.statuses(), std::vector<std::string>{"output_error"});
    EXPECT_EQ(m.fake.statusBar.item->titles.back(), "Korvane");
    EXPECT_FALSE(m.channel->open);
    m.expectNoConnection();
  }
}

TEST(Playback, AcknowledgeWriteFailureGivesBtLostWithoutTheLiveMark) {
  Mic m;
  m.channel->failWriteNumber = 2;  // the reply was the first write
  for (int i = 0; i < 10; ++i) {
    m.channel->send(Frame(1));
    m.play();
  }
  EXPECT_EQ(m.statuses(), (std::vector<std::string>{"listening", "bt_lost"}));
  EXPECT_EQ(m.fake.statusBar.item->titles.back(), "Korvane");
  m.expectNoConnection();
  EXPECT_EQ(m.fake.loop.background.pending.size(), 1u);
}

// An output that gives standby silence back: audio goes out the moment it arrives.
struct ArrivingMic : Mic {
  ArrivingMic() : Mic(true) {}
};

TEST(PlaybackOnArrival, SilenceIsStandbyAndABlockTakesItsPlaceAtOnce) {
  ArrivingMic m;
  auto& q = m.queue();
  ASSERT_EQ(q.standby, (std::vector<bool>{true, true, true})) << "primed silence is standby";
  m.channel->send(Frame(300));
  // No buffer was played, yet the block went out in place of a standby buffer, and counted.
  ASSERT_EQ(q.enqueued.size(), 4u);
  EXPECT_FALSE(q.standby[3]);
  EXPECT_EQ(std::int16_t(q.enqueued[3][4 * 959] | (q.enqueued[3][4 * 959 + 1] << 8)), 300);
  EXPECT_EQ(q.queued.size(), 3u);
  EXPECT_EQ(m.receiver->stream->view().frames, 1);
  EXPECT_EQ(m.statuses(), std::vector<std::string>{"listening"});
  EXPECT_EQ(m.receiver->stream->view().waiting, 0u);
  m.play(3);  // two standby buffers and the block played: each comes back as standby silence
  ASSERT_EQ(q.enqueued.size(), 7u);
  EXPECT_EQ(std::vector<bool>(q.standby.begin() + 4, q.standby.end()), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(AllZero(q.enqueued[6]));
}

TEST(PlaybackOnArrival, ABurstGoesOutAsFarAsStandbyBuffersAreQueuedAndTheRestWaitsForBuffersPlayed) {
  ArrivingMic m;
  auto& q = m.queue();
  m.channel->send(Concat({Frame(1), Frame(2), Frame(3), Frame(4), Frame(5)}));
  EXPECT_EQ(q.enqueued.size(), 6u) << "three blocks in place of the three standby buffers";
  EXPECT_EQ(m.receiver->stream->view().waiting, 2u);
  m.play();
  m.play();
  EXPECT_EQ(m.receiver->stream->view().waiting, 0u);
  auto last = [](const Bytes& b) { return std::int16_t(b[4 * 959] | (b[4 * 959 + 1] << 8)); };
  std::vector<std::int16_t> order;
  for (std::size_t i = 3; i < q.enqueued.size(); ++i) order.push_back(last(q.enqueued[i]));
  EXPECT_EQ(order, (std::vector<std::int16_t>{1, 2, 3, 4, 5})) << "oldest first";
  EXPECT_EQ(m.receiver->stream->view().frames, 5);
}

TEST(PlaybackOnArrival, ABacklogInOneReadGoesToTheOutputBeforeTheBoundDropsAny) {
  // Eleven frames at once (a link that held 220 ms back): eight fill the jitter queue, and the output takes
  // three in place of its standby buffers before the bound would drop the oldest; nothing is lost.
  ArrivingMic m;
  auto& q = m.queue();
  Bytes backlog;
  for (int i = 1; i <= 11; ++i) {
    const Bytes frame = Frame(std::int16_t(i));
    backlog.insert(backlog.end(), frame.begin(), frame.end());
  }
  m.channel->send(backlog);
  EXPECT_EQ(q.enqueued.size(), 6u);
  EXPECT_EQ(m.receiver->stream->view().waiting, 8u);
  EXPECT_EQ(m.receiver->stream->view().statistics.dropped, 0u);
  m.play(11);
  auto last = [](const Bytes& b) { return std::int16_t(b[4 * 959] | (b[4 * 959 + 1] << 8)); };
  std::vector<std::int16_t> order;
  for (std::size_t i = 3; i < q.enqueued.size(); ++i)
    if (!q.standby[i]) order.push_back(last(q.enqueued[i]));
  EXPECT_EQ(order, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "every frame, oldest first";
}

TEST(PlaybackOnArrival, AcknowledgeAndFirstSoundCountBlocksThatWentOut) {
  ArrivingMic m;
  for (int i = 0; i < 25; ++i) {
    m.channel->send(Frame(i < 3 ? 0 : 7));
    if (i == 2) {
      EXPECT_EQ(m.receiver->stream->view().heard, 0);
    }
    m.play();
  }
  EXPECT_EQ(m.receiver->stream->view().frames, 25);
  EXPECT_EQ(m.acks(), 2);
  EXPECT_EQ(m.receiver->stream->view().heard, 1);
  EXPECT_EQ(m.fake.windows.panels.size(), 1u) << "sound once: one prompt";
}

TEST(PlaybackOnArrival, WhatTheOutputHoldsAheadSteersTheBlocksLength) {
  // Far more ahead than the controller's target, from the stream's third second on (a start that holds
  // more is kept as it is): blocks go out shortened (these frames are quiet, so by up to half a block
  // each), never below half; with nothing reported, they stay whole.
  for (const std::optional<std::chrono::nanoseconds> ahead :
       {std::optional<std::chrono::nanoseconds>{},
        std::optional<std::chrono::nanoseconds>{std::chrono::milliseconds(60)}}) {
    ArrivingMic m;
    m.fake.audioOutput.ahead = ahead ? std::optional<std::chrono::nanoseconds>(audio::kFloor) : ahead;
    auto& q = m.queue();
    std::set<std::size_t> sizes;
    for (int i = 0; i < 400; ++i) {  // 8 s
      if (i == 100) m.fake.audioOutput.ahead = ahead;
      m.channel->send(Frame(std::int16_t(100 + i)));
      m.fake.loop.advance(std::chrono::milliseconds(20));
      m.play();
    }
    for (std::size_t i = 0; i < q.enqueued.size(); ++i)
      if (!q.standby[i]) sizes.insert(q.enqueued[i].size());
    EXPECT_EQ(*sizes.rbegin(), 3840u) << "whole blocks while the output's report settles";
    if (ahead) {
      EXPECT_LT(*sizes.begin(), 3840u);
      EXPECT_GE(*sizes.begin(), 3840u / 2);
    } else {
      EXPECT_EQ(sizes, std::set<std::size_t>{3840u});
    }
    EXPECT_EQ(m.receiver->stream->view().frames, 400) << "a shortened block still counts once";
  }
}

// The output's strand held, to be run by hand: the stream runs there, and what it reports reaches the
// main thread only when that runs. The output's start has been confirmed.
struct StrandMic : Harness {
  FakeStrand& strand = fake.strand;
  std::shared_ptr<FakeChannel> channel;
  explicit StrandMic(const Bytes& handshake = B("KRV1MIC!")) {
    fake.audioOutput.givesStandby = true;
    strand.held = true;
    channel = connected();
    channel->send(handshake);
    strand.run();  // the start's outcome
    fake.loop.drain();
  }
  FakeAudioOutput::Record& queue() { return *fake.audioOutput.queues.back(); }
  int acks() const { return int(std::count(channel->written.begin(), channel->written.end(), link::kAcknowledge)); }
};

TEST(PlaybackOnAStrand, FramesAreReadWhereTheOutputCallsBackAndTheMainThreadHearsAfterwards) {
  // Frames in the handshake's chunk and after it: none is read on the main thread.
  StrandMic m(Concat({B("KRV1MIC!"), Frame(0)}));
  EXPECT_EQ(m.channel->strand, &m.strand) << "the channel delivers on the output's strand";
  EXPECT_EQ(m.channel->written, B("KRV1RDY!"));
  auto& q = m.queue();
  m.channel->send(Concat({Frame(500), Frame(600)}));
  EXPECT_EQ(q.enqueued.size(), 3u) << "nothing read before the strand runs";
  m.strand.run();
  ASSERT_EQ(q.enqueued.size(), 6u);
  EXPECT_EQ(m.receiver->stream->view().frames, 3);
  EXPECT_EQ(m.receiver->stream->view().heard, 1);
  // Shown and told on the main thread only, in order: "listening", then the advisor's prompt.
  EXPECT_TRUE(m.statuses().empty());
  EXPECT_TRUE(m.fake.windows.panels.empty());
  m.fake.loop.drain();
  EXPECT_EQ(m.statuses(), std::vector<std::string>{"listening"});
  ASSERT_NE(m.fake.windows.open(), nullptr);
  EXPECT_EQ(m.fake.windows.open()->views[0].text, "en:detected");
  // The acknowledge byte goes out from the strand with the tenth block; these wait for buffers played.
  for (int i = 0; i < 7; ++i) m.channel->send(Frame(1));
  m.strand.run();
  EXPECT_EQ(m.receiver->stream->view().waiting, 7u);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(m.fake.audioOutput.playOne());
  EXPECT_EQ(m.acks(), 1);
  EXPECT_EQ(m.receiver->stream->view().frames, 10);
}

TEST(PlaybackOnAStrand, AFailureStopsTheStreamAtOnceAndTheMainThreadEndsTheConnection) {
  for (const bool outputFails : {false, true}) {
    SCOPED_TRACE(outputFails ? "the output refuses a block" : "a wrong frame tag");
    StrandMic m;
    auto& q = m.queue();
    if (outputFails) {
      m.fake.audioOutput.failEnqueue = true;
      m.channel->send(Frame(1));
    } else {
      m.channel->send(Concat({Frame(1), Frame(2, "PCM?")}));
    }
    m.strand.run();
    const std::size_t enqueued = q.enqueued.size();
    // Until the main thread has ended it, nothing of the stream runs: not the next frames, nor a buffer
    // handed back.
    m.fake.audioOutput.failEnqueue = false;
    m.channel->deliver(Frame(3));
    m.strand.run();
    q.callback(*q.queued.front());
    EXPECT_EQ(q.enqueued.size(), enqueued);
    EXPECT_TRUE(m.receiver->stream->view().output);
    m.fake.loop.drain();
    EXPECT_EQ(m.statuses().back(), outputFails ? "output_error" : "interrupted");
    m.expectNoConnection();
    EXPECT_TRUE(m.channel->delegate == nullptr && m.channel->closes == 1);
    m.fake.loop.runBackground();
    EXPECT_TRUE(q.disposed);
  }
}

TEST(PlaybackOnAStrand, WorkLeftOnTheStrandAfterTheConnectionEndedTouchesNothing) {
  // The handshake's frames wait on the strand when the phone hangs up; the next connection's stream is
  // not the old one's.
  StrandMic m(Concat({B("KRV1MIC!"), Frame(9)}));
  m.channel->peerClose();
  auto next = m.fake.bluetooth.connect();
  next->send(B("KRV1MIC!"));
  m.strand.run();
  EXPECT_EQ(m.fake.audioOutput.queues[0]->enqueued.size(), 3u);
  EXPECT_EQ(m.fake.audioOutput.queues[1]->enqueued.size(), 3u);
  EXPECT_EQ(m.receiver->stream->view().waiting, 0u);
  EXPECT_EQ(m.receiver->stream->view().frames, 0);
}

TEST(PlaybackOnAStrand, TheInactivityDeadlineCountsFromTheStreamsLastData) {
  // The main thread sees none of the frames, yet a phone that keeps sending is not timed out, and one
  // that stops is, four seconds after its last chunk.
  StrandMic m;
  const std::size_t timersBefore = m.fake.loop.timers.size();
  for (int i = 0; i < 10; ++i) {
    m.fake.loop.advance(std::chrono::seconds(1));
    m.channel->send(Frame(1));
    m.strand.run();
  }
  EXPECT_TRUE(m.receiver->stream->view().output);
  // The deadline passed twice while data came; the one timer was armed again each time.
  EXPECT_EQ(m.fake.loop.timers.size(), timersBefore);
  m.fake.loop.advance(std::chrono::milliseconds(3990));
  EXPECT_TRUE(m.receiver->stream->view().output);
  EXPECT_TRUE(m.statuses().empty() || m.statuses().back() != "timeout");
  m.fake.loop.advance(std::chrono::milliseconds(20));
  EXPECT_FALSE(m.receiver->stream->view().output);
  EXPECT_EQ(m.statuses().back(), "timeout");
}

TEST(PlaybackStart, TheReplyWaitsForTheOutputToRunAndAFailureGivesOpenErrorInstead) {
  for (const platform::Status outcome : {platform::kOk, platform::kFailed}) {
    SCOPED_TRACE(outcome == platform::kOk ? "the output runs" : "the output fails to start");
    Harness h;
    h.fake.audioOutput.holdStart = true;
    auto channel = h.connected();
    channel->send(Concat({B("KRV1MIC!"), Frame(300)}));
    channel->send(Frame(400));  // before the output runs: waits with the rest
    auto& q = *h.fake.audioOutput.queues.back();
    ASSERT_TRUE(q.startAsked);
    EXPECT_TRUE(channel->written.empty()) << "no reply before the output confirmed";
    EXPECT_FALSE(h.receiver->inputSwitch->streaming);
    EXPECT_EQ(channel->delegate, h.receiver.get()) << "the main thread keeps the channel meanwhile";
    EXPECT_EQ(q.enqueued.size(), 3u);
    EXPECT_TRUE(h.statuses().empty());

    h.fake.audioOutput.finishStart(outcome);
    EXPECT_TRUE(channel->written.empty()) << "the outcome comes on the strand, not inside the call";
    h.fake.settle();
    if (outcome == platform::kOk) {
      EXPECT_EQ(channel->written, B("KRV1RDY!"));
      EXPECT_TRUE(h.receiver->inputSwitch->streaming);
      EXPECT_EQ(channel->strand, &h.fake.strand) << "the stream reads the channel on the output's strand";
      EXPECT_EQ(h.receiver->stream->view().waiting, 2u) << "both frames that came while it started wait";
      EXPECT_TRUE(h.fake.audioOutput.playOne());
      EXPECT_EQ(h.receiver->stream->view().frames, 1);
      EXPECT_EQ(h.statuses(), std::vector<std::string>{"listening"});
    } else {
      EXPECT_TRUE(channel->written.empty()) << "no \"KRV1RDY!\" ever";
      EXPECT_EQ(h.statuses(), std::vector<std::string>{"open_error"});
      EXPECT_FALSE(channel->open);
      h.expectNoConnection();
      EXPECT_FALSE(h.receiver->inputSwitch->streaming);
      h.fake.loop.runBackground();
      EXPECT_TRUE(q.disposed);
    }
  }
}

TEST(PlaybackStart, AStartThatNeverEndsIsTimedOutAndItsLateOutcomeChangesNothing) {
  Harness h;
  h.fake.audioOutput.holdStart = true;
  auto channel = h.connected();
  channel->send(B("KRV1MIC!"));
  h.fake.loop.advance(std::chrono::seconds(5));
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"timeout"});
  h.expectNoConnection();
  h.fake.loop.runBackground();
  auto& q = *h.fake.audioOutput.queues.back();
  EXPECT_TRUE(q.disposed);
  EXPECT_TRUE(channel->written.empty());
}

// The stream's failure and the channel's end, noticed on two threads: what failed is what the user sees,
// whichever comes first to the main thread; "idle" only when nothing failed.
TEST(PlaybackEnd, TheStreamsFailureWinsOverTheChannelsEnd) {
  struct Row {
    const char* name;
    std::function<void(StrandMic&)> happen;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"the phone stops reading: the acknowledge write fails and ends the channel",
       [](StrandMic& m) { m.channel->peerStopsReading(); },
       {"listening", "bt_lost"}},
      {"the output refuses a block, and the phone hangs up before the main thread heard",
       [](StrandMic& m) {
         m.fake.audioOutput.failEnqueue = true;
         auto& q = m.queue();
         platform::OutputBuffer* played = q.queued.front();
         q.queued.pop_front();
         q.callback(*played);  // on the strand; the main thread has not run since
         m.channel->peerClose();
       },
       {"listening", "output_error"}},
      {"the phone hangs up and nothing failed", [](StrandMic& m) { m.channel->peerClose(); }, {"listening", "idle"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StrandMic m;
    // Nine blocks out and "listening" shown; the tenth's acknowledge byte is the next write.
    for (int i = 0; i < 9; ++i) m.channel->deliver(Frame(1));
    m.strand.run();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(m.fake.audioOutput.playOne());
    m.fake.loop.drain();
    ASSERT_EQ(m.receiver->stream->view().frames, 9);
    row.happen(m);
    m.channel->deliver(Frame(1));
    m.strand.run();
    m.fake.audioOutput.playOne();
    m.fake.loop.drain();
    EXPECT_EQ(m.statuses(), row.shown);
    EXPECT_EQ(m.fake.statusBar.item->titles.back(), "Korvane");
    m.expectNoConnection();
  }
}

// The mode in which an output has no strand and calls back on the main thread: the stream runs there.
// No output of the Linux backend works this way; the interface allows it.
TEST(PlaybackOnTheMainThread, TheStreamRunsWhereTheOutputCallsBack) {
  Harness h;
  h.fake.audioOutput.strand = nullptr;
  auto channel = h.connected();
  channel->send(B("KRV1MIC!"));
  EXPECT_EQ(channel->written, B("KRV1RDY!"));
  EXPECT_EQ(channel->strand, nullptr);
  for (int i = 0; i < 10; ++i) {
    channel->send(Frame(5));
    ASSERT_TRUE(h.fake.audioOutput.playOne());
  }
  EXPECT_EQ(h.receiver->stream->view().frames, 10);
  EXPECT_EQ(std::count(channel->written.begin(), channel->written.end(), link::kAcknowledge), 1);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"listening"});
}

}  // namespace
}  // namespace korvane::fakes
