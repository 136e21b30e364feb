#include "platform/linux/bluez/bluez_bluetooth.h"

#include <fcntl.h>

#include <sys/socket.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/linux/bluez/sdp_xml.h"
#include "platform/linux/unique_fd.h"

namespace korvane::bluez {
namespace detail {
namespace {

const QString kBluez = QStringLiteral("org.bluez");
const QString kBluezPath = QStringLiteral("/org/bluez");
const QString kProfileManager = QStringLiteral("org.bluez.ProfileManager1");
const QString kProfileInterface = QStringLiteral("org.bluez.Profile1");
const QString kRejected = QStringLiteral("org.bluez.Error.Rejected");
constexpr std::uint8_t kMaxRfcommChannel = 30;

std::atomic<unsigned> profileCounter{0};  // object paths stay unique across publications in this process

// Runs `task` from the loop, as the answer of a call would.
void Later(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// Whether `fd` is a stream socket with a peer: what BlueZ hands over for an RFCOMM connection.
bool ConnectedStreamSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

std::string Describe(const QDBusMessage& reply) {
  return reply.errorName().toStdString() + ": " + reply.errorMessage().toStdString();
}

}  // namespace

class Publication;

// A channel-open registration: the first live one on a channel receives that channel's connections.
class Registration final : public platform::ChannelOpenRegistration {
 public:
  Registration(std::uint8_t channel, platform::ChannelOpened opened) : channel_(channel), opened_(std::move(opened)) {}
  void unregister() override { active_ = false; }  // the callback stays: unregister may run inside it
  bool listensOn(std::uint8_t channel) const { return active_ && channel_ == channel && opened_; }
  void deliver(std::shared_ptr<BluezChannel> channel) { opened_(*this, std::move(channel)); }

 private:
  std::uint8_t channel_;
  platform::ChannelOpened opened_;
  bool active_ = true;
};

struct TrackedChannel {
  QString profilePath;
  std::weak_ptr<BluezChannel> channel;
};

// What the backend, its records, registrations and profile objects share. Main thread only.
struct Shared : std::enable_shared_from_this<Shared> {
  QDBusConnection bus;
  platform::Log& log;
  int timeoutMs;
  std::vector<std::weak_ptr<Publication>> publications;
  std::vector<std::weak_ptr<Registration>> registrations;
  std::vector<TrackedChannel> channels;  // handed out, for RequestDisconnection
  std::unique_ptr<QDBusServiceWatcher> bluezWatcher;
  // The unique name that owns org.bluez now, empty while nobody does: the only caller whose profile calls
  // are taken. Kept current from NameOwnerChanged.
  QString bluezOwner;
  std::function<void(bool)> availability;

  Shared(QDBusConnection b, platform::Log& l, int t) : bus(std::move(b)), log(l), timeoutMs(t) {}
  void line(const std::string& text) const { log.line(text); }
  bool published(std::uint8_t channel);
  void ownerChanged(const QString& oldOwner, const QString& newOwner);
  void bluezLeft();
  std::shared_ptr<Registration> listenerFor(std::uint8_t channel);
  void track(const QString& profilePath, const std::shared_ptr<BluezChannel>& channel);
  void disconnect(const QString& profilePath, const QString& device);
};

// The org.bluez.Profile1 object BlueZ calls for one publication. Lives on the main thread, so QtDBus
// delivers its calls there.
class Profile final : public QDBusVirtualObject {
 public:
  Profile(std::weak_ptr<Shared> shared, QString path, std::uint8_t channel, std::function<void()> released)
      : shared_(std::move(shared)), path_(std::move(path)), channel_(channel), released_(std::move(released)) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.bluez.Profile1\">"
        "<method name=\"Release\"/>"
        "<method name=\"NewConnection\"><arg name=\"device\" type=\"o\" direction=\"in\"/>"
        "<arg name=\"fd\" type=\"h\" direction=\"in\"/>"
        "<arg name=\"fd_properties\" type=\"a{sv}\" direction=\"in\"/></method>"
        "<method name=\"RequestDisconnection\"><arg name=\"device\" type=\"o\" direction=\"in\"/></method>"
        "<method name=\"Cancel\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // Other interfaces (introspection, properties) are QtDBus's own and harmless to anyone.
    if (!message.interface().isEmpty() && message.interface() != kProfileInterface) return false;
    if (!trusted(message)) {
      // Refused unread: a socket that came with the call closes with the message.
      connection.send(message.createErrorReply(kRejected, QStringLiteral("Only BlueZ may call this profile")));
      return true;
    }
    const QString member = message.member();
    const QString signature = message.signature();
    if (member == QLatin1String("NewConnection") && signature == QLatin1String("oha{sv}")) {
      newConnection(message, connection);
    } else if (member == QLatin1String("RequestDisconnection") && signature == QLatin1String("o")) {
      // BlueZ expects the connections closed by the time we answer.
      if (auto shared = shared_.lock()) {
        shared->disconnect(path_, message.arguments().at(0).value<QDBusObjectPath>().path());
      }
      connection.send(message.createReply());
    } else if (member == QLatin1String("Release") && signature.isEmpty()) {
      connection.send(message.createReply());
      released_();
    } else if (member == QLatin1String("Cancel") && signature.isEmpty()) {
      connection.send(message.createReply());
    } else {
      return false;
    }
    return true;
  }

 private:
  // Profile calls are taken only from the current owner of org.bluez, and only when they name their
  // interface; anything else is answered Rejected and logged with its sender.
  bool trusted(const QDBusMessage& message) const {
    std::shared_ptr<Shared> shared = shared_.lock();
    if (!shared) return false;
    std::string why;
    if (message.interface().isEmpty()) {
      why = "the call names no interface";
    } else if (shared->bluezOwner.isEmpty() || message.service() != shared->bluezOwner) {
      why = "the caller is not BlueZ (org.bluez is " +
            (shared->bluezOwner.isEmpty() ? std::string("not on the bus")
                                          : "owned by " + shared->bluezOwner.toStdString()) +
            ")";
    } else {
      return true;
    }
    shared->line("Bluetooth: refused " + message.member().toStdString() + " on " + path_.toStdString() + " from " +
                 message.service().toStdString() + ": " + why);
    return false;
  }

  void newConnection(const QDBusMessage& message, const QDBusConnection& connection) {
    const QList<QVariant> arguments = message.arguments();
    const QString device = arguments.at(0).value<QDBusObjectPath>().path();
    const auto passed = arguments.at(1).value<QDBusUnixFileDescriptor>();
    // The descriptor in the message is closed with it; the channel gets a copy of its own.
    platform::UniqueFd fd(passed.isValid() ? ::fcntl(passed.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1);
    std::shared_ptr<Shared> shared = shared_.lock();
    if (!fd.valid()) {
      if (shared) shared->line("Bluetooth: NewConnection from BlueZ carried no usable socket");
      connection.send(message.createErrorReply(kRejected, QStringLiteral("No usable socket")));
      return;
    }
    if (!ConnectedStreamSocket(fd.get())) {
      // Whatever else it is (a file, a pipe, a socket not connected), it is not a phone: closed unused.
      if (shared)
        shared->line("Bluetooth: refused NewConnection from BlueZ: the descriptor is not a connected stream socket");
      connection.send(message.createErrorReply(kRejected, QStringLiteral("Not a connected stream socket")));
      return;
    }
    if (!shared || !shared->listenerFor(channel_)) {
      ::shutdown(fd.get(), SHUT_RDWR);  // nobody listens on this channel: the connection ends at once
      connection.send(message.createErrorReply(kRejected, QStringLiteral("No listener on this channel")));
      return;
    }
    connection.send(message.createReply());
    // The device's paired state is asked for without waiting; the channel is handed over with the answer,
    // from the loop (the listener may withdraw this very profile, which must not happen inside its own
    // message handler).
    auto owned = std::make_shared<platform::UniqueFd>(std::move(fd));
    LookUpPaired(shared->bus, device, shared->log,
                 [weak = shared_, owned, device, path = path_, channel = channel_](bool paired) {
                   std::shared_ptr<Shared> shared = weak.lock();
                   if (!shared) return;
                   std::shared_ptr<Registration> registration = shared->listenerFor(channel);
                   if (!registration) {  // unregistered meanwhile: the connection ends at once
                     ::shutdown(owned->get(), SHUT_RDWR);
                     return;
                   }
                   auto opened = std::make_shared<BluezChannel>(std::move(*owned), device, paired, shared->log);
                   shared->track(path, opened);
                   registration->deliver(std::move(opened));
                 });
  }

  std::weak_ptr<Shared> shared_;
  QString path_;
  std::uint8_t channel_;
  std::function<void()> released_;
};

class Publication final : public platform::PublishedRecord {
 public:
  Publication(std::shared_ptr<Shared> shared, QString path, std::uint8_t channel)
      : shared_(std::move(shared)), path_(std::move(path)), channel_(channel) {}
  ~Publication() override { removeServiceRecord(); }

  // Asks BlueZ to register the profile; `done` runs from the loop with this publication once BlueZ
  // confirmed, or with nullptr when it refused or did not answer within the call timeout.
  static void start(const std::shared_ptr<Publication>& self, const QString& uuid, const QVariantMap& options,
                    platform::Published done) {
    Shared& shared = *self->shared_;
    self->profile_ = std::make_unique<Profile>(self->shared_, self->path_, self->channel_, [raw = self.get()] {
      raw->lost("Bluetooth: BlueZ released the profile " + raw->path_.toStdString());
    });
    if (!shared.bus.registerVirtualObject(self->path_, self->profile_.get())) {
      shared.line("Bluetooth: cannot export the profile object " + self->path_.toStdString() + " on the system bus");
      self->profile_.reset();
      Later([done = std::move(done)] { done(nullptr); });
      return;
    }
    self->exported_ = true;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBluez, kBluezPath, kProfileManager, QStringLiteral("RegisterProfile"));
    call << QVariant::fromValue(QDBusObjectPath(self->path_)) << uuid << options;
    auto* watcher = new QDBusPendingCallWatcher(shared.bus.asyncCall(call, shared.timeoutMs));
    // The publication lives in the watcher until BlueZ answered.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, self, done = std::move(done)] {
      watcher->deleteLater();
      const QDBusMessage reply = watcher->reply();
      if (reply.type() != QDBusMessage::ReplyMessage) {
        self->shared_->line("Bluetooth: BlueZ did not register the profile: " + Describe(reply));
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
          // A late registration must not linger after we gave up on it.
          self->sendUnregister(false);
        }
        self->unexport();
        done(nullptr);
        return;
      }
      self->registered_ = true;
      self->shared_->publications.push_back(self);
      done(self);
    });
  }

  platform::Status getRFCOMMChannelID(std::uint8_t& channelID) override {
    if (!registered_) return platform::kFailed;
    channelID = channel_;
    return platform::kOk;
  }

  void removeServiceRecord() override {
    if (registered_) {
      registered_ = false;
      sendUnregister(true);
    }
    unexport();
  }

  bool holds(std::uint8_t channel) const { return registered_ && channel_ == channel; }

  // BlueZ dropped the registration itself (Release, or bluetoothd left the bus): nothing to unregister.
  void lost(const std::string& why) {
    if (!registered_) return;
    registered_ = false;
    shared_->line(why);
  }

 private:
  // UnregisterProfile, without waiting for the answer; a refusal is logged when `reportFailure`.
  void sendUnregister(bool reportFailure) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBluez, kBluezPath, kProfileManager, QStringLiteral("UnregisterProfile"));
    call << QVariant::fromValue(QDBusObjectPath(path_));
    call.setAutoStartService(false);
    if (!reportFailure) {
      shared_->bus.send(call);
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(shared_->bus.asyncCall(call, shared_->timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, weak = std::weak_ptr<Shared>(shared_)] {
                       watcher->deleteLater();
                       const QDBusMessage reply = watcher->reply();
                       std::shared_ptr<Shared> shared = weak.lock();
                       if (shared && reply.type() != QDBusMessage::ReplyMessage) {
                         shared->line("Bluetooth: BlueZ did not unregister the profile: " + Describe(reply));
                       }
                     });
  }

  void unexport() {
    if (exported_) {
      shared_->bus.unregisterObject(path_);
      exported_ = false;
    }
    profile_.reset();
  }

  std::shared_ptr<Shared> shared_;
  QString path_;
  std::uint8_t channel_;
  std::unique_ptr<Profile> profile_;
  bool exported_ = false;
  bool registered_ = false;
};

bool Shared::published(std::uint8_t channel) {
  std::erase_if(publications, [](const auto& weak) { return weak.expired(); });
  return std::any_of(publications.begin(), publications.end(), [channel](const auto& weak) {
    auto publication = weak.lock();
    return publication && publication->holds(channel);
  });
}

void Shared::ownerChanged(const QString& oldOwner, const QString& newOwner) {
  bluezOwner = newOwner;
  if (!oldOwner.isEmpty()) bluezLeft();
  // Told from the loop, so that whatever the handler publishes does not run inside the bus's signal.
  auto tell = [weak = weak_from_this()](bool available) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak, available] {
          std::shared_ptr<Shared> shared = weak.lock();
          if (!shared || !shared->availability) return;
          const auto handler = shared->availability;  // the handler may replace itself
          handler(available);
        },
        Qt::QueuedConnection);
  };
  if (!oldOwner.isEmpty()) tell(false);
  if (!newOwner.isEmpty()) tell(true);
}

void Shared::bluezLeft() {
  std::vector<std::shared_ptr<Publication>> live;
  for (const auto& weak : publications) {
    if (auto publication = weak.lock()) live.push_back(std::move(publication));
  }
  for (const auto& publication : live) {
    publication->lost("Bluetooth: BlueZ left the system bus; the service is no longer offered");
  }
}

std::shared_ptr<Registration> Shared::listenerFor(std::uint8_t channel) {
  std::erase_if(registrations, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : registrations) {
    if (auto registration = weak.lock(); registration && registration->listensOn(channel)) return registration;
  }
  return nullptr;
}

void Shared::track(const QString& profilePath, const std::shared_ptr<BluezChannel>& channel) {
  std::erase_if(channels, [](const TrackedChannel& tracked) {
    auto held = tracked.channel.lock();
    return !held || !held->isOpen();
  });
  channels.push_back({profilePath, channel});
}

void Shared::disconnect(const QString& profilePath, const QString& device) {
  // Collect first: the channels stay alive while closing, whatever their owners do meanwhile.
  std::vector<std::shared_ptr<BluezChannel>> matching;
  for (const TrackedChannel& tracked : channels) {
    auto held = tracked.channel.lock();
    if (held && tracked.profilePath == profilePath && held->devicePath() == device) matching.push_back(held);
  }
  for (const auto& channel : matching) channel->disconnectByRemote();
}

}  // namespace detail

BluezBluetooth::BluezBluetooth(QDBusConnection bus, platform::Log& log, std::chrono::milliseconds callTimeout)
    : shared_(std::make_shared<detail::Shared>(std::move(bus), log, static_cast<int>(callTimeout.count()))) {
  // bluetoothd sends Release when it stops cleanly; when it crashes, only its leaving the bus tells. The
  // watcher comes first, so that no change after the question below goes unseen.
  if (!shared_->bus.isConnected()) return;
  shared_->bluezWatcher =
      std::make_unique<QDBusServiceWatcher>(detail::kBluez, shared_->bus, QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(shared_->bluezWatcher.get(), &QDBusServiceWatcher::serviceOwnerChanged,
                   [shared = shared_.get()](const QString&, const QString& oldOwner, const QString& newOwner) {
                     shared->ownerChanged(oldOwner, newOwner);
                   });
  if (QDBusConnectionInterface* daemon = shared_->bus.interface()) {
    const QDBusReply<QString> owner = daemon->serviceOwner(detail::kBluez);
    if (owner.isValid()) shared_->bluezOwner = owner.value();
  }
}

void BluezBluetooth::setAvailabilityHandler(std::function<void(bool available)> handler) {
  shared_->availability = std::move(handler);
}

BluezBluetooth::~BluezBluetooth() = default;

void BluezBluetooth::publish(const platform::RfcommService& service, platform::Published published) {
  const std::uint8_t channel = service.channel;
  if (channel == 0 || channel > detail::kMaxRfcommChannel) {
    shared_->line("Bluetooth: the service asks for no valid RFCOMM channel");
    detail::Later([published = std::move(published)] { published(nullptr); });
    return;
  }
  if (!shared_->bus.isConnected()) {
    shared_->line("Bluetooth: no system bus: " + shared_->bus.lastError().message().toStdString());
    detail::Later([published = std::move(published)] { published(nullptr); });
    return;
  }

  QVariantMap options;
  options.insert(QStringLiteral("Name"), QString::fromStdString(service.name));
  options.insert(QStringLiteral("Role"), QStringLiteral("server"));
  options.insert(QStringLiteral("Channel"), QVariant::fromValue(static_cast<quint16>(channel)));
  // Only paired (bonded) devices may connect; once paired they connect without a prompt each time.
  options.insert(QStringLiteral("RequireAuthentication"), true);
  options.insert(QStringLiteral("RequireAuthorization"), false);
  options.insert(QStringLiteral("AutoConnect"), false);
  options.insert(QStringLiteral("ServiceRecord"), QString::fromStdString(SdpRecordXml(service)));

  const QString path = QStringLiteral("/org/korvane/profile") + QString::number(++detail::profileCounter);
  auto publication = std::make_shared<detail::Publication>(shared_, path, channel);
  detail::Publication::start(publication, QString::fromStdString(UuidString(service.serviceClass)), options,
                             std::move(published));
}

std::shared_ptr<platform::ChannelOpenRegistration> BluezBluetooth::registerForChannelOpenNotifications(
    std::uint8_t channelID, platform::ChannelOpened opened) {
  if (!opened || !shared_->published(channelID)) return nullptr;
  auto registration = std::make_shared<detail::Registration>(channelID, std::move(opened));
  shared_->registrations.push_back(registration);
  return registration;
}

}  // namespace korvane::bluez
