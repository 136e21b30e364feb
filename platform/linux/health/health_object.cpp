/*
 * Serves the link's health as D-Bus properties on the session bus, and holds the client that reads
 * them from another process and prints them. Publishing stores the newest figures, which answer
 * Get and GetAll at once, while PropertiesChanged signals are spaced out by a single-shot timer. A
 * signal carries just the difference between the figures last announced and the newest ones.
 * Property names are written out separately for replies, signals, introspection and printing, so
 * renaming one means editing all four places.
 */
#include "platform/linux/health/health_object.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

namespace korvane::health {
namespace {

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int kStatusTimeoutMs = 5000;

// The wire has no "none": a figure not measured yet is NaN.
template <typename T>
double orNan(const std::optional<T>& value) {
  return value ? double(*value) : std::numeric_limits<double>::quiet_NaN();
}

// The C++ type inside each QVariant picks the D-Bus type: a double goes out as d and a qulonglong
// as t, which has to match what introspect declares.
QVariantMap PropertiesOf(const platform::LinkHealth& health) {
  const platform::StreamFigures& f = health.figures;
  return {
      {QStringLiteral("Status"), QString::fromStdString(health.statusKey)},
      {QStringLiteral("Streaming"), health.streaming},
      {QStringLiteral("DelayMs"), orNan(f.delayMs)},
      {QStringLiteral("DriftPpm"), orNan(f.driftPpm)},
      {QStringLiteral("Hiccups"), orNan(f.hiccups)},
      {QStringLiteral("DroppedMs"), f.droppedMs},
      {QStringLiteral("CompressedMs"), f.compressedMs},
      {QStringLiteral("Acknowledges"), QVariant::fromValue<qulonglong>(f.acknowledges)},
  };
}

// The properties whose values differ, built from the figures so that a change costs only its own entries
// (it is sent once a second while a stream plays).
QVariantMap Changed(const platform::LinkHealth& before, const platform::LinkHealth& after) {
  QVariantMap changed;
  const platform::StreamFigures& b = before.figures;
  const platform::StreamFigures& a = after.figures;
  if (before.statusKey != after.statusKey)
    changed.insert(QStringLiteral("Status"), QString::fromStdString(after.statusKey));
  if (before.streaming != after.streaming) changed.insert(QStringLiteral("Streaming"), after.streaming);
  // The optionals are compared before NaN replaces an absent value. NaN differs from itself, so
  // comparing the numbers as sent would report an unmeasured figure as changed in every signal.
  if (b.delayMs != a.delayMs) changed.insert(QStringLiteral("DelayMs"), orNan(a.delayMs));
  if (b.driftPpm != a.driftPpm) changed.insert(QStringLiteral("DriftPpm"), orNan(a.driftPpm));
  if (b.hiccups != a.hiccups) changed.insert(QStringLiteral("Hiccups"), orNan(a.hiccups));
  if (b.droppedMs != a.droppedMs) changed.insert(QStringLiteral("DroppedMs"), a.droppedMs);
  if (b.compressedMs != a.compressedMs) changed.insert(QStringLiteral("CompressedMs"), a.compressedMs);
  if (b.acknowledges != a.acknowledges)
    changed.insert(QStringLiteral("Acknowledges"), QVariant::fromValue<qulonglong>(a.acknowledges));
  return changed;
}

}  // namespace

class BusHealth::Object final : public QDBusVirtualObject {
 public:
  explicit Object(const BusHealth& owner) : owner_(owner) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.korvane.Korvane.Health\">"
        "<property name=\"Status\" type=\"s\" access=\"read\"/>"
        "<property name=\"Streaming\" type=\"b\" access=\"read\"/>"
        "<property name=\"DelayMs\" type=\"d\" access=\"read\"/>"
        "<property name=\"DriftPpm\" type=\"d\" access=\"read\"/>"
        "<property name=\"Hiccups\" type=\"d\" access=\"read\"/>"
        "<property name=\"DroppedMs\" type=\"d\" access=\"read\"/>"
        "<property name=\"CompressedMs\" type=\"d\" access=\"read\"/>"
        "<property name=\"Acknowledges\" type=\"t\" access=\"read\"/>"
        "</interface>"
        "<interface name=\"org.freedesktop.DBus.Properties\">"
        "<method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/></method>"
        "<method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>"
        "<method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"in\"/></method>"
        "<signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\"/>"
        "<arg name=\"changed\" type=\"a{sv}\"/><arg name=\"invalidated\" type=\"as\"/></signal>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != kProperties) return false;
    const QList<QVariant> args = message.arguments();
    const QString member = message.member();
    // A call without arguments yields an empty name, which fails the interface check below and
    // gets an error reply.
    const QString interface = args.isEmpty() ? QString() : args.at(0).toString();
    // Returns true because an error reply also counts as handling the call; false would leave the
    // message to QtDBus.
    const auto error = [&](const char* name, const QString& text) {
      connection.send(message.createErrorReply(QString::fromLatin1(name), text));
      return true;
    };
    if (interface != QLatin1String(kInterface))
      return error("org.freedesktop.DBus.Error.UnknownInterface", QStringLiteral("No such interface: ") + interface);
    const QVariantMap properties = PropertiesOf(owner_.current_);
    if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
      connection.send(message.createReply(properties));
    } else if (member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) {
      const QString name = args.at(1).toString();
      if (!properties.contains(name))
        return error("org.freedesktop.DBus.Error.UnknownProperty", QStringLiteral("No such property: ") + name);
      // Get's out argument is a variant (v); without the QDBusVariant wrapper the reply would
      // carry the bare value, such as a d.
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(properties.value(name)))));
    } else if (member == QLatin1String("Set") && message.signature() == QLatin1String("ssv")) {
      return error("org.freedesktop.DBus.Error.PropertyReadOnly", QStringLiteral("The link's health is read-only"));
    } else {
      // Wrong argument types end here too: Get with a single string has the signature s, so it is
      // reported as an unknown method.
      return error("org.freedesktop.DBus.Error.UnknownMethod", QStringLiteral("No such method: ") + member);
    }
    return true;
  }

 private:
  const BusHealth& owner_;
};

// Object receives *this before the remaining members are built, so its constructor must do no more
// than keep the reference.
BusHealth::BusHealth(QDBusConnection bus, platform::Log& log)
    : bus_(std::move(bus)), object_(std::make_unique<Object>(*this)), pending_(std::make_unique<QTimer>()) {
  pending_->setSingleShot(true);
  pending_->setTimerType(Qt::PreciseTimer);  // never before its second is up
  QObject::connect(pending_.get(), &QTimer::timeout, [this] { announce(); });
  registered_ = bus_.isConnected() && bus_.registerVirtualObject(QString::fromLatin1(kPath), object_.get());
  if (!registered_)
    log.line("Korvane cannot show the link's health on the session bus: " +
             (bus_.isConnected() ? std::string("the object path is taken") : bus_.lastError().message().toStdString()));
}

BusHealth::~BusHealth() {
  // Runs while object_ still exists, since members are destroyed after this body, so QtDBus is not
  // left pointing at a deleted object. When registration failed, the path may belong to another
  // object and must be left alone.
  if (registered_) bus_.unregisterObject(QString::fromLatin1(kPath));
}

void BusHealth::publish(const platform::LinkHealth& health) {
  current_ = health;
  // A running timer needs no restart, because announce reads current_ when it fires. After a
  // signal at 0 s, a change at 0.3 s starts a 700 ms timer and one at 0.5 s just replaces
  // current_; the signal at 1 s carries the later figures.
  if (!registered_ || current_ == announced_ || pending_->isActive()) return;
  const auto since = std::chrono::steady_clock::now() - lastAnnounced_;
  if (since >= kChangesEvery) return announce();
  // Rounded up to whole milliseconds: a remainder of 699.2 ms waits 700, as cutting it to 699
  // would announce before the interval has passed.
  pending_->start(std::chrono::ceil<std::chrono::milliseconds>(kChangesEvery - since));
}

void BusHealth::announce() {
  const QVariantMap changed = Changed(announced_, current_);
  announced_ = current_;
  // Figures can return to their announced values while the timer runs, say from 10 to 12 and back
  // to 10. Nothing is sent then, and lastAnnounced_ stays as it was, so the next change is not
  // held back.
  if (changed.isEmpty()) return;
  lastAnnounced_ = std::chrono::steady_clock::now();
  QDBusMessage signal =
      QDBusMessage::createSignal(QString::fromLatin1(kPath), kProperties, QStringLiteral("PropertiesChanged"));
  // The empty list is the invalidated argument: changed properties travel with their new values,
  // so readers have nothing to fetch again.
  signal << QString::fromLatin1(kInterface) << changed << QStringList{};
  bus_.send(signal);
}

int PrintStatus(QDBusConnection bus, std::ostream& out, std::ostream& err) {
  if (!bus.isConnected()) {
    err << "korvane: no session bus: " << bus.lastError().message().toStdString() << "\n";
    return 1;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kBusName), QString::fromLatin1(kPath),
                                                     kProperties, QStringLiteral("GetAll"));
  call << QString::fromLatin1(kInterface);
  // No auto-start: a Korvane that is not running is what the answer is about.
  call.setAutoStartService(false);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kStatusTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    const QString name = reply.errorName();
    // The bus gives these errors when nobody owns the name. Other failures, such as the timeout
    // running out, fall to the second message, since Korvane may then be running.
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
      err << "korvane: Korvane is not running in this session\n";
    else
      err << "korvane: no answer from Korvane: " << reply.errorMessage().toStdString() << "\n";
    return 1;
  }
  // A nested a{sv} arrives as a QDBusArgument inside the QVariant, and qdbus_cast unpacks it into
  // a map.
  const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().at(0));
  const auto number = [&](const char* name, const char* unit) {
    const double value = properties.value(QString::fromLatin1(name)).toDouble();
    if (std::isnan(value)) return std::string("unknown");
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return std::string(text);
  };
  // For a count that travels as a double so that NaN can mean not measured: 3.0 prints as 3. NaN
  // has to be caught before the cast, as converting it to an integer is undefined.
  const auto whole = [&](const char* name) {
    const double value = properties.value(QString::fromLatin1(name)).toDouble();
    return std::isnan(value) ? std::string("unknown") : std::to_string(std::uint64_t(value));
  };
  // Stays a 64-bit integer throughout, because a double cannot hold every count above 2^53.
  const auto count = [&](const char* name) {
    return std::to_string(properties.value(QString::fromLatin1(name)).toULongLong());
  };
  out << "Status: " << properties.value(QStringLiteral("Status")).toString().toStdString() << "\n"
      << "Streaming: " << (properties.value(QStringLiteral("Streaming")).toBool() ? "yes" : "no") << "\n"
      << "Delay: " << number("DelayMs", "ms") << "\n"
      << "Drift: " << number("DriftPpm", "ppm") << "\n"
      << "Hiccups caught up: " << whole("Hiccups") << "\n"
      << "Dropped: " << number("DroppedMs", "ms") << "\n"
      << "Compressed or slipped: " << number("CompressedMs", "ms") << "\n"
      << "Acknowledges sent: " << count("Acknowledges") << "\n";
  return 0;
}

}  // namespace korvane::health
