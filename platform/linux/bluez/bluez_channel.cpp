#include "platform/linux/bluez/bluez_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

namespace korvane::bluez {
namespace {

constexpr std::size_t kReadSize = 4096;
// Reads per wake-up before the loop gets its turn again; the notifier fires again while data waits.
constexpr int kReadsPerWake = 16;

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

void LookUpPaired(QDBusConnection bus, const QString& devicePath, platform::Log& log, std::function<void(bool)> done,
                  std::chrono::milliseconds limit) {
  const auto unreadable = [&log, devicePath](const std::string& why) {
    log.line("Bluetooth: cannot read whether " + devicePath.toStdString() + " is paired: " + why);
  };
  if (!bus.isConnected() || devicePath.isEmpty()) {
    unreadable(bus.isConnected() ? "no device" : "no system bus");
    // Answered from the loop all the same, as a reply would be.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
    return;
  }
  QDBusMessage get =
      QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), devicePath,
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << QStringLiteral("org.bluez.Device1") << QStringLiteral("Paired");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get, static_cast<int>(limit.count())));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, unreadable, done = std::move(done)] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      unreadable(reply.errorName().toStdString() + " " + reply.errorMessage().toStdString());
      done(false);
      return;
    }
    const QVariant value = reply.arguments().at(0).value<QDBusVariant>().variant();
    done(value.typeId() == QMetaType::Bool && value.toBool());
  });
}

BluezChannel::BluezChannel(platform::UniqueFd fd, QString devicePath, bool paired, platform::Log& log)
    : fd_(std::move(fd)),
      devicePath_(std::move(devicePath)),
      paired_(paired),
      log_(log),
      alive_(std::make_shared<bool>(true)) {
  if (!fd_.valid()) return;
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    log_.line("Bluetooth: cannot make the RFCOMM socket non-blocking: " + ErrnoText(errno));
    closeSocket();
    return;
  }
  ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
  readNotifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
  readNotifier_->setEnabled(false);
  QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
  writeNotifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, [this] { onWritable(); });
}

BluezChannel::~BluezChannel() {
  *alive_ = false;
  closeSocket();
  if (dispatching_ > 0) {
    // Destroyed by the delegate from inside a notifier's signal: let Qt finish delivering it first.
    for (QSocketNotifier* notifier : {readNotifier_.release(), writeNotifier_.release()}) {
      if (!notifier) continue;
      QObject::disconnect(notifier, nullptr, nullptr, nullptr);
      notifier->deleteLater();
    }
  }
}

platform::Status BluezChannel::setDelegate(platform::RfcommChannelDelegate* delegate, platform::Strand* strand) {
  platform::FdStrand* watcher = nullptr;
  if (delegate && strand && !(watcher = dynamic_cast<platform::FdStrand*>(strand))) return platform::kFailed;
  if (delegate && !fd_.valid()) return platform::kFailed;
  // Returns once no data callback of the earlier delegate runs on its strand.
  strandWatch_.reset();
  delegate_ = delegate;
  if (watcher) {
    ++watchNumber_;
    strandWatch_ =
        watcher->watchReadable(fd_.get(), [this](platform::FdStrand::Watch& watch) { onStrandReadable(watch); });
  }
  updateNotifiers();
  return platform::kOk;
}

bool BluezChannel::isOpen() { return fd_.valid(); }

void BluezChannel::closeChannel() {
  {
    std::lock_guard lock(writing_);
    if (fd_.valid() && pendingSent_ < pending_.size()) {
      // One last non-blocking attempt, so that a reply queued just before closing is not dropped.
      sendSome(pending_.data() + pendingSent_, pending_.size() - pendingSent_);
    }
  }
  closeNoticeDue_ = false;
  closeSocket();
}

platform::Status BluezChannel::writeAsync(const std::uint8_t* data, std::size_t length) {
  std::unique_lock lock(writing_);
  if (!fd_.valid()) return platform::kFailed;
  if (length == 0) return platform::kOk;
  if (pendingSent_ == pending_.size()) {
    const long sent = sendSome(data, length);
    if (sent < 0) {
      lock.unlock();
      if (onMainThread()) {
        endedLater();
      } else {
        later([this] {
          if (fd_.valid()) endedNow();
        });
      }
      return platform::kFailed;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
    if (length == 0) return platform::kOk;
  }
  if (pending_.size() - pendingSent_ + length > kMaxPending) {
    log_.line("Bluetooth: the RFCOMM peer is not reading; dropping the channel's outgoing data");
    return platform::kFailed;
  }
  pending_.insert(pending_.end(), data, data + length);
  lock.unlock();
  if (onMainThread()) {
    updateNotifiers();
  } else {
    later([this] { updateNotifiers(); });
  }
  return platform::kOk;
}

void BluezChannel::disconnectByRemote() {
  if (!fd_.valid()) return;
  endedLater();
}

void BluezChannel::onReadable() {
  const std::shared_ptr<bool> alive = alive_;
  ++dispatching_;
  std::uint8_t buffer[kReadSize];
  for (int i = 0; i < kReadsPerWake && fd_.valid() && delegate_; ++i) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got > 0) {
      delegate_->rfcommChannelData(*this, buffer, static_cast<std::uint64_t>(got));
      if (!*alive) return;  // the delegate destroyed the channel
      // The delegate handed the channel to a strand: what follows is read there, never here.
      if (strandWatch_) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0 && errno != ECONNRESET && errno != ENOTCONN)
      log_.line("Bluetooth: RFCOMM read failed: " + ErrnoText(errno));
    endedNow();  // end of stream, reset or error
    if (!*alive) return;
    break;
  }
  --dispatching_;
}

void BluezChannel::onStrandReadable(platform::FdStrand::Watch& watch) {
  // On the strand. The socket stays open while the watch exists; the delegate does not destroy the channel
  // from here.
  std::uint8_t buffer[kReadSize];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got > 0) {
      delegate_->rfcommChannelData(*this, buffer, static_cast<std::uint64_t>(got));
      // A short read found the socket empty: the next wake-up comes with the next data, without one more
      // read that would only say so.
      if (static_cast<std::size_t>(got) < sizeof buffer) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0 && errno != ECONNRESET && errno != ENOTCONN)
      log_.line("Bluetooth: RFCOMM read failed: " + ErrnoText(errno));
    // End of stream, reset or error: closed and told on the main thread, unless the delegate has changed
    // by then (a new one finds the end again).
    watch.pause();
    later([this, number = watchNumber_] {
      if (strandWatch_ && watchNumber_ == number) endedNow();
    });
    return;
  }
}

void BluezChannel::later(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [alive = alive_, task = std::move(task)] {
        if (*alive) task();
      },
      Qt::QueuedConnection);
}

void BluezChannel::onWritable() {
  const std::shared_ptr<bool> alive = alive_;
  ++dispatching_;
  std::unique_lock lock(writing_);
  if (fd_.valid() && pendingSent_ < pending_.size()) {
    const long sent = sendSome(pending_.data() + pendingSent_, pending_.size() - pendingSent_);
    if (sent < 0) {
      lock.unlock();
      endedNow();
      if (!*alive) return;
    } else {
      pendingSent_ += static_cast<std::size_t>(sent);
      if (pendingSent_ == pending_.size()) {
        pending_.clear();
        pendingSent_ = 0;
      } else if (pendingSent_ * 2 > pending_.size()) {
        // A peer that never quite catches up must not leave the sent part growing in front.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingSent_));
        pendingSent_ = 0;
      }
    }
  }
  if (lock.owns_lock()) lock.unlock();
  updateNotifiers();
  --dispatching_;
}

void BluezChannel::updateNotifiers() {
  bool sending = false;
  {
    std::lock_guard lock(writing_);
    sending = pendingSent_ < pending_.size();
  }
  if (readNotifier_) readNotifier_->setEnabled(fd_.valid() && delegate_ != nullptr && !strandWatch_);
  if (writeNotifier_) writeNotifier_->setEnabled(fd_.valid() && sending);
}

// writing_ held.
long BluezChannel::sendSome(const std::uint8_t* data, std::size_t length) {
  std::size_t total = 0;
  while (total < length) {
    ssize_t sent = ::send(fd_.get(), data + total, length - total, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) sent = ::write(fd_.get(), data + total, length - total);
    if (sent >= 0) {
      total += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN)
      log_.line("Bluetooth: RFCOMM write failed: " + ErrnoText(errno));
    return -1;
  }
  return static_cast<long>(total);
}

void BluezChannel::closeSocket() {
  // No strand reads the socket from here on.
  strandWatch_.reset();
  if (!fd_.valid()) return;
  if (readNotifier_) readNotifier_->setEnabled(false);
  if (writeNotifier_) writeNotifier_->setEnabled(false);
  std::lock_guard lock(writing_);
  ::shutdown(fd_.get(), SHUT_RDWR);  // bluetoothd holds the connection too: end it for everyone
  fd_.reset();
  pending_.clear();
  pendingSent_ = 0;
}

void BluezChannel::endedNow() {
  closeSocket();
  closeNoticeDue_ = false;
  if (delegate_) delegate_->rfcommChannelClosed(*this);
}

void BluezChannel::endedLater() {
  closeSocket();
  closeNoticeDue_ = true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [this, alive = alive_] {
        if (!*alive || !closeNoticeDue_) return;
        closeNoticeDue_ = false;
        if (delegate_) delegate_->rfcommChannelClosed(*this);
      },
      Qt::QueuedConnection);
}

}  // namespace korvane::bluez
