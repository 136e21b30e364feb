// Publishing the service and registering for the channels the phone opens.
#include "link/advertisement.h"
#include "app/receiver.h"
#include "devices/directory.h"

namespace korvane {

// Publishes the service and registers for opened channels, which arrive in opened(). Running
// shutdown() first drops any earlier connection, registration and record, so the restart item and
// Bluetooth's return can call this repeatedly.
void Receiver::listen() {
  shutdown();
  display("bt_start", false);
  auto& services = platform::services();
  const std::uint8_t requested = link::RequestedChannel(services.defaults->integerForKey(link::kLastChannelKey));
  record = services.bluetooth->publish(link::ServiceRecord(requested));
  std::uint8_t channelID = 0;
  // The channel read back from the record, not the requested one, is saved for the next call and
  // registered; 0 counts as none.
  if (record && record->getRFCOMMChannelID(channelID) == platform::kOk && channelID != 0) {
    services.defaults->setInteger(channelID, link::kLastChannelKey);
    services.log->line("Korvane RFCOMM channel " + std::to_string(channelID));
    notification = services.bluetooth->registerForChannelOpenNotifications(
        channelID,
        [this](platform::ChannelOpenRegistration& registration, std::shared_ptr<platform::RfcommChannel> channel) {
          opened(registration, std::move(channel));
        });
  }
  // shutdown() cleared notification, so it is set here only if every step above succeeded.
  if (notification) {
    display(LoopbackUID() ? "ready" : "text_only", false);
  } else {
    display("bt_error", false);
  }
}

}  // namespace korvane
