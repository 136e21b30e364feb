// UinputKeyboard against files, pipes and character devices it is pointed at, and its permission
// notification against a private session bus (scripts/env/with-notification-bus) or no bus at all.
#include "platform/linux/input/uinput_keyboard.h"
#include "platform/linux/l10n/qm_string_tables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QVariantList>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::input {
namespace {

// The keyboard's log lines, oldest first.
class RecordingLog final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

struct Written {
  uint16_t type;
  uint16_t code;
  int32_t value;
  bool operator==(const Written&) const = default;
};

std::vector<Written> readEvents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.size() % sizeof(input_event), 0u) << "a partial struct input_event was written";
  std::vector<Written> events;
  for (size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
    input_event event;
    std::memcpy(&event, bytes.data() + at, sizeof event);
    events.push_back({event.type, event.code, event.value});
  }
  return events;
}

class UinputKeyboardTest : public testing::Test {
 protected:
  std::string file(const char* name) {
    const std::string path = dir_.filePath(name).toStdString();
    std::ofstream{path};
    return path;
  }
  std::string missing() const { return dir_.filePath("no-such-dir/uinput").toStdString(); }

  QTemporaryDir dir_;
  RecordingLog logged_;
};

TEST_F(UinputKeyboardTest, PressesWriteDownSyncUpSyncInOrder) {
  const std::string path = file("events");
  UinputKeyboard keyboard(logged_, path);
  const Written down{EV_KEY, KEY_FN, 1}, up{EV_KEY, KEY_FN, 0}, sync{EV_SYN, SYN_REPORT, 0};

  std::vector<Written> expected;
  for (int press = 0; press < 3; ++press) {
    // Each press gets fresh events, as the caller makes them.
    const auto keyDown = keyboard.createFnEvent(true);
    const auto keyUp = keyboard.createFnEvent(false);
    ASSERT_NE(keyDown, nullptr);
    ASSERT_NE(keyUp, nullptr);
    keyboard.postPress(*keyDown, *keyUp);
    expected.insert(expected.end(), {down, sync, up, sync});
    EXPECT_EQ(readEvents(path), expected) << "after press " << press + 1;
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(UinputKeyboardTest, AChordGoesDownInOrderAndUpInReverseEachKeyReported) {
  const std::string path = file("events");
  UinputKeyboard keyboard(logged_, path, {KEY_LEFTCTRL, KEY_LEFTMETA, KEY_SPACE});
  const auto keyDown = keyboard.createFnEvent(true);
  const auto keyUp = keyboard.createFnEvent(false);
  ASSERT_NE(keyDown, nullptr);
  ASSERT_NE(keyUp, nullptr);
  keyboard.postPress(*keyDown, *keyUp);
  const Written sync{EV_SYN, SYN_REPORT, 0};
  const std::vector<Written> expected{{EV_KEY, KEY_LEFTCTRL, 1}, sync, {EV_KEY, KEY_LEFTMETA, 1}, sync,
                                      {EV_KEY, KEY_SPACE, 1},    sync, {EV_KEY, KEY_SPACE, 0},    sync,
                                      {EV_KEY, KEY_LEFTMETA, 0}, sync, {EV_KEY, KEY_LEFTCTRL, 0}, sync};
  EXPECT_EQ(readEvents(path), expected);
}

// The virtual keyboard is the seat's: while another session is active there, nothing is written, the
// check says no, and asking for access tells why once (not the notification about /dev/uinput), until
// the session is active again.
TEST_F(UinputKeyboardTest, NothingGoesOutWhileTheSessionIsNotActive) {
  const std::string path = file("events");
  bool active = true;
  UinputKeyboard keyboard(logged_, path, {}, [&active] { return active; });
  const auto keyDown = keyboard.createFnEvent(true);
  const auto keyUp = keyboard.createFnEvent(false);
  ASSERT_NE(keyDown, nullptr);
  ASSERT_NE(keyUp, nullptr);
  EXPECT_TRUE(keyboard.preflightPostEventAccess());
  keyboard.postPress(*keyDown, *keyUp);
  ASSERT_EQ(readEvents(path).size(), 4u);

  active = false;
  EXPECT_FALSE(keyboard.preflightPostEventAccess());
  keyboard.postPress(*keyDown, *keyUp);  // a run that began while the session was active
  EXPECT_EQ(readEvents(path).size(), 4u) << "a press written while another session is active";
  keyboard.requestPostEventAccess();
  keyboard.requestPostEventAccess();
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("another session is active"), std::string::npos) << logged_[0];
  EXPECT_EQ(keyboard.shownNotification(), 0u);

  active = true;
  EXPECT_TRUE(keyboard.preflightPostEventAccess());
  keyboard.postPress(*keyDown, *keyUp);
  EXPECT_EQ(readEvents(path).size(), 8u);
  active = false;
  keyboard.requestPostEventAccess();
  EXPECT_EQ(logged_.size(), 2u) << "told again after the session was active in between";
}

TEST_F(UinputKeyboardTest, EventsOfAnotherKindPostNothing) {
  struct Foreign : platform::KeyEvent {};
  const std::string path = file("events");
  UinputKeyboard keyboard(logged_, path);
  const auto keyDown = keyboard.createFnEvent(true);
  ASSERT_NE(keyDown, nullptr);
  keyboard.postPress(*keyDown, Foreign{});
  keyboard.postPress(Foreign{}, *keyDown);
  EXPECT_TRUE(readEvents(path).empty());
}

TEST_F(UinputKeyboardTest, PressesReachAReaderThroughAPipe) {
  const std::string path = dir_.filePath("fifo").toStdString();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  UinputKeyboard keyboard(logged_, path);
  const auto keyDown = keyboard.createFnEvent(true);
  const auto keyUp = keyboard.createFnEvent(false);
  ASSERT_NE(keyDown, nullptr);
  ASSERT_NE(keyUp, nullptr);
  keyboard.postPress(*keyDown, *keyUp);
  input_event events[5];
  const ssize_t got = read(reader, events, sizeof events);
  close(reader);
  ASSERT_EQ(got, static_cast<ssize_t>(4 * sizeof(input_event)));
  EXPECT_EQ(events[0].code, KEY_FN);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[2].code, KEY_FN);
  EXPECT_EQ(events[2].value, 0);
}

// What each kind of device path gives: the check, whether an event can be made, and what is logged. Tests
// run as root, so "not writable" is a path that cannot be opened at all. Access means a keyboard exists:
// a node that opens but refuses the set-up is no access, and its reason is logged once however often
// the check is made.
TEST_F(UinputKeyboardTest, AccessAndEventCreationFollowTheDevicePath) {
  const std::string fifoWithoutReader = dir_.filePath("lonely-fifo").toStdString();
  ASSERT_EQ(mkfifo(fifoWithoutReader.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string path;
    bool access;
    const char* reason;  // in the one line logged; nullptr: nothing logged
  };
  const Case cases[] = {
      {"writable regular file", file("device"), true, nullptr},
      {"path in a missing directory", missing(), false, "open: No such file or directory"},
      {"directory", dir_.path().toStdString(), false, "open: Is a directory"},
      {"pipe without a reader", fifoWithoutReader, false, "open: No such device or address"},
      // A character device that is not uinput: it opens for writing, but the virtual keyboard cannot be made.
      {"/dev/null", "/dev/null", false, "UI_SET_EVBIT: Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    logged_.clear();
    UinputKeyboard keyboard(logged_, c.path);
    for (int check = 0; check < 3; ++check) {
      EXPECT_EQ(keyboard.preflightPostEventAccess(), c.access) << c.what;
      EXPECT_EQ(keyboard.createFnEvent(true) != nullptr, c.access) << c.what;
      EXPECT_EQ(keyboard.createFnEvent(false) != nullptr, c.access) << c.what;
    }
    if (!c.reason) {
      EXPECT_TRUE(logged_.empty()) << c.what << ": " << logged_.front();
      continue;
    }
    ASSERT_EQ(logged_.size(), 1u) << c.what;
    EXPECT_NE(logged_[0].find(c.path), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find(c.reason), std::string::npos) << logged_[0];
  }
}

TEST_F(UinputKeyboardTest, DeviceAppearingLaterIsPickedUp) {
  const std::string path = dir_.filePath("late").toStdString();
  UinputKeyboard keyboard(logged_, path);
  EXPECT_FALSE(keyboard.preflightPostEventAccess());
  EXPECT_EQ(keyboard.createFnEvent(true), nullptr);
  std::ofstream{path};
  EXPECT_TRUE(keyboard.preflightPostEventAccess());
  EXPECT_NE(keyboard.createFnEvent(true), nullptr);
  EXPECT_EQ(logged_.size(), 1u);  // the missing node, at construction
}

// A keyboard that can be made is made at construction: the first press of the first request is written
// at once, with nothing waiting for a check to open the device.
TEST_F(UinputKeyboardTest, TheKeyboardIsMadeAtConstruction) {
  const std::string path = file("events");
  UinputKeyboard keyboard(logged_, path);
  ASSERT_EQ(::unlink(path.c_str()), 0);  // what was opened at construction is what receives the press
  const auto keyDown = keyboard.createFnEvent(true);
  const auto keyUp = keyboard.createFnEvent(false);
  ASSERT_NE(keyDown, nullptr);
  ASSERT_NE(keyUp, nullptr);
  EXPECT_TRUE(keyboard.preflightPostEventAccess());
  EXPECT_TRUE(logged_.empty());
}

// --- The permission notification -------------------------------------------------------------------

// A writable stand-in device in `dir`: the keyboard is made quietly, and only the notification logs.
std::string Sink(const QTemporaryDir& dir) {
  const std::string path = dir.filePath("events").toStdString();
  std::ofstream{path};
  return path;
}

// Runs the event loop until `done` holds or ten seconds have passed.
bool spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

struct NotifyCall {
  QString appName;
  uint replacesId = 0;
  QString summary;
  QString body;
};

// The Notify calls recorded by the mock, oldest first.
std::vector<NotifyCall> recordedNotifyCalls() {
  QDBusMessage query = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
  query << QStringLiteral("Notify");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(query, QDBus::Block, 5000);
  std::vector<NotifyCall> calls;
  if (reply.type() != QDBusMessage::ReplyMessage) {
    ADD_FAILURE() << "GetMethodCalls: " << reply.errorMessage().toStdString();
    return calls;
  }
  const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();  // a(tav)
  list.beginArray();
  while (!list.atEnd()) {
    qulonglong time = 0;
    QVariantList args;
    list.beginStructure();
    list >> time >> args;
    list.endStructure();
    if (args.size() < 5) continue;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    calls.push_back({args[0].toString(), args[1].toUInt(), args[3].toString(), args[4].toString()});
  }
  list.endArray();
  return calls;
}

// A keyboard on a writable stand-in, on the session bus the test run provides: "mock" (a notification
// service that records its calls), "empty" (a bus without one) or "none" (no bus at all).
class PermissionNotification : public ::testing::Test {
 protected:
  static bool onBus(const char* kind) { return qEnvironmentVariable("KORVANE_TEST_BUS") == QLatin1String(kind); }

  RecordingLog logged;
  QTemporaryDir dir;
  UinputKeyboard keyboard{logged, Sink(dir)};
};

TEST_F(PermissionNotification, ShownByTheNotificationService) {
  if (!onBus("mock")) GTEST_SKIP() << "needs scripts/env/with-notification-bus";

  keyboard.requestPostEventAccess();
  ASSERT_TRUE(spinUntil([] { return !recordedNotifyCalls().empty(); }));
  std::vector<NotifyCall> calls = recordedNotifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appName, QLatin1String("Korvane"));
  EXPECT_EQ(calls[0].replacesId, 0u);
  EXPECT_TRUE(calls[0].summary.contains(QLatin1String("Fn"))) << calls[0].summary.toStdString();
  EXPECT_TRUE(calls[0].body.contains(QLatin1String("udev rule"))) << calls[0].body.toStdString();
  EXPECT_TRUE(calls[0].body.contains(QLatin1String("input"))) << calls[0].body.toStdString();
  ASSERT_TRUE(spinUntil([&] { return keyboard.shownNotification() != 0; }));

  // A second request replaces the notification rather than stacking another one.
  const uint shown = keyboard.shownNotification();
  keyboard.requestPostEventAccess();
  ASSERT_TRUE(spinUntil([] { return recordedNotifyCalls().size() == 2; }));
  calls = recordedNotifyCalls();
  EXPECT_EQ(calls[1].replacesId, shown);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// The texts come from the string tables, in the language the lookup resolves, by their keys.
TEST_F(PermissionNotification, TextsInTheInterfaceLanguage) {
  if (!onBus("mock")) GTEST_SKIP() << "needs scripts/env/with-notification-bus";
  l10n::QmStringTables tables;
  keyboard.setTexts([&tables](const std::string& key) { return tables.text("ja", key); });
  keyboard.requestPostEventAccess();
  ASSERT_TRUE(spinUntil([] { return !recordedNotifyCalls().empty(); }));
  const std::vector<NotifyCall> calls = recordedNotifyCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary.toStdString(), tables.text("ja", l10n::kFnAccessTitleKey));
  EXPECT_EQ(calls[0].body.toStdString(), tables.text("ja", l10n::kFnAccessBodyKey));
  EXPECT_TRUE(calls[0].summary.contains(QStringLiteral("Fn キー"))) << calls[0].summary.toStdString();
  EXPECT_TRUE(calls[0].body.contains(QStringLiteral("70-korvane-uinput.rules"))) << calls[0].body.toStdString();
}

TEST_F(PermissionNotification, MissingServiceIsLoggedOnce) {
  if (!onBus("empty")) GTEST_SKIP() << "needs scripts/env/with-notification-bus --no-service";
  keyboard.requestPostEventAccess();
  ASSERT_TRUE(spinUntil([&] { return !logged.empty(); }));
  QCoreApplication::processEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find('\n'), std::string::npos);
}

TEST_F(PermissionNotification, MissingSessionBusIsLoggedOnce) {
  if (!onBus("none")) GTEST_SKIP() << "needs DBUS_SESSION_BUS_ADDRESS pointing at a missing socket";
  keyboard.requestPostEventAccess();
  QCoreApplication::processEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("session bus"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find('\n'), std::string::npos);
}

}  // namespace
}  // namespace korvane::input

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the D-Bus replies are delivered through its event loop
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
