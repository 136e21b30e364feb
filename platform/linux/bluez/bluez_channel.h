#pragma once
// An RFCOMM channel: the connected socket BlueZ hands over in org.bluez.Profile1.NewConnection.
// Main (Qt) thread: the socket is watched by QSocketNotifiers of the thread that made the channel, and the
// delegate's callbacks arrive there; but with a strand (platform::FdStrand), the strand watches the socket
// and the data callbacks run there, and writeAsync may be called there too. The end of the stream, found
// on the strand, is told to the delegate on the main thread.
#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "platform/linux/fd_strand.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"

class QSocketNotifier;

namespace korvane::bluez {

// Asks BlueZ on `bus` for org.bluez.Device1.Paired of `devicePath` without waiting: `done` runs from the
// loop with the answer, false when it cannot be read within `limit` (the reason logged).
void LookUpPaired(QDBusConnection bus, const QString& devicePath, platform::Log& log, std::function<void(bool)> done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

class BluezChannel final : public platform::RfcommChannel {
 public:
  // Takes `fd`, a connected stream socket, and makes it non-blocking. `devicePath` is the org.bluez.Device1
  // object of the remote device, `paired` its paired state as looked up before (LookUpPaired). `log`
  // receives one line per unexpected failure and outlives the channel.
  BluezChannel(platform::UniqueFd fd, QString devicePath, bool paired, platform::Log& log);
  ~BluezChannel() override;
  BluezChannel(const BluezChannel&) = delete;
  BluezChannel& operator=(const BluezChannel&) = delete;

  // The paired state the channel was made with.
  bool isPaired() override { return paired_; }
  // kOk; kFailed when setting a delegate on a channel that is no longer open, or with a strand that cannot
  // watch the socket.
  platform::Status setDelegate(platform::RfcommChannelDelegate* delegate, platform::Strand* strand = nullptr) override;
  bool isOpen() override;
  // Closes the socket; no close notice follows. Idempotent.
  void closeChannel() override;
  // Sends what the socket takes now and keeps the rest, in order, for when it becomes writable.
  // kFailed when the channel is closed or the socket has failed (the close notice then follows from the loop).
  platform::Status writeAsync(const std::uint8_t* data, std::size_t length) override;

  const QString& devicePath() const { return devicePath_; }

  // BlueZ asked for the connection to end (org.bluez.Profile1.RequestDisconnection): the socket is closed
  // now, and the delegate gets the close notice from the loop.
  void disconnectByRemote();

  // The most bytes held for sending; beyond it writeAsync fails instead of growing without bound.
  static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;

 private:
  void onReadable();
  void onStrandReadable(platform::FdStrand::Watch& watch);
  void onWritable();
  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // Runs `task` on the main thread later, unless the channel is gone by then.
  void later(std::function<void()> task);
  void updateNotifiers();
  // Sends from `data`; the count sent (possibly 0), or -1 when the socket has failed.
  long sendSome(const std::uint8_t* data, std::size_t length);
  void closeSocket();
  // The socket ended without our asking: close it and tell the delegate, now (inside a callback of ours)
  // or from the loop.
  void endedNow();
  void endedLater();

  platform::UniqueFd fd_;
  QString devicePath_;
  const bool paired_;
  platform::Log& log_;
  platform::RfcommChannelDelegate* delegate_ = nullptr;
  std::unique_ptr<platform::FdStrand::Watch> strandWatch_;  // while the data callbacks run on a strand
  std::uint64_t watchNumber_ = 0;  // of the latest strand watch; changed on the main thread before it starts
  const std::thread::id mainThread_ = std::this_thread::get_id();
  // Guards fd_ against closing while another thread sends, and the bytes held for sending.
  std::mutex writing_;
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  std::vector<std::uint8_t> pending_;  // bytes not yet taken by the socket
  std::size_t pendingSent_ = 0;        // of `pending_`, already sent
  bool closeNoticeDue_ = false;        // the socket ended and the delegate has not been told yet
  int dispatching_ = 0;                // depth of notifier callbacks running on this channel
  std::shared_ptr<bool> alive_;        // false once destroyed; checked after every delegate callback
};

}  // namespace korvane::bluez
