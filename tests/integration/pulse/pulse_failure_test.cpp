// A missing server, a server that stops answering and a server that dies mid-stream: failures come
// promptly and nothing hangs. The suite that stops the server runs in an environment of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "pulse_test_support.h"
#include "test_main_queue.h"

namespace korvane::pulse {
namespace {

using namespace std::chrono_literals;
using platform::AudioDeviceID;
using platform::kOk;
using platform::OutputBuffer;
using testing::kBufferBytes;
using testing::kFormat;

// Every question of the hardware layer fails, with neutral values, and so does an output's start (its
// queue is made without asking the server).
void expectNoServer(testing::Reads& hardware, PulseAudioOutput& output) {
  std::vector<AudioDeviceID> ids{42};
  EXPECT_NE(hardware.devices(ids), kOk);
  EXPECT_TRUE(ids.empty());
  AudioDeviceID device = 0;
  EXPECT_NE(hardware.defaultInputDevice(device), kOk);
  std::string text;
  std::uint32_t value = 0;
  platform::Transport transport = platform::Transport::Unknown;
  EXPECT_NE(hardware.deviceUID(1, text), kOk);
  EXPECT_NE(hardware.deviceName(1, text), kOk);
  EXPECT_NE(hardware.transportType(1, transport), kOk);
  EXPECT_NE(hardware.inputStreamCount(1, value), kOk);
  EXPECT_NE(hardware.setDefaultInputDevice(1), kOk);
  std::unique_ptr<platform::AudioOutputQueue> queue;
  ASSERT_EQ(output.newOutput(
                kFormat, [](OutputBuffer&) {}, queue),
            kOk);
  EXPECT_EQ(queue->setCurrentDevice("blackhole_2ch"), kOk);
  EXPECT_EQ(testing::startAndWait(*queue).status, platform::kFailed);
}

TEST(PulseNoServer, EveryQuestionFailsAtOnce) {
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied because `setenv` may invalidate the text `getenv` points to; afterwards `saved` serves
  // only to tell whether the variable was set.
  const std::string previous = saved ? saved : "";
  // Set before the context is created, and restored only after the inner block has destroyed
  // everything that could connect by it.
  setenv("PULSE_SERVER", "unix:/nonexistent/korvane-test/native", 1);
  {
    testing::TestMainQueue mainQueue;
    auto context = std::make_shared<PulseContext>();
    PulseAudioHardware layer(context, mainQueue);
    testing::Reads hardware(layer, mainQueue);
    PulseAudioOutput output(context);
    expectNoServer(hardware, output);
  }
  if (saved) {
    setenv("PULSE_SERVER", previous.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

// A started queue playing silence into `uid`; every callback refills and enqueues again.
struct Stream {
  Stream(PulseAudioOutput& output, const std::string& uid) {
    EXPECT_EQ(output.newOutput(
                  kFormat,
                  [this](OutputBuffer& buffer) {
                    ++callbacks;
                    std::memset(buffer.audioData, 0, kBufferBytes);
                    buffer.audioDataByteSize = kBufferBytes;
                    if (queue->enqueueBuffer(buffer) != kOk) ++failures;
                  },
                  queue),
              kOk);
    if (!queue) return;
    EXPECT_EQ(queue->setCurrentDevice(uid), kOk);
    for (int i = 0; i < 3; ++i) {
      OutputBuffer* buffer = nullptr;
      EXPECT_EQ(queue->allocateBuffer(kBufferBytes, buffer), kOk);
      if (buffer == nullptr) return;
      buffer->audioDataByteSize = kBufferBytes;
      EXPECT_EQ(queue->enqueueBuffer(*buffer), kOk);
    }
    EXPECT_EQ(testing::startAndWait(*queue).status, kOk);
  }
  std::unique_ptr<platform::AudioOutputQueue> queue;
  // Counted on the strand, read on the test's thread.
  std::atomic<int> callbacks = 0;
  std::atomic<int> failures = 0;
};

class PulseServerFailure : public ::testing::Test {
 protected:
  static pid_t serverPid() {
    // An unset or non-numeric variable gives 0, which `SetUp` turns into a skip.
    const char* pid = std::getenv("KORVANE_PULSE_PID");
    return pid ? pid_t(std::atoi(pid)) : 0;
  }

  void SetUp() override {
    // Zero and negative values must not get through: `kill` takes them as process groups, and 0
    // would signal the test's own group.
    if (serverPid() <= 0) GTEST_SKIP() << "needs scripts/env/with-pulse (KORVANE_PULSE_PID)";
  }

  testing::TestMainQueue mainQueue;
  // A short timeout keeps the silent-server case quick.
  std::shared_ptr<PulseContext> context = std::make_shared<PulseContext>(PulseContext::Options{300ms, "Korvane"});
  PulseAudioHardware layer{context, mainQueue};
  testing::Reads hardware{layer, mainQueue};
  PulseAudioOutput output{context};
};

TEST_F(PulseServerFailure, ASilentServerGivesFailuresAndIsUsedAgainOnceItAnswers) {
  std::vector<AudioDeviceID> ids;
  ASSERT_EQ(hardware.devices(ids), kOk);
  ASSERT_FALSE(ids.empty());

  // A stopped process keeps its sockets open but answers nothing, so the failures below must come
  // from the context's 300 ms timeout and not from a closed connection.
  ASSERT_EQ(kill(serverPid(), SIGSTOP), 0);
  // Only EXPECT is used until SIGCONT: an ASSERT that failed here would return and leave the
  // server stopped for the following tests.
  EXPECT_NE(hardware.devices(ids), kOk);
  EXPECT_TRUE(ids.empty());
  AudioDeviceID device = 0;
  EXPECT_NE(hardware.defaultInputDevice(device), kOk);
  ASSERT_EQ(kill(serverPid(), SIGCONT), 0);

  bool answered = false;
  // The first questions after the resume may still fail. A hundred tries with 50 ms pauses allow
  // at least 5 s for recovery.
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = hardware.devices(ids) == kOk;
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(ids.empty());
}

TEST_F(PulseServerFailure, AStreamWhoseServerStopsAnsweringMakesALaterEnqueueFail) {
  std::string uid;
  ASSERT_EQ(hardware.deviceUID(testing::deviceNamed(hardware, "BlackHole 2ch"), uid), kOk);
  Stream stream(output, uid);
  // Ten callbacks are more than the three primed buffers, so buffers have been refilled and played
  // again before the server is stopped.
  ASSERT_TRUE(mainQueue.runUntil([&] { return stream.callbacks >= 10; }, 5s));
  ASSERT_EQ(stream.failures, 0);

  ASSERT_EQ(kill(serverPid(), SIGSTOP), 0);
  // The outcome is kept and checked only after SIGCONT, so the server runs again whichever way the
  // wait ends.
  const bool failed = mainQueue.runUntil([&] { return stream.failures > 0; }, 5s);
  ASSERT_EQ(kill(serverPid(), SIGCONT), 0);
  EXPECT_TRUE(failed);
  stream.queue->dispose();
}

// Opening a queue while the server does not answer: nothing of it waits for the server, and the start
// fails within the context's timeout, on the strand; once the server answers again a start plays.
TEST_F(PulseServerFailure, AQueueOpenedWhileTheServerIsSilentReturnsAtOnceAndItsStartFails) {
  std::string uid;
  ASSERT_EQ(hardware.deviceUID(testing::deviceNamed(hardware, "BlackHole 2ch"), uid), kOk);
  struct Seen {
    std::mutex mutex;
    std::optional<platform::Status> status;
    bool onStrand = false;
    bool beforeOpenReturned = false;  // the outcome came while the opening thread was still in a call
  };
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "server stopped" : "server answering again");
    if (silent) {
      ASSERT_EQ(kill(serverPid(), SIGSTOP), 0);
    }
    auto seen = std::make_shared<Seen>();
    auto opening = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<platform::AudioOutputQueue> queue;
    ASSERT_EQ(output.newOutput(
                  kFormat, [](OutputBuffer&) {}, queue),
              kOk);
    EXPECT_EQ(queue->setCurrentDevice(uid), kOk);
    OutputBuffer* buffer = nullptr;
    ASSERT_EQ(queue->allocateBuffer(kBufferBytes, buffer), kOk);
    buffer->audioDataByteSize = kBufferBytes;
    buffer->standby = true;
    EXPECT_EQ(queue->enqueueBuffer(*buffer), kOk);
    platform::FdStrand* strand = queue->strand();
    queue->start([seen, strand, opening](platform::Status status) {
      std::lock_guard lock(seen->mutex);
      seen->status = status;
      seen->onStrand = strand->onStrand();
      seen->beforeOpenReturned = opening->load();
    });
    opening->store(false);
    // The main queue keeps serving meanwhile; the outcome comes on the strand.
    auto outcome = [&] {
      std::lock_guard lock(seen->mutex);
      return seen->status.has_value();
    };
    for (int i = 0; i < 500 && !outcome(); ++i) mainQueue.runFor(10ms);
    const bool answered = outcome();
    if (silent) {
      ASSERT_EQ(kill(serverPid(), SIGCONT), 0);
    }
    ASSERT_TRUE(answered);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->status, silent ? platform::kFailed : kOk);
    EXPECT_TRUE(seen->onStrand);
    EXPECT_FALSE(seen->beforeOpenReturned);
    queue->dispose();
    // The silent server's quiet spell (twice the timeout) passes before it is tried again.
    if (silent) std::this_thread::sleep_for(2 * context->timeout() + 100ms);
  }
}

TEST_F(PulseServerFailure, AServerThatAnswersAgainIsReportedWithoutBeingAsked) {
  int changes = 0;
  layer.setDevicesChanged([&changes] { ++changes; });
  std::vector<AudioDeviceID> ids;
  ASSERT_EQ(hardware.devices(ids), kOk);
  // Reports caused by the first connection are let through, then the count is cleared, so that the
  // next change counted is the loss.
  mainQueue.runFor(100ms);
  changes = 0;

  ASSERT_EQ(kill(serverPid(), SIGSTOP), 0);
  // This question runs into the timeout, by which the layer notices the silence. After SIGCONT
  // nothing is asked, so the second report must come from the layer itself.
  EXPECT_NE(hardware.devices(ids), kOk);
  EXPECT_TRUE(mainQueue.runUntil([&] { return changes > 0; }, 5s)) << "the loss of the server is reported";
  changes = 0;
  ASSERT_EQ(kill(serverPid(), SIGCONT), 0);
  EXPECT_TRUE(mainQueue.runUntil([&] { return changes > 0; }, 5s)) << "its return is reported unasked";
  platform::AudioDeviceTable table;
  // A Current snapshot does not ask the server, so its success shows that the table was already
  // filled again when the change was reported.
  EXPECT_EQ(layer.snapshot(table, platform::Freshness::Current), kOk);
  EXPECT_EQ(table.devices.empty(), false);
  layer.setDevicesChanged(nullptr);
}

// Last: the server does not survive it.
TEST_F(PulseServerFailure, ZServerKilledMidStreamMakesALaterEnqueueFail) {
  std::string uid;
  ASSERT_EQ(hardware.deviceUID(testing::deviceNamed(hardware, "BlackHole 2ch"), uid), kOk);
  Stream stream(output, uid);
  std::unique_ptr<platform::AudioOutputQueue> idle;
  ASSERT_EQ(output.newOutput(
                kFormat, [](OutputBuffer&) {}, idle),
            kOk);
  ASSERT_EQ(idle->setCurrentDevice(uid), kOk);
  ASSERT_TRUE(mainQueue.runUntil([&] { return stream.callbacks >= 10; }, 5s));
  ASSERT_EQ(stream.failures, 0);

  ASSERT_EQ(kill(serverPid(), SIGKILL), 0);
  EXPECT_TRUE(mainQueue.runUntil([&] { return stream.failures > 0; }, 5s));
  EXPECT_EQ(testing::startAndWait(*idle).status, platform::kFailed);
  stream.queue->dispose();
  expectNoServer(hardware, output);
}

}  // namespace
}  // namespace korvane::pulse
