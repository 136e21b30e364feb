// Publishing the service and registering for the channels the phone opens.
#include "link/advertisement.h"
#include "app/receiver.h"
#include "devices/directory.h"

namespace korvane {

void Receiver::listen() {
  shutdown();
  publish();
}

void Receiver::publish() {
  display("bt_start", false);
  auto& services = platform::services();
  const std::uint8_t requested = link::RequestedChannel(services.defaults->integerForKey(link::kLastChannelKey));
  const std::uint64_t attempt = ++publication;
  // The system answers later; until then the status stays "bt_start" and nothing is registered.
  services.bluetooth->publish(link::ServiceRecord(requested),
                              [weak = weak_from_this(), attempt](std::shared_ptr<platform::PublishedRecord> record) {
                                auto receiver = weak.lock();
                                if (receiver && receiver->publication == attempt) {
                                  receiver->published(std::move(record));
                                } else if (record) {
                                  record->removeServiceRecord();  // overtaken by a withdrawal or a newer one
                                }
                              });
}

void Receiver::published(std::shared_ptr<platform::PublishedRecord> outcome) {
  record = std::move(outcome);
  auto& services = platform::services();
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

void Receiver::withdraw() {
  ++publication;  // a publication still on its way is withdrawn when it arrives
  if (notification) {
    notification->unregister();
    notification.reset();
  }
  if (record) {
    record->removeServiceRecord();
    record.reset();
  }
}

void Receiver::bluetoothAvailable(bool available) {
  // Whatever was published went with the system's service; a connection in progress is the kernel's
  // socket, not the service's, and goes on.
  withdraw();
  if (available) {
    publish();
  } else {
    display("bt_error", false);
  }
}

}  // namespace korvane
