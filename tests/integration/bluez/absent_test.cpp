// BluezBluetooth where BlueZ is not running (a private bus without it: scripts/env/with-bluez --no-mock),
// and where there is no bus at all.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QThread>

#include <mutex>

#include "helpers.h"
#include "platform/linux/bluez/bluez_bluetooth.h"

namespace korvane::bluez {
namespace {

using namespace testing;

// Both absent cases must look alike to the caller: a null publication explained by exactly one log
// line, and a null registration for channel notifications. The line count is taken before the
// registration, so whatever that second call logs is not checked.
void ExpectNothingPublished(QDBusConnection bus) {
  RecordingLog log;
  BluezBluetooth bluetooth(bus, log);
  EXPECT_EQ(Publish(bluetooth, KorvaneRecord(18)), nullptr);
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
  // Qt keeps connections by name, so the name of its own keeps this dead connection apart from the
  // shared system bus. A failed connect does not throw; it yields a connection object that reports
  // itself unconnected, which the backend then has to cope with.
  QDBusConnection bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/korvane-bus"),
                                                      QStringLiteral("korvane-no-bus"));
  ASSERT_FALSE(bus.isConnected());
  ExpectNothingPublished(bus);
}

// A stand-in for bluetoothd that accepts every call, on a connection and a thread of its own.
class AcceptingBluez : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // An empty reply is a success whatever the method or its arguments. Returning true tells Qt
    // that the message was dealt with, so Qt sends no error of its own.
    connection.send(message.createReply());
    return true;
  }
};

TEST(BluezAbsent, APublicationEndsWhenBlueZLeavesTheBus) {
  ASSERT_FALSE(BluezMock(QDBusConnection::systemBus()).present()) << "run through scripts/env/with-bluez --no-mock";
  QThread thread;
  AcceptingBluez fake;
  // Qt runs handleMessage on the thread the object lives in. With a thread of its own the fake can
  // answer even while the test's thread is busy inside a call to the backend.
  fake.moveToThread(&thread);
  thread.start();
  {
    QDBusConnection fakeBus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("fake-bluez"));
    // The object goes up before the name is taken, so that whoever sees org.bluez appear can
    // already call it.
    ASSERT_TRUE(fakeBus.registerVirtualObject(QStringLiteral("/org/bluez"), &fake));
    ASSERT_TRUE(fakeBus.registerService(QStringLiteral("org.bluez")));

    RecordingLog log;
    BluezBluetooth bluetooth(QDBusConnection::systemBus(), log);
    auto record = Publish(bluetooth, KorvaneRecord(18));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(log.empty());

    fakeBus.unregisterService(QStringLiteral("org.bluez"));
    std::uint8_t channel = 0;
    // The name's loss reaches the backend as a bus signal, so the record's end is polled for. A
    // record that has ended shows it by getRFCOMMChannelID no longer returning kOk.
    EXPECT_TRUE(SpinUntil([&] { return record->getRFCOMMChannelID(channel) != platform::kOk; }));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(bluetooth.registerForChannelOpenNotifications(
                  18, [](platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel>) {}),
              nullptr);
    // The block closes after this, dropping the record, the backend and this handle on the
    // connection, in that order. Only then is the connection given up by name and the fake's
    // thread stopped.
    fakeBus.unregisterObject(QStringLiteral("/org/bluez"));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-bluez"));
  thread.quit();
  thread.wait();
}

// Stand-ins for bluetoothd that accept every call and remember the last profile registered.
class RecordingBluez : public AcceptingBluez {
 public:
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("RegisterProfile")) {
      // Calls arrive on the fake's thread while the test reads profile() from its own, hence the
      // lock. The path is stored before the base class replies, so a caller that has its reply
      // finds the path already there.
      std::lock_guard<std::mutex> hold(mutex_);
      profile_ = message.arguments().at(0).value<QDBusObjectPath>().path();
    }
    return AcceptingBluez::handleMessage(message, connection);
  }
  QString profile() {
    std::lock_guard<std::mutex> hold(mutex_);
    return profile_;
  }

 private:
  std::mutex mutex_;
  QString profile_;
};

// org.bluez changes hands: the backend tells each coming and going, takes profile calls from the owner of
// the moment only, and publishes again once an owner is back.
TEST(BluezAbsent, TheOwnerOfOrgBluezIsFollowed) {
  ASSERT_FALSE(BluezMock(QDBusConnection::systemBus()).present()) << "run through scripts/env/with-bluez --no-mock";
  RecordingLog log;
  BluezBluetooth bluetooth(QDBusConnection::systemBus(), log);
  std::vector<bool> told;
  // Each call adds one entry, so the size of `told` counts the changes of owner and its last entry
  // is the present state.
  bluetooth.setAvailabilityHandler([&](bool available) { told.push_back(available); });
  EXPECT_EQ(Publish(bluetooth, KorvaneRecord(18)), nullptr);

  QThread thread;
  RecordingBluez first, second;
  first.moveToThread(&thread);
  second.moveToThread(&thread);
  thread.start();
  // The unique bus name of the connection the backend uses. The fakes' connections address their
  // profile calls to it, as bluetoothd would.
  const QString korvane = QDBusConnection::systemBus().baseService();
  {
    QDBusConnection firstBus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("first"));
    QDBusConnection secondBus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("second"));
    // Object paths belong to a connection, so both fakes can sit at /org/bluez at once. Which of
    // them counts as BlueZ depends only on who holds the name org.bluez.
    ASSERT_TRUE(firstBus.registerVirtualObject(QStringLiteral("/org/bluez"), &first));
    ASSERT_TRUE(secondBus.registerVirtualObject(QStringLiteral("/org/bluez"), &second));

    ASSERT_TRUE(firstBus.registerService(QStringLiteral("org.bluez")));
    ASSERT_TRUE(SpinUntil([&] { return told.size() == 1; }));
    EXPECT_EQ(told, std::vector<bool>{true});
    auto record = Publish(bluetooth, KorvaneRecord(19));
    ASSERT_NE(record, nullptr);
    const QString path = first.profile();
    std::uint8_t channel = 0;

    // Only the owner of org.bluez is BlueZ.
    log.clear();
    // The caller knows the right path and is refused only for not owning the name. The record must
    // survive the attempt, which leaves one log line.
    EXPECT_EQ(CallProfile(secondBus, korvane, path, QStringLiteral("Release")), "org.bluez.Error.Rejected");
    EXPECT_EQ(record->getRFCOMMChannelID(channel), platform::kOk);
    EXPECT_EQ(log.size(), 1u);

    // BlueZ leaves: the record is gone, and the handler hears of it.
    firstBus.unregisterService(QStringLiteral("org.bluez"));
    ASSERT_TRUE(SpinUntil([&] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_NE(record->getRFCOMMChannelID(channel), platform::kOk);

    // Another BlueZ comes: the one before has no say any more, the new one has.
    ASSERT_TRUE(secondBus.registerService(QStringLiteral("org.bluez")));
    ASSERT_TRUE(SpinUntil([&] { return told.size() == 3; }));
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
    // The new record is made before the assignment destroys the old, ended one, so the check for
    // kOk below also shows that the old one's destruction leaves the new publication alone.
    record = Publish(bluetooth, KorvaneRecord(20));
    ASSERT_NE(record, nullptr);
    const QString again = second.profile();
    log.clear();
    EXPECT_EQ(CallProfile(firstBus, korvane, again, QStringLiteral("Release")), "org.bluez.Error.Rejected");
    EXPECT_EQ(record->getRFCOMMChannelID(channel), platform::kOk);
    // The same call that was just refused to the former owner succeeds for the present one: no
    // error name comes back, and the record ends although org.bluez still has an owner.
    EXPECT_EQ(CallProfile(secondBus, korvane, again, QStringLiteral("Release")), QString());
    EXPECT_NE(record->getRFCOMMChannelID(channel), platform::kOk);
    record.reset();
    secondBus.unregisterService(QStringLiteral("org.bluez"));
    // The fourth change, after true, false, true, is waited for so that it is delivered while the
    // handler and `told` still exist.
    ASSERT_TRUE(SpinUntil([&] { return told.size() == 4; }));
    firstBus.unregisterObject(QStringLiteral("/org/bluez"));
    secondBus.unregisterObject(QStringLiteral("/org/bluez"));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("first"));
  QDBusConnection::disconnectFromBus(QStringLiteral("second"));
  thread.quit();
  thread.wait();
}

}  // namespace
}  // namespace korvane::bluez
