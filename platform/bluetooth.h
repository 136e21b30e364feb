#pragma once
// Bluetooth: a published service record, channel-open registrations and RFCOMM channels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace korvane::platform {

// One SDP data element. Only the kinds a service record of ours uses.
struct DataElement {
  enum class Type { Sequence, Uuid16, Uuid128, UInt8, Text };
  Type type = Type::Sequence;
  std::uint32_t value = 0;              // Uuid16, UInt8
  std::array<std::uint8_t, 16> uuid{};  // Uuid128, most significant byte first
  std::string text;                     // Text
  std::vector<DataElement> items;       // Sequence

  static DataElement Sequence(std::vector<DataElement> items) {
    DataElement e;
    e.items = std::move(items);
    return e;
  }
  static DataElement Uuid16(std::uint32_t value) { return Of(Type::Uuid16, value); }
  static DataElement UInt8(std::uint8_t value) { return Of(Type::UInt8, value); }
  static DataElement Uuid128(const std::array<std::uint8_t, 16>& uuid) {
    DataElement e = Of(Type::Uuid128, 0);
    e.uuid = uuid;
    return e;
  }
  static DataElement Text(std::string text) {
    DataElement e = Of(Type::Text, 0);
    e.text = std::move(text);
    return e;
  }

  friend bool operator==(const DataElement&, const DataElement&) = default;

 private:
  static DataElement Of(Type type, std::uint32_t value) {
    DataElement e;
    e.type = type;
    e.value = value;
    return e;
  }
};

// Attribute ID -> value.
using ServiceRecordDescription = std::map<std::uint16_t, DataElement>;

class PublishedRecord {
 public:
  virtual ~PublishedRecord() = default;
  // The RFCOMM channel the system assigned to the record.
  virtual Status getRFCOMMChannelID(std::uint8_t& channelID) = 0;
  // The record is no longer published.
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
  // Whether the remote device is paired with this computer.
  virtual bool isPaired() = 0;
  // While set, data and close callbacks reach the delegate on the main thread; nullptr stops them.
  virtual Status setDelegate(RfcommChannelDelegate* delegate) = 0;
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

class BluetoothService {
 public:
  virtual ~BluetoothService() = default;
  // Publishes the record; nullptr on failure.
  virtual std::shared_ptr<PublishedRecord> publish(const ServiceRecordDescription& record) = 0;
  // Incoming channels opened on `channelID` reach `opened` on the main thread; nullptr on failure.
  virtual std::shared_ptr<ChannelOpenRegistration> registerForChannelOpenNotifications(std::uint8_t channelID,
                                                                                       ChannelOpened opened) = 0;
};

}  // namespace korvane::platform
