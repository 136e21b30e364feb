// LogindSession against python-dbusmock's logind on a private system bus (scripts/env/with-logind), and
// against no logind at all. Each scenario runs in its own bus, so that sessions one adds are not another's.
#include "platform/linux/input/logind_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace korvane::input {
namespace {

class Lines final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

QDBusMessage callMock(const QString& path, const QString& interface, const QString& member, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, path, interface, member);
  call.setArguments(args);
  const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
  EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
      << member.toStdString() << ": " << reply.errorMessage().toStdString();
  return reply;
}

// A session of this user on seat0; its object path.
QString addSession(const QString& id, bool active) {
  const QDBusMessage reply = callMock(QStringLiteral("/org/freedesktop/login1"), kMock, QStringLiteral("AddSession"),
                                      {id, QStringLiteral("seat0"), uint(getuid()), QStringLiteral("user"), active});
  return reply.arguments().value(0).toString();
}

void setActive(const QString& path, bool active) {
  callMock(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
           {QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Active"),
            QVariant::fromValue(QDBusVariant(active))});
}

bool spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(LogindSession, FollowsTheActivePropertyOfTheProcessesSession) {
  const QString path = addSession(QStringLiteral("c1"), true);
  ASSERT_FALSE(path.isEmpty());
  qputenv("XDG_SESSION_ID", "c1");
  Lines log;
  LogindSession session(QDBusConnection::systemBus(), log);
  EXPECT_EQ(session.path(), path);
  EXPECT_TRUE(session.active());
  EXPECT_TRUE(log.empty());

  // Another user's session takes the seat, then this one gets it back.
  setActive(path, false);
  EXPECT_TRUE(spinUntil([&] { return !session.active(); }));
  setActive(path, true);
  EXPECT_TRUE(spinUntil([&] { return session.active(); }));
}

TEST(LogindSession, StartsInactiveWhenTheSessionIsInTheBackground) {
  addSession(QStringLiteral("c1"), false);
  qputenv("XDG_SESSION_ID", "c1");
  Lines log;
  const LogindSession session(QDBusConnection::systemBus(), log);
  EXPECT_FALSE(session.active());
}

TEST(LogindSession, WithoutASessionIdTheProcessesSessionIsAskedFor) {
  // Real logind answers GetSessionByPID; the template has no such method, so the test adds one.
  const QString path = addSession(QStringLiteral("c7"), true);
  callMock(QStringLiteral("/org/freedesktop/login1"), kMock, QStringLiteral("AddMethod"),
           {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"), QStringLiteral("u"),
            QStringLiteral("o"), QStringLiteral("ret = '") + path + QStringLiteral("'")});
  qunsetenv("XDG_SESSION_ID");
  Lines log;
  const LogindSession session(QDBusConnection::systemBus(), log);
  EXPECT_EQ(session.path(), path);
  EXPECT_TRUE(session.active());
}

TEST(LogindSession, NoSessionOfThisUsersIsNotActive) {
  // A user known to logind without a graphical session (Display "/"), and no session for this process.
  addSession(QStringLiteral("c3"), true);
  qunsetenv("XDG_SESSION_ID");
  Lines log;
  const LogindSession session(QDBusConnection::systemBus(), log);
  EXPECT_TRUE(session.path().isEmpty());
  EXPECT_FALSE(session.active());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no login session"), std::string::npos) << log[0];
}

TEST(LogindSession, ASessionWhoseStateCannotBeReadIsNotActive) {
  // The template answers GetSession for any id, with the path of an object that does not exist.
  qputenv("XDG_SESSION_ID", "gone");
  Lines log;
  const LogindSession session(QDBusConnection::systemBus(), log);
  EXPECT_FALSE(session.active());
}

TEST(LogindSession, WithoutLogindNothingIsRestrictedAndThatIsLogged) {
  Lines log;
  const LogindSession session(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/korvane/bus"),
                                                            QStringLiteral("korvane-no-bus")),
                              log);
  EXPECT_TRUE(session.active());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no logind"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace korvane::input

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
