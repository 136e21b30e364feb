// The Receiver as the system's Bluetooth service leaves and comes back.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace korvane::fakes {
namespace {

TEST(BluetoothAvailability, LeavingShowsTheErrorAtOnceAndTheReturnPublishesAgain) {
  Harness h;
  auto phone = h.connected();
  ASSERT_EQ(h.fake.bluetooth.published.size(), 1u);
  const auto firstRecord = h.fake.bluetooth.records.back();

  h.fake.bluetooth.availabilityChanged(false);
  EXPECT_EQ(h.statuses(), std::vector<std::string>{"bt_error"});
  EXPECT_EQ(h.fake.bluetooth.published.size(), 1u);  // nothing to publish to while it is away

  h.fake.log.lines.clear();
  h.fake.bluetooth.availabilityChanged(true);
  // As the restart item: the connection ends silently, the old service is withdrawn, the next channel
  // is published and the outcome shown.
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  EXPECT_FALSE(phone->open);
  EXPECT_EQ(firstRecord->removed, 1);
  ASSERT_EQ(h.fake.bluetooth.published.size(), 2u);
  EXPECT_EQ(h.fake.bluetooth.published.back().channel, 19);
  h.expectNoConnection();
  auto again = h.fake.bluetooth.connect();
  EXPECT_EQ(h.receiver->link, again);
}

TEST(BluetoothAvailability, AServiceThatAppearsAfterAFailedLaunchIsPublished) {
  Harness h;
  h.fake.bluetooth.publishFails = true;
  h.launch();
  EXPECT_EQ(h.statuses().back(), "bt_error");
  h.fake.bluetooth.publishFails = false;
  h.fake.log.lines.clear();
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.statuses(), (std::vector<std::string>{"bt_start", "ready"}));
  EXPECT_NE(h.receiver->notification, nullptr);
}

TEST(BluetoothAvailability, NothingIsPublishedOnceTerminating) {
  Harness h;
  h.launch();
  h.receiver->applicationWillTerminate();
  h.fake.bluetooth.availabilityChanged(true);
  EXPECT_EQ(h.fake.bluetooth.published.size(), 1u);
  EXPECT_EQ(h.receiver->record, nullptr);
}

}  // namespace
}  // namespace korvane::fakes
