/*
 * Lets a test act as the other side of the Bluetooth backend while everything shares one thread
 * with the Qt loop. Waiting goes through SpinUntil, which keeps that loop turning, so code under
 * test on the same thread can make progress; the socket readers and the profile call are built on
 * it. The socket helpers therefore need a non-blocking descriptor, as MakeSocketPair provides for
 * the phone's side. Records are reduced to one line of text for comparison, and the mock's
 * controls are plain blocking D-Bus calls that throw when they fail.
 */
#include "helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QXmlStreamReader>

#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>

namespace korvane::bluez::testing {

// Asks `done` before looking at the deadline, so a condition that already holds returns true
// without running the loop, and one that comes true in the last turn still counts.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds budget) {
  QDeadlineTimer deadline(budget);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    // Ends each turn after 5 ms even if no event arrives; without it exec() could sleep on and
    // neither `done` nor the deadline would be looked at again.
    QTimer::singleShot(5ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

std::shared_ptr<platform::PublishedRecord> Publish(platform::BluetoothService& bluetooth,
                                                   const platform::RfcommService& service) {
  // The outer optional separates "no answer yet" from an answer of nullptr. It is shared with the
  // callback, which may still run after the wait has given up and this function has returned.
  auto outcome = std::make_shared<std::optional<std::shared_ptr<platform::PublishedRecord>>>();
  bluetooth.publish(service, [outcome](std::shared_ptr<platform::PublishedRecord> record) { *outcome = record; });
  SpinUntil([&] { return outcome->has_value(); });
  return outcome->value_or(nullptr);
}

Stopped::Stopped(unsigned pid) : pid_(pid) {
  // Pid 0 is refused because kill would then signal the whole process group, the test included.
  if (pid_ == 0 || ::kill(static_cast<pid_t>(pid_), SIGSTOP) != 0) throw std::runtime_error("cannot stop the peer");
}

// Being in the destructor, this also wakes the peer when a failed ASSERT leaves the test early.
Stopped::~Stopped() { ::kill(static_cast<pid_t>(pid_), SIGCONT); }

void Drain() {
  // Several passes, so that events queued by one are handled in the next. processEvents does not
  // wait, so for anything that still has to arrive from elsewhere use SpinUntil.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

SocketPair MakeSocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  // Only ends[1], the phone's side, was made non-blocking; the other end is handed over as
  // socketpair made it. The order must match the fields of SocketPair.
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void PhoneWrite(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed end
    // into an error, which throws below, where SIGPIPE would kill the test process.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      Drain();  // let the reading side take some
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, 100);
    } else {
      throw std::runtime_error("phone write failed");
    }
  }
}

// Takes everything that is there on each turn, so the result can be longer than `count`; it is
// shorter if the stream ends or SpinUntil's time runs out. The descriptor must be non-blocking, or
// read() would stop the loop that the sending side may depend on.
std::string PhoneRead(int fd, std::size_t count) {
  std::string got;
  bool ended = false;
  SpinUntil([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // EAGAIN and EINTR only mean "try again next turn"; a return of 0 or another error, such as
      // a reset, counts as the end.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
      break;
    }
    return ended || got.size() >= count;
  });
  return got;
}

bool PhoneSeesEnd(int fd) {
  bool ended = false;
  SpinUntil([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // Data in front of the end is thrown away, so a test that cares about it must call PhoneRead
      // first.
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
      break;
    }
    return ended;
  });
  return ended;
}

void Recorder::rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* bytes, std::uint64_t length) {
  data.append(reinterpret_cast<const char*>(bytes), length);
  chunks.push_back(length);
  // Comes last, after the chunk is recorded: the callback can rely on the counts, and since
  // nothing here uses the channel afterwards, it may destroy it.
  if (onData) onData(channel);
}

void Recorder::rfcommChannelClosed(platform::RfcommChannel& channel) {
  ++closed;
  if (onClosed) onClosed(channel);
}

platform::RfcommService KorvaneRecord(std::uint8_t channel, const std::string& name) {
  return {.serviceClass = kServiceClassBytes, .channel = channel, .name = name};
}

namespace {

// Expects the reader on a start element and leaves it on the matching end, which lets the
// recursion below walk the siblings. The attributes are read first, because moving on to the
// children replaces them.
std::string Element(QXmlStreamReader& xml) {
  const QString name = xml.name().toString();
  const auto attributes = xml.attributes();
  std::string out;
  if (name == QLatin1String("attribute")) {
    out = "attribute[" + attributes.value(QLatin1String("id")).toString().toStdString() + "]";
  } else if (name == QLatin1String("text")) {
    QString value = attributes.value(QLatin1String("value")).toString();
    if (attributes.value(QLatin1String("encoding")) == QLatin1String("hex")) {
      // Hex text is decoded to compare equal to plain text: "4b6f" becomes "Ko".
      value = QString::fromUtf8(QByteArray::fromHex(value.toLatin1()));
    }
    out = "text:" + value.toStdString();
  } else if (name == QLatin1String("record") || name == QLatin1String("sequence")) {
    out = name.toStdString();
  } else {
    out = name.toStdString() + ":" + attributes.value(QLatin1String("value")).toString().toStdString();
  }
  std::string children;
  while (xml.readNextStartElement()) children += Element(xml);
  // An element without children gets no parentheses, so an empty sequence is just "sequence".
  if (!children.empty()) out += "(" + children + ")";
  return out;
}

}  // namespace

std::string CanonicalRecord(const QString& text) {
  QXmlStreamReader xml(text);
  if (!xml.readNextStartElement()) return "not XML: " + xml.errorString().toStdString();
  std::string out = Element(xml);
  // Checked after the walk because readNextStartElement returns false for an error just as for the
  // end of an element; a cut-off document would otherwise pass as a shorter record. Errors come
  // back as text, so the failed comparison shows the cause.
  if (xml.hasError()) return "bad XML: " + xml.errorString().toStdString();
  return out;
}

QVariantMap AsMap(const QVariant& value) {
  // Qt leaves a map nested in a D-Bus message as an undecoded QDBusArgument, on which toMap()
  // would give an empty map.
  if (value.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
  return value.toMap();
}

namespace {

std::vector<QVariantMap> Maps(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    throw std::runtime_error("mock call failed: " + reply.errorMessage().toStdString());
  }
  const auto list = qdbus_cast<QList<QVariantMap>>(reply.arguments().at(0).value<QDBusArgument>());
  return {list.begin(), list.end()};
}

}  // namespace

bool BluezMock::present() const {
  // The connection is tested first, so the bus is asked for the name only when there is a bus.
  return bus_.isConnected() && bus_.interface()->isServiceRegistered(QStringLiteral("org.bluez")).value();
}

QDBusMessage BluezMock::call(const QString& method, const QVariantList& arguments) const {
  QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
                                                        QStringLiteral("org.korvane.Mock"), method);
  message.setArguments(arguments);
  // Blocks for up to 5 s without running the Qt loop, so the mock cannot answer if it first needs
  // something from an object in this thread.
  const QDBusMessage reply = bus_.call(message, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    throw std::runtime_error("mock " + method.toStdString() + " failed: " + reply.errorName().toStdString() + " " +
                             reply.errorMessage().toStdString());
  }
  return reply;
}

QString BluezMock::addPhone(const QString& address, bool paired) const {
  return call(QStringLiteral("AddPhone"), {address, paired}).arguments().at(0).value<QDBusObjectPath>().path();
}

std::vector<QVariantMap> BluezMock::registrations() const { return Maps(call(QStringLiteral("Registrations"))); }

std::vector<QVariantMap> BluezMock::connections() const { return Maps(call(QStringLiteral("Connections"))); }

unsigned BluezMock::openChannel(const QString& device, int fd) const {
  // QDBusUnixFileDescriptor duplicates the descriptor, so the caller still owns `fd` and has to
  // close it.
  const QDBusMessage reply = call(QStringLiteral("OpenChannel"), {QVariant::fromValue(QDBusObjectPath(device)),
                                                                  QVariant::fromValue(QDBusUnixFileDescriptor(fd))});
  return reply.arguments().at(0).toUInt();
}

unsigned BluezMock::openChannelNamingNoInterface(const QString& device, int fd) const {
  const QDBusMessage reply =
      call(QStringLiteral("OpenChannelNamingNoInterface"),
           {QVariant::fromValue(QDBusObjectPath(device)), QVariant::fromValue(QDBusUnixFileDescriptor(fd))});
  return reply.arguments().at(0).toUInt();
}

QString CallProfile(QDBusConnection bus, const QString& service, const QString& path, const QString& member,
                    const QVariantList& arguments) {
  QDBusMessage message = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.bluez.Profile1"), member);
  message.setArguments(arguments);
  QDBusPendingCall pending = bus.asyncCall(message, 5000);
  // The call's own limit of 5 s is shorter than SpinUntil's 10 s, so a silent service normally
  // shows up as a D-Bus error name and "no answer" is the last resort.
  if (!SpinUntil([&] { return pending.isFinished(); })) return QStringLiteral("no answer");
  const QDBusMessage reply = pending.reply();
  return reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : QString();
}

// The reply carries nothing of interest, but a refusal is not lost, since call() throws on it.
void BluezMock::setRegisterReply(const QString& mode) const { call(QStringLiteral("SetRegisterReply"), {mode}); }

void BluezMock::requestDisconnection(const QString& device) const {
  call(QStringLiteral("RequestDisconnection"), {QVariant::fromValue(QDBusObjectPath(device))});
}

void BluezMock::releaseProfile() const { call(QStringLiteral("ReleaseProfile")); }

}  // namespace korvane::bluez::testing
