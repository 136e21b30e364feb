#pragma once
// Bluetooth: a published service record, channel-open registrations and RFCOMM channels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop.h"
#include "platform/status.h"

namespace korvane::platform {

// A service offered on an RFCOMM channel. The backend publishes a record that holds exactly the service
// class, L2CAP and RFCOMM on the channel, the public browse group and the name.
struct RfcommService {
  std::array<std::uint8_t, 16> serviceClass{};  // 128-bit UUID, most significant byte first
  std::uint8_t channel = 0;                     // the RFCOMM channel asked for
  std::string name;                             // the service name, UTF-8

  friend bool operator==(const RfcommService&, const RfcommService&) = default;
};

class PublishedRecord {
 public:
  virtual ~PublishedRecord() = default;
  // The RFCOMM channel the system assigned to the record.
  virtual Status getRFCOMMChannelID(std::uint8_t& channelID) = 0;
  // The record is no longer offered to new connections; returns without waiting for the system.
  virtual void removeServiceRecord() = 0;
};

class RfcommChannel;

class RfcommChannelDelegate {
 public:
  virtual ~RfcommChannelDelegate() = default;
  // A chunk as the transport delivered it; message boundaries are not preserved.
  virtual void rfcommChannelData(RfcommChannel& channel, const std::uint8_t* data, std::uint64_t length) = 0;
  // The peer closed the channel, or the transport failed. Delivered once, only while a delegate is set.
  virtual void rfcommChannelClosed(RfcommChannel& channel) = 0;
};

class RfcommChannel {
 public:
  virtual ~RfcommChannel() = default;
  // Whether the remote device is paired with this computer; answered at once (a backend that must ask the
  // system asks before it hands the channel over).
  virtual bool isPaired() = 0;
  // While set, data and close callbacks reach the delegate on the main thread; nullptr stops them. With a
  // strand, data callbacks run there instead (close callbacks stay on the main thread), and writeAsync may
  // be called there too. Called on the main thread; once it returns, no callback of the earlier delegate
  // runs any more, also not on a strand. kFailed (and no callbacks at all) when the channel is closed or
  // cannot deliver on that strand.
  virtual Status setDelegate(RfcommChannelDelegate* delegate, Strand* strand = nullptr) = 0;
  virtual bool isOpen() = 0;
  virtual void closeChannel() = 0;
  // Queues the bytes for sending without blocking; kOk once queued. `data` must stay valid for the
  // life of the process (constant storage): no completion is reported.
  virtual Status writeAsync(const std::uint8_t* data, std::size_t length) = 0;
};

class ChannelOpenRegistration {
 public:
  virtual ~ChannelOpenRegistration() = default;
  // No more notifications; channels opened afterwards are closed by the platform.
  virtual void unregister() = 0;
};

using ChannelOpened =
    std::function<void(ChannelOpenRegistration& notification, std::shared_ptr<RfcommChannel> channel)>;
// The outcome of a publication: the published record, or nullptr when it failed.
using Published = std::function<void(std::shared_ptr<PublishedRecord> record)>;

class BluetoothService {
 public:
  virtual ~BluetoothService() = default;
  // Publishes a record of the service without waiting for the system: `published` runs once, on the main
  // thread, with the record once the system confirmed it, or with nullptr when it refused or did not answer
  // in time. It may run before publish returns. A record nobody keeps is withdrawn.
  virtual void publish(const RfcommService& service, Published published) = 0;
  // Incoming channels opened on `channelID` reach `opened` on the main thread; nullptr on failure.
  virtual std::shared_ptr<ChannelOpenRegistration> registerForChannelOpenNotifications(std::uint8_t channelID,
                                                                                       ChannelOpened opened) = 0;
  // `handler` runs on the main thread each time the system's Bluetooth service goes away (false: nothing
  // published is offered any more) or appears (true: publishing can succeed again). Replaces any earlier one.
  virtual void setAvailabilityHandler(std::function<void(bool available)> handler) = 0;
};

}  // namespace korvane::platform
