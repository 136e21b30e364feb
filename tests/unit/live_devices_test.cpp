// The loopback device coming and going while the application runs: the status and the menu's set-up
// item follow the system's change reports; a microphone connection in progress carries on undisturbed.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

// This must be the id under which the harness sets up its loopback device, because Unplug removes
// the device by id.
constexpr platform::AudioDeviceID kLoopback = 12;

// The set-up item exists only while the loopback device is missing. The search is by the English
// title, so it holds only as long as the language is not changed.
bool OffersDriver(const Harness& h) {
  for (const auto& item : h.fake.statusBar.item->menu->items)
    if (item->title() == "en:driver") return true;
  return false;
}

// The device table is altered before the report, since the report's handler reads the table as it
// finds it.
void Unplug(Harness& h) {
  h.fake.hardware.remove(kLoopback);
  h.fake.hardware.notifyChanged();
}

void Plug(Harness& h) {
  h.fake.hardware.add({.id = kLoopback, .name = "BlackHole 2ch", .uid = "blackhole-uid"});
  h.fake.hardware.notifyChanged();
}

TEST(LiveDevices, StatusAndMenuFollowTheLoopbackDevice) {
  // The statuses column also gives the expected number of menu rebuilds: one for each status
  // shown, so 2 for UnpluggedAndBack and 0 where nothing changed.
  struct Row {
    const char* name;
    bool loopbackAtLaunch;
    std::function<void(Harness&)> change;
    std::vector<std::string> statuses;
    bool driver;
  } rows[] = {
      {"Unplugged", true, Unplug, {"text_only"}, true},
      {"Plugged", false, Plug, {"ready"}, false},
      {"UnpluggedAndBack",
       true,
       [](Harness& h) {
         Unplug(h);
         Plug(h);
       },
       {"text_only", "ready"},
       false},
      {"AnotherDeviceChangesNothing",
       true,
       [](Harness& h) {
         h.fake.hardware.add({.id = 30, .name = "USB Mic", .uid = "usb"});
         h.fake.hardware.notifyChanged();
       },
       {},
       false},
      {"AReportWithoutAChangeChangesNothing", false, [](Harness& h) { h.fake.hardware.notifyChanged(); }, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(row.loopbackAtLaunch);
    h.launch();
    h.fake.log.lines.clear();
    // Launching has already built a menu and read the devices, so the checks compare differences
    // from here.
    const int menus = h.fake.statusBar.item->menus;
    const int fresh = h.fake.hardware.freshSnapshots;
    row.change(h);
    EXPECT_EQ(h.statuses(), row.statuses);
    EXPECT_EQ(OffersDriver(h), row.driver);
    EXPECT_EQ(h.fake.statusBar.item->menus - menus, int(row.statuses.size())) << "the menu is rebuilt on a change only";
    EXPECT_EQ(h.fake.hardware.freshSnapshots - fresh, int(row.statuses.size()))
        << "only the rebuild asks the system: the report itself is read from the table it left";
    if (!row.statuses.empty()) {
      EXPECT_EQ(h.receiver->info->title(), "en:" + row.statuses.back());
    }
  }
}

TEST(LiveDevices, AMicrophoneConnectionInProgressIsNotDisturbed) {
  Harness h;
  auto channel = h.connected();
  channel->send(B("KRV1MIC!"));
  channel->send(Frame(100));
  // The "listening" status depends on a buffer having been played, so one is played before the
  // device goes away.
  ASSERT_TRUE(h.fake.audioOutput.playOne());
  ASSERT_EQ(h.statuses(), std::vector<std::string>{"listening"});
  Unplug(h);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"listening"}) << "the status stays the connection's";
  EXPECT_TRUE(OffersDriver(h)) << "the menu follows at once";
  EXPECT_EQ(h.receiver->info->title(), "en:listening");
  channel->send(Frame(200));
  EXPECT_TRUE(h.fake.audioOutput.playOne());
  EXPECT_TRUE(channel->open);
  EXPECT_FALSE(h.fake.audioOutput.queues.back()->disposed);
  EXPECT_NE(h.receiver->link, nullptr);

  // Once the phone has gone, a device report may set the status again, which is why "ready"
  // follows "idle". No "text_only" was shown for the device lost in between.
  channel->peerClose();
  Plug(h);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"listening", "idle", "ready"}));
  EXPECT_FALSE(OffersDriver(h));
}

TEST(LiveDevices, ATextConnectionInProgressDoesNotHoldTheStatusBack) {
  Harness h;
  auto channel = h.connected();
  channel->send(B("KRV1TXT!"));
  // Only the handshake has arrived, so the connection is still waiting for its text when the
  // status changes.
  Unplug(h);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"text_only"});
  EXPECT_TRUE(channel->open);
  channel->send(TextRequest(B("still here")));
  EXPECT_EQ(h.fake.pasteboard.contents, "still here");
}

TEST(LiveDevices, WithoutTheBluetoothServiceTheErrorStays) {
  Harness h;
  // With no service published, losing the device must not replace the error by "text_only",
  // although the menu still gains its set-up item.
  h.fake.bluetooth.publishFails = true;
  h.launch();
  h.fake.log.lines.clear();
  Unplug(h);
  EXPECT_TRUE(h.statuses().empty());
  EXPECT_TRUE(OffersDriver(h));
}

TEST(LiveDevices, AReportAfterTheReceiverIsGoneDoesNothing) {
  // The fakes are created without a harness because they have to outlive the receiver, which is
  // destroyed at the end of the inner block. A listener it left registered would be called by the
  // report below.
  FakeServices fake;
  fake.typicalDevices();
  {
    auto receiver = std::make_shared<Receiver>();
    receiver->applicationDidFinishLaunching();
    receiver->shutdown();
  }
  fake.hardware.remove(kLoopback);
  fake.log.lines.clear();
  fake.hardware.notifyChanged();
  EXPECT_TRUE(fake.log.lines.empty());
}

}  // namespace
}  // namespace korvane::fakes
