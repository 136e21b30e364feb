#include "platform/linux/input/logind_session.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>

namespace korvane::input {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kUser = QStringLiteral("org.freedesktop.login1.User");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int kCallTimeoutMs = 2000;  // logind answers at once; this only bounds a stuck one at start

// The object path a call returned, or empty.
QString pathOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).value<QDBusObjectPath>().path();
}

QDBusMessage getProperty(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogin1, path, kProperties, QStringLiteral("Get"));
  call << interface << name;
  return call;
}

}  // namespace

LogindSession::LogindSession(QDBusConnection systemBus, platform::Log& log) : bus_(std::move(systemBus)), log_(log) {
  if (!bus_.isConnected() || !bus_.interface() || !bus_.interface()->isServiceRegistered(kLogin1).value()) {
    log_.line(
        "Korvane cannot tell whether its session is active (no logind on the system bus): function key "
        "presses go to whichever session is active on the seat");
    return;
  }
  path_ = findSession();
  if (path_.isEmpty()) {
    active_ = false;
    log_.line("Korvane found no login session of its own: function key presses are refused");
    return;
  }
  bus_.connect(kLogin1, path_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
  readActive();
}

QString LogindSession::findSession() {
  const auto call = [this](const QString& member, const QVariant& argument) {
    QDBusMessage message = QDBusMessage::createMethodCall(kLogin1, kManagerPath, kManager, member);
    message << argument;
    return pathOf(bus_.call(message, QDBus::Block, kCallTimeoutMs));
  };
  // An application started by the user's service manager rather than from the session has no session of
  // its own; the user's graphical session is then where its keys land.
  if (const QString id = qEnvironmentVariable("XDG_SESSION_ID"); !id.isEmpty())
    if (QString path = call(QStringLiteral("GetSession"), id); !path.isEmpty()) return path;
  if (QString path = call(QStringLiteral("GetSessionByPID"), QVariant::fromValue(uint(getpid()))); !path.isEmpty())
    return path;
  const QString user = call(QStringLiteral("GetUser"), QVariant::fromValue(uint(getuid())));
  if (user.isEmpty()) return {};
  const QDBusMessage reply =
      bus_.call(getProperty(user, kUser, QStringLiteral("Display")), QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Display is (so): the session's id and path; "/" when the user has no graphical session.
  const QDBusArgument display = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
  QString id;
  QDBusObjectPath path;
  display.beginStructure();
  display >> id >> path;
  display.endStructure();
  return path.path() == QLatin1String("/") ? QString() : path.path();
}

void LogindSession::readActive() {
  const QDBusMessage reply =
      bus_.call(getProperty(path_, kSession, QStringLiteral("Active")), QDBus::Block, kCallTimeoutMs);
  const bool known = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
  // A session whose state cannot be read is not taken for the active one.
  active_ = known && reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

void LogindSession::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList& invalidated) {
  if (interface != kSession) return;
  if (const auto found = changed.find(QStringLiteral("Active")); found != changed.end()) {
    active_ = found->toBool();
  } else if (invalidated.contains(QStringLiteral("Active"))) {
    readActive();
  }
}

}  // namespace korvane::input
