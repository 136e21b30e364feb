// BluezBluetooth where BlueZ is not running (a private bus without it: scripts/env/with-bluez --no-mock),
// and where there is no bus at all.
#include <gtest/gtest.h>

#include <QDBusConnection>

#include "helpers.h"
#include "platform/linux/bluez/bluez_bluetooth.h"

namespace korvane::bluez {
namespace {

using namespace testing;

void ExpectNothingPublished(QDBusConnection bus) {
  std::vector<std::string> log;
  BluezBluetooth bluetooth(bus, [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(bluetooth.publish(KorvaneRecord(18)), nullptr);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(bluetooth.registerForChannelOpenNotifications(
                18, [](platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel>) {}),
            nullptr);
}

TEST(BluezAbsent, NothingIsPublishedOnABusWithoutBlueZ) {
  QDBusConnection bus = QDBusConnection::systemBus();
  ASSERT_TRUE(bus.isConnected()) << "run through scripts/env/with-bluez --no-mock";
  ASSERT_FALSE(BluezMock(bus).present());
  ExpectNothingPublished(bus);
}

TEST(BluezAbsent, NothingIsPublishedWithoutABus) {
  QDBusConnection bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/korvane-bus"),
                                                      QStringLiteral("korvane-no-bus"));
  ASSERT_FALSE(bus.isConnected());
  ExpectNothingPublished(bus);
}

}  // namespace
}  // namespace korvane::bluez
