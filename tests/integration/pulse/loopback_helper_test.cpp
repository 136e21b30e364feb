// resources/korvane-loopback against a private server started without the loopback device
// (KORVANE_TEST_NO_LOOPBACK=1 scripts/env/with-pulse).
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "pulse_test_support.h"
#include "test_main_queue.h"

namespace korvane::pulse {
namespace {

using platform::kOk;
using testing::run;

// Runs the loopback helper through the shell and checks it from two sides: its exit status and
// output, and the number of "BlackHole 2ch" devices that PulseAudioHardware lists. The tests share
// one server and one configuration directory, so those that add the device or a startup file take
// it away again for the next, which counts from none. On PipeWire the count is polled, because
// changes show up late. Of the two tests for --permanent, only the one that fits the running
// server goes ahead.
std::string helper(const std::string& arguments) {
  return std::string("'") + KORVANE_LOOPBACK_HELPER + "' " + arguments;
}

int loopbackCount(testing::Reads& hardware) {
  std::vector<platform::AudioDeviceID> ids;
  EXPECT_EQ(hardware.devices(ids), kOk);
  int count = 0;
  for (auto id : ids) {
    std::string name;
    // A device whose name cannot be read is passed over, not reported as a failure.
    if (hardware.deviceName(id, name) == kOk && name == "BlackHole 2ch") ++count;
  }
  return count;
}

// The count once the server's clients see it: PipeWire's server answers a module's loading or unloading
// before the node it makes or takes away reaches the graph, so a source shows up or goes a moment later.
int loopbackCountSettled(testing::Reads& hardware, testing::TestMainQueue& mainQueue, int expected) {
  // Up to 40 waits of 50 ms, so about two seconds, in which the main queue keeps running. The last
  // count is returned even if the expected one never came, so the caller still has to compare.
  int count = loopbackCount(hardware);
  for (int i = 0; i < 40 && count != expected; ++i) {
    mainQueue.runFor(std::chrono::milliseconds(50));
    count = loopbackCount(hardware);
  }
  return count;
}

// False also when pactl gets no answer.
bool onPipeWire() { return run("pactl info").output.find("on PipeWire") != std::string::npos; }

std::string readFile(const std::string& path) {
  // A missing file reads as empty text.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LoopbackHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write and delete files under XDG_CONFIG_HOME and build strings straight from its
    // value, so it must be set. Skipping here keeps the test body from running.
    if (!std::getenv("XDG_CONFIG_HOME") || std::getenv("KORVANE_TEST_NO_LOOPBACK") == nullptr) {
      GTEST_SKIP() << "needs KORVANE_TEST_NO_LOOPBACK=1 scripts/env/with-pulse";
    }
  }
  // Declared before the members that are built with it; as destruction runs backwards, it also
  // outlives them.
  testing::TestMainQueue mainQueue;
  std::shared_ptr<PulseContext> context = std::make_shared<PulseContext>();
  PulseAudioHardware layer{context, mainQueue};
  testing::Reads hardware{layer, mainQueue};
  PulseAudioOutput output{context};
};

TEST_F(LoopbackHelper, CreatesTheDeviceOnceAndRemovesIt) {
  ASSERT_EQ(loopbackCount(hardware), 0);

  // The second round finds the device in place: it must succeed, say so, and leave the count at
  // one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const testing::CommandResult created = run(helper(""));
    EXPECT_EQ(created.status, 0) << created.output;
    EXPECT_NE(created.output.find(round == 0 ? "created" : "nothing to do"), std::string::npos) << created.output;
    EXPECT_EQ(loopbackCountSettled(hardware, mainQueue, 1), 1);
  }
  // The device is usable as the output's target.
  std::string uid;
  ASSERT_EQ(hardware.deviceUID(testing::deviceNamed(hardware, "BlackHole 2ch"), uid), kOk);
  std::unique_ptr<platform::AudioOutputQueue> queue;
  ASSERT_EQ(output.newOutput(
                testing::kFormat, [](platform::OutputBuffer&) {}, queue),
            kOk);
  EXPECT_EQ(queue->setCurrentDevice(uid), kOk);
  EXPECT_NE(run("pactl list modules").output.find("norewinds=1"), std::string::npos);

  // The second round has nothing left to remove and must still exit with 0.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const testing::CommandResult removed = run(helper("--remove"));
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(loopbackCountSettled(hardware, mainQueue, 0), 0);
  }
  // The device count sees only the name "BlackHole 2ch"; this also shows that the korvane_loopback
  // sink is unloaded.
  EXPECT_EQ(run("pactl list short modules").output.find("korvane_loopback"), std::string::npos);
}

TEST_F(LoopbackHelper, PermanentWritesTheStartupFileOnceAndRemovesIt) {
  if (onPipeWire()) GTEST_SKIP() << "PulseAudio's startup file";
  const std::string file = std::string(std::getenv("XDG_CONFIG_HOME")) + "/pulse/default.pa";
  // Starts without the file, so that the text checked below is the helper's alone.
  std::remove(file.c_str());

  for (int round = 0; round < 2; ++round) {
    const testing::CommandResult made = run(helper("--permanent"));
    EXPECT_EQ(made.status, 0) << made.output;
  }
  EXPECT_EQ(loopbackCount(hardware), 1);
  const std::string text = readFile(file);
  // rfind() from position 0 matches only at the start. A user's default.pa is read in place of the
  // system's, so without this first line the system's modules would not be loaded.
  EXPECT_EQ(text.rfind(".include /etc/pulse/default.pa\n", 0), 0u) << text;
  for (const char* module : {"load-module module-null-sink sink_name=korvane_loopback norewinds=1",
                             "load-module module-remap-source source_name=blackhole_2ch"}) {
    const std::size_t at = text.find(module);
    EXPECT_NE(at, std::string::npos) << module << "\n" << text;
    EXPECT_EQ(text.find(module, at + 1), std::string::npos) << "twice: " << module;
  }

  const testing::CommandResult removed = run(helper("--remove --permanent"));
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(loopbackCount(hardware), 0);
  // The include line stays behind, so the system's setup still loads.
  EXPECT_EQ(readFile(file), ".include /etc/pulse/default.pa\n");
}

// The configuration written for pipewire-pulse is loaded by a second pipewire-pulse on the same graph,
// which then creates a second "BlackHole 2ch".
TEST_F(LoopbackHelper, PermanentWritesAPipeWirePulseConfigurationThatLoads) {
  if (!onPipeWire()) GTEST_SKIP() << "PipeWire's configuration";
  const std::string file =
      std::string(std::getenv("XDG_CONFIG_HOME")) + "/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf";
  const testing::CommandResult made = run(helper("--permanent"));
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(loopbackCountSettled(hardware, mainQueue, 1), 1);
  EXPECT_NE(readFile(file).find("norewinds=1"), std::string::npos);

  // A runtime directory of its own keeps the second server's socket apart from the first one's.
  const std::string runtime = std::string(std::getenv("XDG_CONFIG_HOME")) + "/second-pulse";
  const testing::CommandResult started = run("mkdir -p '" + runtime + "' && PULSE_RUNTIME_PATH='" + runtime +
                                             "' pipewire-pulse </dev/null >/dev/null 2>&1 & echo $!");
  const pid_t second = pid_t(std::atoi(started.output.c_str()));
  // atoi() gives 0 for output without a number, and kill() with 0 would signal the test's own
  // process group.
  ASSERT_GT(second, 0) << started.output;
  bool loaded = false;
  // Waits up to five seconds. The result is checked only after the second server has been ended,
  // so a failure does not leave it running.
  for (int i = 0; i < 100 && !loaded; ++i) {
    loaded = loopbackCount(hardware) == 2;
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(second, SIGTERM);
  // Signal 0 only asks whether the process exists; it gets about two seconds to end by itself.
  for (int i = 0; i < 100 && kill(second, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(second, SIGKILL);
  EXPECT_TRUE(loaded);

  const testing::CommandResult removed = run(helper("--remove --permanent"));
  EXPECT_EQ(removed.status, 0) << removed.output;
  // Here the whole file goes, unlike PulseAudio's default.pa, which keeps its include line.
  EXPECT_FALSE(std::ifstream(file).good());
}

TEST_F(LoopbackHelper, TellsWhenNoServerAnswers) {
  // The assignment holds for this one command only, so the other tests keep their server.
  const testing::CommandResult result = run("PULSE_SERVER=unix:/nonexistent/native " + helper(""));
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.output.find("no sound server"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace korvane::pulse
