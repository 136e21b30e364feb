#pragma once
// Shared pieces of the BlueZ backend tests: the Qt loop, socket ends held by the test as the phone's side,
// a delegate that records what it hears, the service record, and a client of the BlueZ mock's controls.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"

namespace korvane::bluez::testing {

using namespace std::chrono_literals;
using platform::UniqueFd;

// The backend's log lines, oldest first.
class RecordingLog final : public platform::Log, public std::vector<std::string> {
 public:
  void line(const std::string& text) override { push_back(text); }
};

// Runs the Qt loop until `done` holds; false when it still does not after `budget` (a bound against
// hanging, not a speed goal).
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds budget = 10s);
// Runs whatever the loop has to do right now, and what that queues in turn.
void Drain();

// Publishes through `bluetooth` and runs the loop until the outcome arrives; nullptr also when none came
// within 10 s.
std::shared_ptr<platform::PublishedRecord> Publish(platform::BluetoothService& bluetooth,
                                                   const platform::RfcommService& service);

// Stops a process (SIGSTOP) for as long as this lives: a peer that holds every answer back.
class Stopped {
 public:
  explicit Stopped(unsigned pid);
  ~Stopped();
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  unsigned pid_;
};

struct SocketPair {
  UniqueFd ours;    // handed to the code under test
  UniqueFd theirs;  // kept by the test: the phone's side, non-blocking
};
SocketPair MakeSocketPair();

// Writes all of `bytes` to the phone's side.
void PhoneWrite(int fd, const std::string& bytes);
// Reads from the phone's side, running the loop meanwhile, until `count` bytes arrived or the stream ended.
std::string PhoneRead(int fd, std::size_t count);
// Whether the phone's side sees the end of the stream (anything still unread is discarded).
bool PhoneSeesEnd(int fd);

struct Recorder : platform::RfcommChannelDelegate {
  std::string data;
  std::vector<std::size_t> chunks;
  int closed = 0;
  std::function<void(platform::RfcommChannel&)> onData;    // runs inside rfcommChannelData
  std::function<void(platform::RfcommChannel&)> onClosed;  // runs inside rfcommChannelClosed

  void rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* bytes, std::uint64_t length) override;
  void rfcommChannelClosed(platform::RfcommChannel& channel) override;
};

// The record the application publishes: service class, L2CAP + RFCOMM on `channel`, public browse group, name.
platform::RfcommService KorvaneRecord(std::uint8_t channel, const std::string& name = "Korvane Audio");
inline constexpr std::array<std::uint8_t, 16> kServiceClassBytes = {0xa9, 0x48, 0x45, 0xf2, 0x54, 0x0e, 0x4f, 0x93,
                                                                    0xb3, 0xe0, 0xa5, 0x75, 0xfb, 0x9b, 0x1e, 0x13};

// A BlueZ record in XML, reduced to one line: attribute[0x0001](sequence(uuid:...))...; texts decoded.
std::string CanonicalRecord(const QString& xml);

QVariantMap AsMap(const QVariant& value);

// Calls `member` of org.bluez.Profile1 on `path` of `service` over `bus`, running the loop meanwhile (the
// object may live in this very process); the error name of the answer, empty for success.
QString CallProfile(QDBusConnection bus, const QString& service, const QString& path, const QString& member,
                    const QVariantList& arguments = {});

// The org.korvane.Mock controls of the BlueZ mock (tests/support/bluez/korvane_bluez.py).
class BluezMock {
 public:
  explicit BluezMock(QDBusConnection bus) : bus_(std::move(bus)) {}
  bool present() const;
  QDBusMessage call(const QString& method, const QVariantList& arguments = {}) const;
  QString addPhone(const QString& address, bool paired) const;
  std::vector<QVariantMap> registrations() const;
  std::vector<QVariantMap> connections() const;
  // Hands a copy of `fd` to the newest active profile through NewConnection; the index in connections().
  unsigned openChannel(const QString& device, int fd) const;
  // The same through a NewConnection call that names no interface.
  unsigned openChannelNamingNoInterface(const QString& device, int fd) const;
  void setRegisterReply(const QString& mode) const;
  void requestDisconnection(const QString& device) const;
  void releaseProfile() const;

 private:
  QDBusConnection bus_;
};

}  // namespace korvane::bluez::testing
