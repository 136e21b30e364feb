// BluezBluetooth where BlueZ is not running (a private bus without it: scripts/env/with-bluez --no-mock),
// and where there is no bus at all.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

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

// A stand-in for bluetoothd that accepts every call, on a connection and a thread of its own (the
// backend's calls block the main thread until answered).
class AcceptingBluez : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    connection.send(message.createReply());
    return true;
  }
};

TEST(BluezAbsent, APublicationEndsWhenBlueZLeavesTheBus) {
  ASSERT_FALSE(BluezMock(QDBusConnection::systemBus()).present()) << "run through scripts/env/with-bluez --no-mock";
  QThread thread;
  AcceptingBluez fake;
  fake.moveToThread(&thread);
  thread.start();
  {
    QDBusConnection fakeBus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("fake-bluez"));
    ASSERT_TRUE(fakeBus.registerVirtualObject(QStringLiteral("/org/bluez"), &fake));
    ASSERT_TRUE(fakeBus.registerService(QStringLiteral("org.bluez")));

    std::vector<std::string> log;
    BluezBluetooth bluetooth(QDBusConnection::systemBus(), [&](const std::string& line) { log.push_back(line); });
    auto record = bluetooth.publish(KorvaneRecord(18));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(log.empty());

    fakeBus.unregisterService(QStringLiteral("org.bluez"));
    std::uint8_t channel = 0;
    EXPECT_TRUE(SpinUntil([&] { return record->getRFCOMMChannelID(channel) != platform::kOk; }));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(bluetooth.registerForChannelOpenNotifications(
                  18, [](platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel>) {}),
              nullptr);
    fakeBus.unregisterObject(QStringLiteral("/org/bluez"));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-bluez"));
  thread.quit();
  thread.wait();
}

}  // namespace
}  // namespace korvane::bluez
