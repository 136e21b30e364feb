/*
 * Checks the device lookups against a fake hardware table: which devices count as inputs, which
 * one is the loopback, and what a failed read returns. The lookups take no hardware argument, so a
 * FakeServices has to exist before the first call. Without a table argument a lookup asks for a
 * new snapshot; given the table from Devices() it answers from that one, which keeps the answers
 * of one decision consistent. Changing the default input is the asynchronous part: its status
 * arrives once the loop is drained.
 */
#include <gtest/gtest.h>

#include "devices/directory.h"
#include "tests/support/fakes.h"

namespace korvane::fakes {
namespace {

using Device = FakeAudioHardware::Device;

// The result follows the order of the table, 4 before 2, and not the IDs. A failed stream query
// drops a device just as zero streams do, and a failed list gives an empty result.
TEST(Directory, InputsKeepsDevicesWithInputStreamsInPlatformOrder) {
  FakeServices fake;
  fake.hardware.add({.id = 9, .name = "Speakers", .uid = "spk", .inputStreams = 0});
  fake.hardware.add({.id = 4, .name = "Mic", .uid = "mic"});
  fake.hardware.add({.id = 7, .name = "Broken", .uid = "broken", .inputStreams = std::nullopt});
  fake.hardware.add({.id = 2, .name = "Headset", .uid = "hs", .inputStreams = 2});
  EXPECT_EQ(inputs(), (std::vector<AudioDeviceID>{4, 2}));
  fake.hardware.listFails = true;
  EXPECT_TRUE(inputs().empty());
}

// The name must match in full, and devices without input streams are filtered out before the
// search. The first match settles the answer before its UID is read: if that UID is unreadable the
// result is empty, even when a second device of the same name has one.
TEST(Directory, LoopbackIsTheFirstInputNamedExactly) {
  struct Row {
    std::string name;
    std::vector<Device> devices;
    std::optional<std::string> uid;
  };
  const Row rows[] = {
      {"NoDevices", {}, std::nullopt},
      {"Exact", {{.id = 1, .name = "Mic", .uid = "a"}, {.id = 2, .name = "BlackHole 2ch", .uid = "bh"}}, "bh"},
      {"CaseDiffers", {{.id = 1, .name = "Blackhole 2ch", .uid = "a"}}, std::nullopt},
      {"ChannelCountDiffers", {{.id = 1, .name = "BlackHole 16ch", .uid = "a"}}, std::nullopt},
      {"TrailingSpace", {{.id = 1, .name = "BlackHole 2ch ", .uid = "a"}}, std::nullopt},
      {"NameUnreadable", {{.id = 1, .name = std::nullopt, .uid = "a"}}, std::nullopt},
      {"WithoutInputStreams", {{.id = 1, .name = "BlackHole 2ch", .uid = "a", .inputStreams = 0}}, std::nullopt},
      {"StreamQueryFails",
       {{.id = 1, .name = "BlackHole 2ch", .uid = "a", .inputStreams = std::nullopt}},
       std::nullopt},
      {"FirstOfTwo",
       {{.id = 1, .name = "BlackHole 2ch", .uid = "a"}, {.id = 2, .name = "BlackHole 2ch", .uid = "b"}},
       "a"},
      {"FirstUnreadableEndsTheSearch",
       {{.id = 1, .name = "BlackHole 2ch", .uid = std::nullopt}, {.id = 2, .name = "BlackHole 2ch", .uid = "b"}},
       std::nullopt},
  };
  for (const auto& row : rows) {
    // New fakes for each row keep one row's devices out of the next.
    FakeServices fake;
    for (const auto& d : row.devices) fake.hardware.add(d);
    EXPECT_EQ(LoopbackUID(), row.uid) << row.name;
  }
}

TEST(Directory, NothingIsCached) {
  FakeServices fake;
  EXPECT_FALSE(LoopbackUID());
  fake.hardware.add({.id = 3, .name = "BlackHole 2ch", .uid = "bh"});
  EXPECT_EQ(LoopbackUID(), "bh");
  fake.hardware.remove(3);
  EXPECT_FALSE(LoopbackUID());
}

TEST(Directory, SinglePropertyReadsGiveNeutralValuesOnFailure) {
  FakeServices fake;
  // Name and UID fail here while the transport can be read, which shows that one failed property
  // does not spoil the others.
  fake.hardware.add({.id = 5, .name = std::nullopt, .uid = std::nullopt, .transport = platform::kTransportBuiltIn});
  EXPECT_EQ(DefaultInputDevice(), 0u);
  EXPECT_FALSE(CurrentInputUID());
  EXPECT_FALSE(DeviceUID(5));
  EXPECT_FALSE(DeviceName(5));
  EXPECT_EQ(DeviceTransport(5), Transport::BuiltIn);
  EXPECT_EQ(DeviceTransport(99), Transport::Unknown);
  // The count is taken before the lookups of device 0, which have to return their neutral values
  // without a snapshot.
  const int reads = fake.hardware.snapshots;
  EXPECT_FALSE(DeviceUID(0));
  EXPECT_FALSE(DeviceName(0));
  EXPECT_EQ(DeviceTransport(0), Transport::Unknown);
  EXPECT_EQ(fake.hardware.snapshots, reads) << "device 0 is never asked about";
}

// The status of a change of the default input, once the system has answered.
std::optional<platform::Status> SetAndWait(FakeServices& fake, AudioDeviceID device) {
  std::optional<platform::Status> result;
  // The callback writes to a local by reference, so the loop must be drained before this function
  // returns. An empty result means that no answer has come, which differs from a failure status.
  SetDefaultInputDevice(device, [&result](platform::Status status) { result = status; });
  EXPECT_FALSE(result) << "the answer comes later, on the main queue";
  fake.loop.drain();
  return result;
}

TEST(Directory, SetDefaultInputReportsTheStatus) {
  FakeServices fake;
  fake.hardware.add({.id = 5, .uid = "x", .setFails = true});
  fake.hardware.add({.id = 6, .uid = "y"});
  fake.hardware.defaultInput = 6;
  EXPECT_NE(SetAndWait(fake, 5), platform::kOk);
  EXPECT_EQ(CurrentInputUID(), "y") << "a failed switch changes nothing";
  // Choosing the device that is already current still gets an answer.
  EXPECT_EQ(SetAndWait(fake, 6), platform::kOk);
}

TEST(Directory, OneSnapshotAnswersEveryQuestionOfADecision) {
  FakeServices fake;
  fake.typicalDevices();
  const DeviceTable table = Devices();
  EXPECT_EQ(fake.hardware.snapshots, 1);
  // The hardware now changes behind the snapshot: the loopback is removed and the default input
  // points at the missing device.
  fake.hardware.remove(12);
  fake.hardware.defaultInput = 12;
  // The snapshot still describes the moment it was taken.
  EXPECT_EQ(LoopbackUID(table), "blackhole-uid");
  EXPECT_EQ(CurrentInputUID(table), "builtin-mic");
  EXPECT_EQ(inputs(table), (std::vector<AudioDeviceID>{11, 12}));
  EXPECT_EQ(DeviceTransport(table, 11), Transport::BuiltIn);
  EXPECT_EQ(fake.hardware.snapshots, 1);
  EXPECT_FALSE(LoopbackUID()) << "a new question sees the change";
  EXPECT_EQ(fake.hardware.snapshots, 2);
}

TEST(Directory, ACurrentTableThatIsMissingIsAskedForAfresh) {
  FakeServices fake;
  fake.hardware.add({.id = 3, .name = "BlackHole 2ch", .uid = "bh"});
  // Asking for the current table normally avoids a fresh query. With none to hand, the lookup
  // falls back to one, and if that fails as well the table is empty.
  fake.hardware.noCurrentTable = true;
  EXPECT_EQ(LoopbackUID(Devices(platform::Freshness::Current)), "bh");
  EXPECT_EQ(fake.hardware.freshSnapshots, 1);
  fake.hardware.listFails = true;
  EXPECT_TRUE(Devices(platform::Freshness::Current).devices.empty());
}

// Two unreadable UIDs must not compare equal, or two unrelated devices would pass for the same
// one.
TEST(Directory, MissingUidsEqualNothing) {
  EXPECT_FALSE(SameUID(std::nullopt, std::nullopt));
  EXPECT_FALSE(SameUID("a", std::nullopt));
  EXPECT_FALSE(SameUID("a", "A"));
  EXPECT_TRUE(SameUID("a", "a"));
}

}  // namespace
}  // namespace korvane::fakes
