/*
 * Drives the receiver through launch, status display and termination against fakes that record
 * what reaches the status bar, the log and Bluetooth. Tests act on the receiver directly and
 * compare those records, clearing the log first where lines from the launch would get in the way.
 * The last one calls Main instead and ends the application from inside the fake loop.
 */
#include <gtest/gtest.h>

#include "devices/input_switch.h"
#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

TEST(Lifecycle, LaunchBuildsTheMenuThenPublishes) {
  Harness h;
  h.launch();
  ASSERT_NE(h.fake.statusBar.item, nullptr);
  ASSERT_NE(h.receiver->inputSwitch, nullptr);
  EXPECT_FALSE(h.receiver->inputSwitch->streaming);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  // Each of the two statuses sets the title once, and neither adds the live dot. The menu is still
  // built a single time.
  EXPECT_EQ(h.fake.statusBar.item->titles, (std::vector<std::string>{"Korvane", "Korvane"}));
  EXPECT_EQ(h.receiver->statusKey, "ready");
  EXPECT_EQ(h.fake.statusBar.item->menus, 1);
}

TEST(Lifecycle, BeforeTheFirstStatus) {
  Harness h;
  h.fake.bluetooth.publishFails = true;
  // No launch here: the switch and the status item are put in place by hand, so rebuildMenu runs
  // before any status has been displayed and shows the starting text.
  h.receiver->inputSwitch = std::make_unique<InputSwitch>();
  h.receiver->status = h.fake.statusBar.statusItem();
  h.receiver->rebuildMenu();
  EXPECT_TRUE(h.fake.statusBar.item->titles.empty());
  EXPECT_TRUE(h.fake.statusBar.item->tooltips.empty());
  EXPECT_EQ(h.receiver->info->title(), "en:starting");
  EXPECT_FALSE(h.receiver->statusKey.has_value());
}

TEST(Display, AllSixSteps) {
  struct Row {
    std::string key;
    bool live;
    std::string title;
  };
  for (const Row& row : {Row{"listening", true, "\u25CF Korvane"}, Row{"idle", false, "Korvane"}}) {
    Harness h;
    h.launch();
    h.fake.log.lines.clear();
    h.receiver->display(row.key, row.live);
    EXPECT_EQ(h.receiver->statusKey, row.key);
    EXPECT_EQ(h.fake.statusBar.item->titles.back(), row.title);
    EXPECT_EQ(h.fake.statusBar.item->lives.back(), row.live) << "the live state goes to the item as a value";
    EXPECT_EQ(h.fake.statusBar.item->tooltips.back(), "en:" + row.key);
    EXPECT_EQ(h.receiver->info->title(), "en:" + row.key);
    EXPECT_EQ(h.fake.log.lines, std::vector<std::string>{"en:" + row.key});
  }
}

TEST(Display, SameStatusTwiceLogsTwice) {
  Harness h;
  h.launch();
  h.fake.log.lines.clear();
  h.receiver->display("idle", false);
  h.receiver->display("idle", false);
  EXPECT_EQ(h.fake.log.lines.size(), 2u);
  EXPECT_EQ(h.fake.statusBar.item->tooltips.size(), 4u);  // bt_start, ready, idle, idle
}

TEST(Display, KeyWithoutTextIsShownAsItself) {
  Harness h;
  // With its entry gone from the table, the text is the bare key, without the en: prefix seen in
  // the other tests.
  h.fake.strings.tables["en"].erase("timeout");
  h.launch();
  h.fake.log.lines.clear();
  h.receiver->display("timeout", false);
  EXPECT_EQ(h.fake.log.lines, std::vector<std::string>{"timeout"});
  EXPECT_EQ(h.receiver->info->title(), "timeout");
}

TEST(Lifecycle, ShutdownTwiceChangesNothingTheSecondTime) {
  Harness h;
  h.launch();
  h.fake.log.lines.clear();
  h.receiver->shutdown();
  h.receiver->shutdown();
  EXPECT_EQ(h.fake.bluetooth.records.back()->removed, 1);
  EXPECT_EQ(h.fake.bluetooth.registrations.back()->unregistered, 1);
  EXPECT_TRUE(h.fake.log.lines.empty());
  EXPECT_EQ(h.receiver->record, nullptr);
  EXPECT_EQ(h.receiver->notification, nullptr);
}

TEST(Lifecycle, TerminationDuringMicrophoneConnection) {
  Harness h;
  auto channel = h.connected();
  channel->send(B("KRV1MIC!"));
  h.receiver->applicationWillTerminate();
  EXPECT_FALSE(channel->open);
  // One background task is still queued: terminating closes the channel without waiting for it,
  // and streaming has not begun.
  EXPECT_EQ(h.fake.loop.background.pending.size(), 1u);
  EXPECT_FALSE(h.receiver->inputSwitch->streaming);
  EXPECT_EQ(h.fake.bluetooth.records.back()->removed, 1);
  EXPECT_TRUE(h.statuses().empty());
  h.expectNoConnection();
}

TEST(Lifecycle, MainRunsTheLoopThenShutsDownOnceMore) {
  FakeServices fake;
  fake.typicalDevices();
  std::shared_ptr<FakeChannel> channel;
  // Runs while Main is in its loop. The channel is kept outside the callback so its state can be
  // read once Main has returned, and terminating here leaves Main's own shutdown a record that is
  // already withdrawn.
  fake.application.during = [&](platform::ApplicationDelegate& delegate) {
    channel = fake.bluetooth.connect();
    delegate.applicationWillTerminate();
  };
  EXPECT_EQ(Main(), 0);
  ASSERT_NE(channel, nullptr);
  EXPECT_FALSE(channel->open);
  EXPECT_EQ(fake.bluetooth.records.back()->removed, 1) << "nothing left to withdraw the second time";
}

}  // namespace
}  // namespace korvane::fakes
