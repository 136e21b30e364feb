// Publishing the service: the record, the channel rotation, and the channel-open registration.
#include "link/advertisement.h"

#include "app/receiver.h"
#include "devices/directory.h"

namespace korvane {

using platform::DataElement;

std::uint8_t link::RequestedChannel(std::int64_t lastChannel) {
  // One unsigned comparison: negative values wrap to huge ones.
  const std::uint64_t offset = static_cast<std::uint64_t>(lastChannel) - 18u;
  return offset < 11u ? static_cast<std::uint8_t>(lastChannel + 1) : std::uint8_t{18};
}

platform::ServiceRecordDescription link::ServiceRecord(std::uint8_t channel) {
  using E = DataElement;
  return {
      {0x0001, E::Sequence({E::Uuid128(kServiceClassUUID)})},
      {0x0004, E::Sequence({E::Sequence({E::Uuid16(0x0100)}), E::Sequence({E::Uuid16(0x0003), E::UInt8(channel)})})},
      {0x0005, E::Sequence({E::Uuid16(0x1002)})},
      {0x0100, E::Text(kServiceName)},
  };
}

void Receiver::listen() {
  shutdown();
  display("bt_start", false);
  auto& services = platform::services();
  const std::uint8_t requested = link::RequestedChannel(services.defaults->integerForKey(link::kLastChannelKey));
  record = services.bluetooth->publish(link::ServiceRecord(requested));
  std::uint8_t channelID = 0;
  if (record && record->getRFCOMMChannelID(channelID) == platform::kOk && channelID != 0) {
    services.defaults->setInteger(channelID, link::kLastChannelKey);
    services.log->line("Korvane RFCOMM channel " + std::to_string(channelID));
    notification = services.bluetooth->registerForChannelOpenNotifications(
        channelID,
        [this](platform::ChannelOpenRegistration& registration, std::shared_ptr<platform::RfcommChannel> channel) {
          opened(registration, std::move(channel));
        });
  }
  if (notification) {
    display(LoopbackUID() ? "ready" : "text_only", false);
  } else {
    display("bt_error", false);
  }
}

}  // namespace korvane
