// The hardware layer against the private server of scripts/env/with-pulse: its sources, their names,
// UIDs and transports, and the default source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "pulse_test_support.h"

namespace korvane::pulse {
namespace {

using platform::AudioDeviceID;
using platform::kOk;
using platform::Transport;
using testing::CommandResult;
using testing::pactlSourceIndex;
using testing::run;

// An input of its own, as a user's device would appear: a null sink and a remap source on its monitor.
struct AddedInput {
  // When a load succeeds, pactl prints the index of the new module, so these outputs are also the
  // handles that remove() needs. After a failed load they hold whatever pactl said instead.
  CommandResult sink;
  CommandResult source;

  bool loaded() const { return sink.status == 0 && source.status == 0; }
  std::string output() const { return sink.output + source.output; }
  // Unloads both modules; true when the server accepted both.
  bool remove() const {
    // The remap source goes first because it reads from the sink's monitor. Its result is kept in
    // a variable so that the sink is unloaded even when this step fails. std::stoul skips the
    // newline after the index but throws when there is no number, so call remove() only once
    // loaded() is true.
    const bool sourceGone = run("pactl unload-module " + std::to_string(std::stoul(source.output))).status == 0;
    return run("pactl unload-module " + std::to_string(std::stoul(sink.output))).status == 0 && sourceGone;
  }
};

// `sourceProperties` go into the source's property list beside its description, e.g. "device.bus=usb".
AddedInput addInput(const std::string& sink, const std::string& sinkDescription, const std::string& source,
                    const std::string& sourceDescription, const std::string& sourceProperties = "") {
  AddedInput added;
  // The sequence '\'' ends the shell's quoted string, adds a literal quote and opens the string
  // again. With "USB Output" pactl receives sink_properties="device.description='USB Output'" as
  // one argument, spaces included. A description with a quote of its own would break this.
  added.sink = run("pactl load-module module-null-sink sink_name=" + sink +
                   " 'sink_properties=\"device.description='\\''" + sinkDescription + "'\\''\"'");
  // Without the sink there is no monitor to remap. The sink's status is not 0 here, so loaded() is
  // false whatever the unused source result holds.
  if (added.sink.status != 0) return added;
  // Extra properties follow the description inside the same double quotes, as in
  // source_properties="device.description='USB Microphone' device.bus=usb".
  added.source = run("pactl load-module module-remap-source source_name=" + source + " master=" + sink +
                     ".monitor 'source_properties=\"device.description='\\''" + sourceDescription + "'\\''" +
                     (sourceProperties.empty() ? "" : " " + sourceProperties) + "\"'");
  return added;
}

class PulseDirectory : public ::testing::Test {
 protected:
  // Declared before the layer because members are built in this order and destroyed in reverse:
  // the queue and the context exist before the layer is made from them, and outlast it.
  testing::TestMainQueue mainQueue;
  std::shared_ptr<PulseContext> context = std::make_shared<PulseContext>();
  PulseAudioHardware layer{context, mainQueue};
  testing::Reads hardware{layer, mainQueue};

  // UID -> ID of every listed device.
  std::map<std::string, AudioDeviceID> listed() {
    std::map<std::string, AudioDeviceID> byUID;
    std::vector<AudioDeviceID> ids;
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which a function returning
    // a map does not allow. Callers therefore check that a UID is there before they use at().
    EXPECT_EQ(hardware.devices(ids), kOk);
    for (AudioDeviceID id : ids) {
      std::string uid;
      EXPECT_EQ(hardware.deviceUID(id, uid), kOk) << id;
      byUID[uid] = id;
    }
    return byUID;
  }
};

TEST_F(PulseDirectory, ListsTheInputsWithTheirNamesAndTransportsButNoMonitors) {
  std::vector<AudioDeviceID> ids;
  ASSERT_EQ(hardware.devices(ids), kOk);
  // This must stop the test on a mismatch, as the loop below uses each position in ids as an index
  // into the two expected entries.
  ASSERT_EQ(ids.size(), 2u);

  struct Expected {
    std::string uid;
    std::string name;
    bool builtIn;
  };
  const std::vector<Expected> expected{{"blackhole_2ch", "BlackHole 2ch", false},
                                       {"builtin_mic", "Built-in Microphone", true}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_NE(ids[i], 0u);
    // IDs are source index + 1; the order is the server's.
    EXPECT_EQ(ids[i], pactlSourceIndex(expected[i].uid).value_or(0) + 1);
    std::string uid, name;
    std::uint32_t streams = 0;
    Transport transport = Transport::Unknown;
    EXPECT_EQ(hardware.deviceUID(ids[i], uid), kOk);
    EXPECT_EQ(uid, expected[i].uid);
    EXPECT_EQ(hardware.deviceName(ids[i], name), kOk);
    EXPECT_EQ(name, expected[i].name);
    EXPECT_EQ(hardware.inputStreamCount(ids[i], streams), kOk);
    EXPECT_EQ(streams, 1u);
    EXPECT_EQ(hardware.transportType(ids[i], transport), kOk);
    EXPECT_NE(transport, Transport::Unknown);
    // Compares two booleans, so it fails both when the microphone is not built in and when the
    // loopback claims to be.
    EXPECT_EQ(transport == platform::kTransportBuiltIn, expected[i].builtIn);
  }
  Transport transport = Transport::Unknown;
  ASSERT_EQ(hardware.transportType(ids[0], transport), kOk);
  EXPECT_EQ(transport, Transport::Virtual);
}

TEST_F(PulseDirectory, AMonitorHasNoInputStreamAndUnknownDevicesFail) {
  const std::optional<std::uint32_t> monitor = pactlSourceIndex("korvane_loopback.monitor");
  ASSERT_TRUE(monitor);
  // Starts at 7 so that the 0 expected below must have been written by the call.
  std::uint32_t streams = 7;
  EXPECT_EQ(hardware.inputStreamCount(*monitor + 1, streams), kOk);
  EXPECT_EQ(streams, 0u);

  // 0 lies below the first possible ID, and 9999 would be source index 9998. The values set
  // beforehand show that a failed read leaves its output alone.
  for (AudioDeviceID unknown : {AudioDeviceID(0), AudioDeviceID(9999)}) {
    SCOPED_TRACE(unknown);
    std::string text = "untouched";
    std::uint32_t value = 7;
    Transport transport = Transport::Other;
    EXPECT_NE(hardware.inputStreamCount(unknown, value), kOk);
    EXPECT_NE(hardware.deviceUID(unknown, text), kOk);
    EXPECT_NE(hardware.deviceName(unknown, text), kOk);
    EXPECT_NE(hardware.transportType(unknown, transport), kOk);
    EXPECT_NE(hardware.setDefaultInputDevice(unknown), kOk);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(transport, Transport::Other);
  }
}

TEST_F(PulseDirectory, SetsTheDefaultSourceAndReadsItBack) {
  const auto byUID = listed();
  ASSERT_TRUE(byUID.count("builtin_mic") && byUID.count("blackhole_2ch"));

  AudioDeviceID current = 0;
  ASSERT_EQ(hardware.defaultInputDevice(current), kOk);
  EXPECT_EQ(current, byUID.at("builtin_mic"));

  // The built-in microphone comes last so that the server's default is again what this test found
  // and what later tests start from.
  for (const char* uid : {"blackhole_2ch", "builtin_mic"}) {
    SCOPED_TRACE(uid);
    ASSERT_EQ(hardware.setDefaultInputDevice(byUID.at(uid)), kOk);
    ASSERT_EQ(hardware.defaultInputDevice(current), kOk);
    EXPECT_EQ(current, byUID.at(uid));
    // pactl is a separate client, so this shows that the server itself changed, not just the
    // layer's own view of it.
    EXPECT_EQ(run("pactl get-default-source").output, std::string(uid) + "\n");
  }
}

TEST_F(PulseDirectory, SeesDevicesAddedAndRemovedSinceTheLastQuestion) {
  const AddedInput usb = addInput("usb_speaker", "USB Output", "usb_mic", "USB Microphone", "device.bus=usb");
  ASSERT_TRUE(usb.loaded()) << usb.output();

  auto byUID = listed();
  ASSERT_TRUE(byUID.count("usb_mic"));
  std::string name;
  Transport transport = Transport::Unknown;
  EXPECT_EQ(hardware.deviceName(byUID.at("usb_mic"), name), kOk);
  EXPECT_EQ(name, "USB Microphone");
  EXPECT_EQ(hardware.transportType(byUID.at("usb_mic"), transport), kOk);
  EXPECT_EQ(transport, Transport::USB);
  EXPECT_FALSE(byUID.count("usb_speaker.monitor"));

  EXPECT_TRUE(usb.remove());
  byUID = listed();
  EXPECT_FALSE(byUID.count("usb_mic"));
  EXPECT_EQ(byUID.size(), 2u);
}

// The table a Current snapshot gives: what the server last reported, without asking it.
std::vector<std::string> currentUIDs(platform::AudioHardware& layer) {
  platform::AudioDeviceTable table;
  EXPECT_EQ(layer.snapshot(table, platform::Freshness::Current), kOk);
  std::vector<std::string> uids;
  // Monitors have no input streams and drop out here, as they do from the device list.
  for (const platform::AudioDevice& d : table.devices)
    if (d.inputStreams > 0 && d.uid) uids.push_back(*d.uid);
  return uids;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(PulseDirectory, ReportsDevicesThatComeAndGoWithinTwoSeconds) {
  using namespace std::chrono_literals;
  int changes = 0;
  layer.setDevicesChanged([&changes] { ++changes; });
  platform::AudioDeviceTable none;
  EXPECT_NE(layer.snapshot(none, platform::Freshness::Current), kOk) << "no table yet, and no waiting for one";
  ASSERT_TRUE(mainQueue.runUntil([&] { return changes > 0; }, 2s)) << "the first table is reported";
  ASSERT_TRUE(contains(currentUIDs(layer), "blackhole_2ch"));
  ASSERT_TRUE(listed().count("blackhole_2ch"));
  // Lets late notifications of the first table arrive before the count is cleared, so they are not
  // taken for news of the source added next.
  mainQueue.runFor(100ms);
  changes = 0;

  const AddedInput second = addInput("second_loopback", "Second Output", "second_mic", "Second Microphone");
  ASSERT_TRUE(second.loaded()) << second.output();
  // A change alone is not enough: the new sink may be reported before its source, so the wait goes
  // on until the table holds the source too.
  EXPECT_TRUE(mainQueue.runUntil([&] { return changes > 0 && contains(currentUIDs(layer), "second_mic"); }, 2s))
      << "a new source is reported";

  changes = 0;
  ASSERT_EQ(run("pactl set-default-source second_mic").status, 0);
  const bool reported = mainQueue.runUntil(
      [&] {
        platform::AudioDeviceTable table;
        layer.snapshot(table, platform::Freshness::Current);
        // The count is tested first, so pactl is not run on each poll before a change has been
        // reported.
        return changes > 0 && table.defaultInput == pactlSourceIndex("second_mic").value_or(0) + 1;
      },
      2s);
  if (!reported && testing::pipewireLeftDefaultUnreported("second_mic")) {
    // The server's fault, not Korvane's: a change made by another program is then seen only by clients that
    // connect afterwards (README.md). Every other step of this test still counts.
    std::cout << "PipeWire 0.3.65 did not report the new default source to this connected client\n";
  } else {
    EXPECT_TRUE(reported) << "a new default source is reported";
  }
  // Moves the default off the added source before that source is removed.
  ASSERT_EQ(run("pactl set-default-source builtin_mic").status, 0);

  changes = 0;
  EXPECT_TRUE(second.remove());
  EXPECT_TRUE(mainQueue.runUntil([&] { return changes > 0 && !contains(currentUIDs(layer), "second_mic"); }, 2s))
      << "a source that goes is reported";
  // The callback refers to a local variable, while the layer belongs to the fixture and outlives
  // this function.
  layer.setDevicesChanged(nullptr);
}

TEST_F(PulseDirectory, AChangeOfTheDefaultIsConfirmedOnTheMainQueue) {
  const auto byUID = listed();
  ASSERT_TRUE(byUID.count("blackhole_2ch"));
  // Stays empty until the callback runs, which tells "not answered yet" from any status, a failure
  // included.
  std::optional<platform::Status> outcome;
  layer.setDefaultInputDevice(byUID.at("blackhole_2ch"), [&](platform::Status s) { outcome = s; });
  EXPECT_FALSE(outcome) << "never inside the call";
  ASSERT_TRUE(mainQueue.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*outcome, kOk);
  EXPECT_EQ(run("pactl get-default-source").output, "blackhole_2ch\n");
  // Puts back the default that other tests expect to find.
  EXPECT_EQ(hardware.setDefaultInputDevice(byUID.at("builtin_mic")), kOk);
}

// PipeWire stops passing changes of its default metadata to the clients bound to it once a client bound
// it and left before the session manager answered the bind; a client that binds later is told the current
// values. A change of the default is confirmed all the same, and read back. Last in this suite: the
// server stays in that state.
TEST_F(PulseDirectory, AChangeIsConfirmedAlsoWhenTheServerStopsReportingTheDefault) {
  const char* manager = std::getenv("KORVANE_SESSION_MANAGER_PID");
  if (manager == nullptr) GTEST_SKIP() << "PipeWire's session manager";
  const auto byUID = listed();
  ASSERT_TRUE(byUID.count("builtin_mic") && byUID.count("blackhole_2ch"));
  const std::string pid = manager;
  // With the session manager stopped, pw-metadata binds and is ended after 0.3 s without its
  // answer. The semicolon makes the manager continue whatever status timeout returns, and the
  // status checked is that of the last kill. If the first kill fails, the rest is skipped.
  ASSERT_EQ(
      run("kill -STOP " + pid + " && { timeout 0.3 pw-metadata 0 >/dev/null 2>&1; kill -CONT " + pid + "; }").status,
      0);

  for (const char* uid : {"blackhole_2ch", "builtin_mic"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(hardware.setDefaultInputDevice(byUID.at(uid), std::chrono::seconds(5)), kOk);
    EXPECT_EQ(run("pactl get-default-source").output, std::string(uid) + "\n");
    AudioDeviceID current = 0;
    ASSERT_EQ(hardware.defaultInputDevice(current), kOk);
    EXPECT_EQ(current, byUID.at(uid));
  }
}

}  // namespace
}  // namespace korvane::pulse
