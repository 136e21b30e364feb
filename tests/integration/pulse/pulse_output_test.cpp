// Output queues against the private server of scripts/env/with-pulse: what is played into "BlackHole 2ch"
// is recorded back from it, and the buffer callbacks arrive one per buffer on the queue's strand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "pulse_test_support.h"
#include "test_main_queue.h"
#include "tests/support/fakes.h"

namespace korvane::pulse {
namespace {

using namespace std::chrono_literals;
using platform::kOk;
using platform::OutputBuffer;
using testing::kBufferBytes;
using testing::kFormat;

// Plays through one output queue the way the core does: three buffers primed, each handed-back buffer
// refilled and enqueued again on the queue's strand while `serving`. The callbacks and the test's thread
// share what they see under `mutex`; the test's thread never holds it while it calls the queue, which the
// strand may be holding its own lock for.
struct Player {
  std::unique_ptr<platform::AudioOutputQueue> queue;
  std::vector<OutputBuffer*> buffers;
  std::function<void(OutputBuffer&)> refill = [](OutputBuffer& b) { std::memset(b.audioData, 0, kBufferBytes); };
  std::function<void()> afterEnqueue;  // runs after each refill in a callback
  bool serving = true;
  // What the callbacks saw.
  int callbacks = 0;
  int enqueueFailures = 0;
  int unexpected = 0;   // a buffer handed back that was not queued
  int wrongThread = 0;  // a callback off the draining thread
  std::set<OutputBuffer*> queued;
  std::recursive_mutex mutex;
  platform::FdStrand* strand = nullptr;     // the queue's, set before it starts
  PulseOutputQueue* diagnostics = nullptr;  // the queue, as the pulse output's own type

  platform::BufferPlayed callback() {
    return [this](OutputBuffer& buffer) {
      std::lock_guard lock(mutex);
      ++callbacks;
      // The strand as the queue named it before it started: the queue itself may be on its way to disposal.
      platform::FdStrand* strand = this->strand;
      if (!strand || !strand->onStrand()) ++wrongThread;
      if (queued.erase(&buffer) != 1) ++unexpected;
      if (!serving) return;
      refill(buffer);
      enqueue(buffer);
      if (afterEnqueue) afterEnqueue();
    };
  }

  // Until `done` holds, looked at under the mutex every millisecond, or `limit` passes; whether it holds.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  int seen() {
    std::lock_guard lock(mutex);
    return callbacks;
  }
  void stop() {
    std::lock_guard lock(mutex);
    serving = false;
  }

  // Not under the mutex when called off the strand: the strand holds the loop's lock while it calls back
  // and then takes the mutex, so the main thread must not take the two the other way round.
  platform::Status enqueue(OutputBuffer& buffer) {
    buffer.audioDataByteSize = kBufferBytes;
    {
      std::lock_guard lock(mutex);
      queued.insert(&buffer);  // before: once queued, it may come back at once
    }
    const platform::Status status = queue->enqueueBuffer(buffer);
    std::lock_guard lock(mutex);
    if (status != kOk) {
      queued.erase(&buffer);
      ++enqueueFailures;
    }
    return status;
  }

  // newOutput, device, three primed buffers, start (before which no callback comes); the first failing
  // step's status.
  platform::Status open(PulseAudioOutput& output, const std::string& uid) {
    std::unique_ptr<PulseOutputQueue> made;
    platform::Status status = output.newPulseOutput(kFormat, callback(), made);
    if (status != kOk) return status;
    diagnostics = made.get();
    queue = std::move(made);
    if ((status = queue->setCurrentDevice(uid)) != kOk) return status;
    for (int i = 0; i < 3; ++i) {
      OutputBuffer* buffer = nullptr;
      if ((status = queue->allocateBuffer(kBufferBytes, buffer)) != kOk) return status;
      buffers.push_back(buffer);
      refill(*buffer);
      if ((status = enqueue(*buffer)) != kOk) return status;
    }
    strand = queue->strand();
    const testing::StartOutcome started = testing::startAndWait(*queue);
    EXPECT_TRUE(started.onStrand) << "the outcome of a start comes on the queue's strand";
    EXPECT_FALSE(started.insideStart);
    return started.status.value_or(platform::kFailed);
  }
};

class PulseOutput : public ::testing::Test {
 protected:
  testing::TestMainQueue mainQueue;
  std::shared_ptr<PulseContext> context = std::make_shared<PulseContext>();
  PulseAudioHardware layer{context, mainQueue};
  testing::Reads hardware{layer, mainQueue};
  PulseAudioOutput output{context};

  std::string loopbackUID() {
    std::string uid;
    EXPECT_EQ(hardware.deviceUID(testing::deviceNamed(hardware, "BlackHole 2ch"), uid), kOk);
    return uid;
  }
};

// The start's contract (platform/audio.h) as one table, against the fake output the unit tests use and
// against the real one: the outcome comes once, on the queue's strand, never inside start, and no buffer
// comes back before it; a device the queue cannot play to is accepted and fails the start, the same way;
// a queue disposed of before its outcome, or before its start, hears none.
TEST_F(PulseOutput, TheFakeAndTheRealOutputKeepTheStartsContract) {
  struct Seen {
    std::mutex mutex;
    int outcomes = 0;
    std::optional<platform::Status> status;
    bool onStrand = false;
    bool insideStart = false;
    int buffersBefore = 0;  // buffers handed back before the outcome
  };
  struct Subject {
    std::function<platform::Status(platform::BufferPlayed, std::unique_ptr<platform::AudioOutputQueue>&)> open;
    std::function<void()> run;  // lets the strand and the main loop run a moment
  };
  fakes::FakeLoop fakeLoop;
  fakes::FakeStrand fakeStrand;
  fakes::FakeAudioOutput fakeOutput;
  fakeOutput.loop = &fakeLoop;
  fakeOutput.strand = &fakeStrand;
  const std::string loopback = loopbackUID();
  bool playable = true;
  auto primed = [&](platform::AudioOutput& out, platform::BufferPlayed played,
                    std::unique_ptr<platform::AudioOutputQueue>& queue) {
    fakeOutput.failStep = playable ? "" : "device";
    platform::Status status = out.newOutput(kFormat, std::move(played), queue);
    if (status == kOk) status = queue->setCurrentDevice(playable ? loopback : "no_such_source");
    for (int i = 0; i < 3 && status == kOk; ++i) {
      OutputBuffer* buffer = nullptr;
      status = queue->allocateBuffer(kBufferBytes, buffer);
      if (status != kOk) break;
      std::memset(buffer->audioData, 0, kBufferBytes);
      buffer->audioDataByteSize = kBufferBytes;
      status = queue->enqueueBuffer(*buffer);
    }
    return status;
  };
  const std::pair<const char*, Subject> subjects[] = {
      {"fake output",
       {[&](platform::BufferPlayed played, std::unique_ptr<platform::AudioOutputQueue>& queue) {
          return primed(fakeOutput, std::move(played), queue);
        },
        [&] {
          fakeStrand.run();
          fakeLoop.drain();
          while (fakeOutput.playOne()) {
          }
        }}},
      {"pulse output",
       {[&](platform::BufferPlayed played, std::unique_ptr<platform::AudioOutputQueue>& queue) {
          return primed(output, std::move(played), queue);
        },
        [] { std::this_thread::sleep_for(300ms); }}},
  };
  enum class When { Never, Before, After };  // disposal: none, before start, right after it
  for (const auto& [name, subject] : subjects) {
    for (const auto& [when, playsTo] :
         {std::pair{When::Never, true}, std::pair{When::Before, true}, std::pair{When::After, true},
          std::pair{When::Never, false}, std::pair{When::After, false}}) {
      playable = playsTo;
      SCOPED_TRACE(std::string(name) + (playable ? "" : ", a device no sink feeds") +
                   (when == When::Never    ? ""
                    : when == When::Before ? ", disposed of before its start"
                                           : ", disposed of right after its start"));
      auto seen = std::make_shared<Seen>();
      std::unique_ptr<platform::AudioOutputQueue> queue;
      ASSERT_EQ(subject.open(
                    [seen](OutputBuffer&) {
                      std::lock_guard lock(seen->mutex);
                      if (!seen->status) ++seen->buffersBefore;
                    },
                    queue),
                kOk);
      platform::FdStrand* strand = queue->strand();
      ASSERT_NE(strand, nullptr);
      if (when == When::Before) queue->dispose();
      bool calling = true;
      const std::thread::id caller = std::this_thread::get_id();
      queue->start([seen, strand, &calling, caller](platform::Status status) {
        std::lock_guard lock(seen->mutex);
        ++seen->outcomes;
        seen->status = status;
        seen->onStrand = strand->onStrand();
        seen->insideStart = calling && std::this_thread::get_id() == caller;
      });
      {
        std::lock_guard lock(seen->mutex);
        calling = false;
      }
      // An outcome may come before the disposal (a start that fails at once, a thread descheduled between the
      // two calls); none may come after it.
      int beforeDisposal = 0;
      if (when == When::After) {
        queue->dispose();
        std::lock_guard lock(seen->mutex);
        beforeDisposal = seen->outcomes;
      }
      subject.run();
      std::lock_guard lock(seen->mutex);
      if (when == When::Never) {
        EXPECT_EQ(seen->outcomes, 1);
        EXPECT_EQ(seen->status, playable ? kOk : platform::kFailed);
        EXPECT_TRUE(seen->onStrand);
        EXPECT_FALSE(seen->insideStart);
        EXPECT_EQ(seen->buffersBefore, 0);
        queue->dispose();
      } else {
        EXPECT_EQ(seen->outcomes, beforeDisposal) << "a disposed queue reports nothing";
      }
    }
  }
}

TEST_F(PulseOutput, WhatIsPlayedIsRecordedBackBitExactFromTheLoopbackDevice) {
  const std::string uid = loopbackUID();
  ASSERT_EQ(uid, "blackhole_2ch");
  // Each buffer handed back is refilled with the pattern's next part and enqueued; or, as the core does
  // with a frame that arrives, refilled with standby silence, and a standby buffer taken back at once in
  // its place for the pattern; or refilled straight, by a thread that stalls for 25 ms half-way (a loaded
  // machine): what the server already holds covers the stall, nothing of the pattern is lost.
  struct Way {
    const char* name;
    bool throughStandby;
    std::chrono::milliseconds stall;
  };
  for (const Way way : {Way{"straight", false, 0ms}, Way{"through standby buffers", true, 0ms},
                        Way{"straight, stalling", false, 25ms}}) {
    SCOPED_TRACE(way.name);
    const bool throughStandby = way.throughStandby;
    testing::Recorder recorder(uid);
    ASSERT_TRUE(recorder.ok()) << recorder.error();

    // The primed buffers carry the pattern's start, so they must be played first and in order.
    constexpr std::size_t kPatternBuffers = 100;
    const std::vector<std::uint8_t> played = testing::pattern(kPatternBuffers);
    std::size_t next = 0;
    Player player;
    auto part = [&](OutputBuffer& b) {
      b.standby = false;
      if (next == kPatternBuffers / 2) std::this_thread::sleep_for(way.stall);
      if (next < kPatternBuffers) {
        std::memcpy(b.audioData, played.data() + next++ * kBufferBytes, kBufferBytes);
      } else {
        std::memset(b.audioData, 0, kBufferBytes);
      }
    };
    int taken = 0;
    player.refill = part;
    ASSERT_EQ(player.open(output, uid), kOk);
    if (throughStandby) {
      // The callbacks run already, on the strand: what they call changes under their mutex.
      std::lock_guard lock(player.mutex);
      player.refill = [&](OutputBuffer& b) {
        std::memset(b.audioData, 0, kBufferBytes);
        b.standby = true;
      };
      player.afterEnqueue = [&] {
        if (OutputBuffer* b = player.queue->takeStandby()) {
          ++taken;
          player.queued.erase(b);
          part(*b);
          player.enqueue(*b);
        }
      };
    }

    PulseOutputQueue* diagnostics = player.diagnostics;
    ASSERT_NE(diagnostics, nullptr);
    const std::optional<StreamTiming> timing = diagnostics->timing();
    ASSERT_TRUE(timing);
    std::cout << "granted tlength " << timing->targetLength << " minreq " << timing->minimumRequest << " prebuf "
              << timing->prebuffer << " maxlength " << timing->maxLength << " bytes\n";

    std::vector<std::uint8_t> recorded;
    std::optional<std::size_t> start;
    const bool complete = player.waitUntil(
        [&] {
          if (next < kPatternBuffers) return false;
          recorded = recorder.data();
          start = testing::firstNonZero(recorded);
          return start && recorded.size() >= *start + played.size();
        },
        10s);
    if (auto later = diagnostics->timing(); later && later->latencyMicroseconds) {
      std::cout << "stream latency " << *later->latencyMicroseconds << " us\n";
    }
    player.stop();
    player.queue->dispose();
    recorder.stop();
    ASSERT_TRUE(complete) << "recorded " << recorded.size() << " bytes, pattern from "
                          << (start ? std::to_string(*start) : "nowhere") << ", " << next << " buffers filled"
                          << (recorder.error().empty() ? "" : ", recorder: " + recorder.error());

    EXPECT_EQ(*start % 4, 0u);
    const std::vector<std::uint8_t> got(recorded.begin() + std::ptrdiff_t(*start),
                                        recorded.begin() + std::ptrdiff_t(*start + played.size()));
    std::size_t firstDifference = 0;
    while (firstDifference < got.size() && got[firstDifference] == played[firstDifference]) ++firstDifference;
    // Where they differ: zeros there are silence the server played in the middle (it ran dry).
    std::size_t zeros = 0;
    while (firstDifference + zeros < got.size() && got[firstDifference + zeros] == 0) ++zeros;
    EXPECT_EQ(firstDifference, played.size())
        << "first difference at byte " << firstDifference << ", followed by " << zeros << " zero bytes";

    // One callback per enqueued buffer, each for a buffer that was queued, all on the strand; every
    // enqueue succeeded. A standby buffer taken back gets no callback.
    EXPECT_GE(player.callbacks, int(kPatternBuffers) - 3 - taken);
    if (throughStandby) {
      EXPECT_GE(taken, int(kPatternBuffers) - 3);
    }
    EXPECT_EQ(player.unexpected, 0);
    EXPECT_EQ(player.wrongThread, 0);
    EXPECT_EQ(player.enqueueFailures, 0);
  }
}

TEST_F(PulseOutput, AudioAlwaysWaitingIsHeldAtMostThreeBuffersAhead) {
  // An owner that always has audio (a backlog after a stall of the phone's link): the queue takes it only
  // as the server plays, so that what it holds ahead of each new buffer stays within three buffers
  // (60 ms) and the backlog waits with the owner, not in the server's much larger room.
  Player player;
  std::chrono::nanoseconds most{0};  // under player.mutex, which the callbacks hold
  player.refill = [&](OutputBuffer& b) {
    b.standby = false;
    std::memset(b.audioData, 0x11, kBufferBytes);
  };
  // Set before the start: the callbacks read it from then on.
  player.afterEnqueue = [&] {
    if (const auto ahead = player.queue->ahead()) most = std::max(most, *ahead);
  };
  ASSERT_EQ(player.open(output, loopbackUID()), kOk);
  std::this_thread::sleep_for(200ms);
  const int before = player.seen();
  const auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  const int after = player.seen();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  player.stop();
  player.queue->dispose();
  std::lock_guard lock(player.mutex);
  EXPECT_GT(most, 20ms);
  EXPECT_LE(most, 60ms) << "held ahead of new audio";
  // The buffers come back as the server plays them: 50 a second, not as fast as the server has room.
  const double perSecond = double(after - before) / seconds;
  EXPECT_GT(perSecond, 40.0);
  EXPECT_LT(perSecond, 60.0);
  EXPECT_EQ(player.unexpected, 0);
  EXPECT_EQ(player.wrongThread, 0);
  EXPECT_EQ(player.enqueueFailures, 0);
}

TEST_F(PulseOutput, StandbySilenceIsPlayedOnlyAsTheServerNeedsIt) {
  // Nothing but standby silence: the queue plays it in pieces as the server runs down, so a buffer comes
  // back about every 20 ms, not all three at once; and what the server holds stays small.
  Player player;
  player.refill = [](OutputBuffer& b) {
    std::memset(b.audioData, 0, kBufferBytes);
    b.standby = true;
  };
  ASSERT_EQ(player.open(output, loopbackUID()), kOk);
  std::this_thread::sleep_for(50ms);
  const int before = player.seen();
  const auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(500ms);
  const int after = player.seen();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const double perSecond = double(after - before) / seconds;
  EXPECT_GT(perSecond, 25.0);
  EXPECT_LT(perSecond, 75.0) << "standby silence is not written ahead of the server's need";
  const std::optional<std::chrono::nanoseconds> ahead = player.queue->ahead();
  ASSERT_TRUE(ahead);
  EXPECT_LT(*ahead, 20ms);
  // A standby buffer can be taken back, and then gets no callback.
  player.stop();
  OutputBuffer* taken = player.queue->takeStandby();
  ASSERT_NE(taken, nullptr);
  {
    std::lock_guard lock(player.mutex);
    player.queued.erase(taken);
  }
  std::this_thread::sleep_for(100ms);
  player.queue->dispose();
  EXPECT_EQ(player.unexpected, 0);
  EXPECT_EQ(player.enqueueFailures, 0);
  EXPECT_EQ(player.wrongThread, 0);
}

TEST_F(PulseOutput, OnceStartedTheFirstAudioIsLedByTheOwnersLeadAndNeverRunsDry) {
  // As the core plays a phone's frames: standby silence queued, and each frame, paced at 20 ms, put in a
  // standby buffer taken back at once, with the owner's lead set before. The start has settled when it
  // succeeds: the server has played its start's silence down, and the first audio finds only the lead
  // ahead of it (not a lead for the server's own start), and the stream then plays without silence inside
  // although the server moved after it became ready.
  const std::string uid = loopbackUID();
  testing::Recorder recorder(uid);
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  Player player;
  player.refill = [](OutputBuffer& b) {
    std::memset(b.audioData, 0, kBufferBytes);
    b.standby = true;
  };
  ASSERT_EQ(player.open(output, uid), kOk);
  const std::optional<std::chrono::nanoseconds> settled = player.queue->ahead();
  ASSERT_TRUE(settled);
  EXPECT_LE(*settled, 5ms) << "the start's silence has played down";

  constexpr std::size_t kFrames = 100;
  constexpr auto kLead = 10ms;
  const std::vector<std::uint8_t> played = testing::pattern(kFrames);
  std::optional<std::chrono::nanoseconds> first;
  auto due = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < kFrames; ++n, due += 20ms) {
    std::this_thread::sleep_until(due);
    OutputBuffer* buffer = nullptr;
    // A standby buffer comes back within a frame (three are queued).
    for (auto until = due + 20ms; !buffer && std::chrono::steady_clock::now() < until;) {
      if (!(buffer = player.queue->takeStandby())) std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(buffer, nullptr) << "frame " << n;
    {
      std::lock_guard lock(player.mutex);
      player.queued.erase(buffer);
    }
    std::memcpy(buffer->audioData, played.data() + n * kBufferBytes, kBufferBytes);
    buffer->standby = false;
    player.queue->setLead(kLead);
    ASSERT_EQ(player.enqueue(*buffer), kOk);
    if (n == 0) first = player.queue->ahead();
  }
  ASSERT_TRUE(first);
  // The lead (topped up with silence) and the frame's own 20 ms.
  EXPECT_GE(*first, kLead + 20ms - 1ms);
  EXPECT_LE(*first, kLead + 20ms + 2ms);

  std::vector<std::uint8_t> recorded;
  std::size_t start = 0;
  const bool complete = player.waitUntil(
      [&] {
        recorded = recorder.data();
        // From the pattern's first bytes: the recording may begin with what an earlier stream played.
        const auto found = std::search(recorded.begin(), recorded.end(), played.begin(), played.begin() + 64);
        start = std::size_t(found - recorded.begin());
        return found != recorded.end() && recorded.size() >= start + played.size();
      },
      5s);
  player.stop();
  player.queue->dispose();
  recorder.stop();
  ASSERT_TRUE(complete) << "recorded " << recorded.size() << " bytes";
  std::size_t firstDifference = 0;
  while (firstDifference < played.size() && recorded[start + firstDifference] == played[firstDifference])
    ++firstDifference;
  EXPECT_EQ(firstDifference, played.size()) << "the stream parts from what was played at byte " << firstDifference
                                            << " (frame " << firstDifference / kBufferBytes << ")";
  EXPECT_EQ(player.unexpected, 0);
  EXPECT_EQ(player.wrongThread, 0);
  EXPECT_EQ(player.enqueueFailures, 0);
}

TEST_F(PulseOutput, DisposedFromAnotherThreadWhilePlayingDeliversNoFurtherCallback) {
  // As the core does: it stops serving, and the queue is disposed of and destroyed on another thread while
  // the strand goes on handing buffers back. Once dispose has returned, no callback runs.
  Player player;
  ASSERT_EQ(player.open(output, loopbackUID()), kOk);
  ASSERT_TRUE(player.waitUntil([&] { return player.callbacks >= 10; }, 5s));
  player.stop();
  int delivered = 0;
  std::unique_ptr<platform::AudioOutputQueue> taken;
  {
    std::lock_guard lock(player.mutex);
    taken = std::move(player.queue);
  }
  std::thread disposer([&, queue = std::move(taken)]() mutable {
    queue->dispose();
    delivered = player.seen();
    queue.reset();
  });
  disposer.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player.seen(), delivered);
  EXPECT_EQ(player.wrongThread, 0);
  EXPECT_EQ(player.unexpected, 0);
}

TEST_F(PulseOutput, PlaysIntoTheSinkThatFeedsTheChosenSource) {
  // Source UID -> the sink whose stream it records.
  const std::vector<std::pair<std::string, std::string>> cases{{"blackhole_2ch", "korvane_loopback"},
                                                               {"korvane_loopback.monitor", "korvane_loopback"},
                                                               {"builtin_mic", "builtin_speaker"}};
  for (const auto& [uid, sink] : cases) {
    SCOPED_TRACE(uid);
    Player player;
    ASSERT_EQ(player.open(output, uid), kOk);
    ASSERT_TRUE(player.waitUntil([&] { return player.callbacks >= 3; }, 5s));
    // `pactl list short sink-inputs`: index, sink index, ...; our stream is the only one.
    const std::string inputs = testing::run("pactl list short sink-inputs").output;
    std::istringstream fields(inputs);
    std::uint32_t input = 0, sinkIndex = 0;
    ASSERT_TRUE(fields >> input >> sinkIndex) << inputs;
    const std::string sinks = testing::run("pactl list short sinks").output;
    EXPECT_NE(sinks.find(std::to_string(sinkIndex) + "\t" + sink + "\t"), std::string::npos) << inputs << sinks;
    player.stop();
    player.queue->dispose();
  }
}

TEST_F(PulseOutput, RefusesDevicesThatNoSinkFeeds) {
  // A source that no sink feeds: a null source, or on PipeWire's server (which has no module-null-source) a
  // virtual source node.
  testing::CommandResult lonely = testing::run("pactl load-module module-null-source source_name=lonely");
  if (lonely.status != 0) {
    lonely = testing::run(
        "pactl load-module module-null-sink sink_name=lonely sink_properties=media.class=Audio/Source/Virtual");
  }
  ASSERT_EQ(lonely.status, 0) << lonely.output;
  for (const std::string uid : {"lonely", "korvane_loopback", "no_such_source", ""}) {
    SCOPED_TRACE(uid);
    std::unique_ptr<platform::AudioOutputQueue> queue;
    ASSERT_EQ(output.newOutput(
                  kFormat, [](OutputBuffer&) {}, queue),
              kOk);
    // Accepted without asking the server; the start finds that nothing feeds it.
    ASSERT_EQ(queue->setCurrentDevice(uid), kOk);
    EXPECT_EQ(testing::startAndWait(*queue).status, platform::kFailed);
  }
  testing::run("pactl unload-module " + std::to_string(std::stoul(lonely.output)));
}

TEST_F(PulseOutput, AcceptsOnly48kHzStereo16BitAndACallback) {
  const std::vector<platform::StreamFormat> refused{
      {44100.0, 2, 16, 4}, {48000.0, 1, 16, 2}, {48000.0, 2, 24, 6}, {48000.0, 2, 32, 8}, {48000.0, 2, 16, 2}};
  for (const platform::StreamFormat& format : refused) {
    std::unique_ptr<platform::AudioOutputQueue> queue;
    EXPECT_NE(output.newOutput(
                  format, [](OutputBuffer&) {}, queue),
              kOk)
        << format.sampleRate;
    EXPECT_EQ(queue, nullptr);
  }
  std::unique_ptr<platform::AudioOutputQueue> queue;
  EXPECT_NE(output.newOutput(kFormat, nullptr, queue), kOk);
  EXPECT_EQ(queue, nullptr);
}

TEST_F(PulseOutput, RefusesBuffersItDoesNotHold) {
  Player player;
  ASSERT_EQ(output.newOutput(kFormat, player.callback(), player.queue), kOk);
  OutputBuffer* buffer = nullptr;
  ASSERT_EQ(player.queue->allocateBuffer(kBufferBytes, buffer), kOk);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->capacity, kBufferBytes);

  std::vector<std::uint8_t> foreignBytes(kBufferBytes);
  OutputBuffer foreign{foreignBytes.data(), kBufferBytes, kBufferBytes};
  EXPECT_NE(player.queue->enqueueBuffer(foreign), kOk);
  buffer->audioDataByteSize = kBufferBytes + 4;
  EXPECT_NE(player.queue->enqueueBuffer(*buffer), kOk);
  buffer->audioDataByteSize = kBufferBytes - 2;  // not whole frames
  EXPECT_NE(player.queue->enqueueBuffer(*buffer), kOk);
  buffer->audioDataByteSize = kBufferBytes;
  EXPECT_EQ(player.queue->enqueueBuffer(*buffer), kOk);
  EXPECT_NE(player.queue->enqueueBuffer(*buffer), kOk);  // already queued
  OutputBuffer* none = nullptr;
  EXPECT_NE(player.queue->allocateBuffer(0, none), kOk);
  EXPECT_EQ(none, nullptr);

  player.queue->dispose();
  EXPECT_NE(player.queue->allocateBuffer(kBufferBytes, none), kOk);
  EXPECT_FALSE(testing::startAndWait(*player.queue, 300ms).status) << "a disposed queue reports nothing";
}

}  // namespace
}  // namespace korvane::pulse
