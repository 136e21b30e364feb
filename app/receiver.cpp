#include "app/receiver.h"

#include "devices/directory.h"
#include "devices/input_switch.h"
#include "ui/strings.h"

namespace korvane {

namespace {
constexpr const char* kTitle = "Korvane";
constexpr const char* kLiveTitle = "\u25CF Korvane";  // BLACK CIRCLE, a space, the product name
}  // namespace

Receiver::Receiver() { gate->receiver = this; }

Receiver::~Receiver() {
  // A callback of an output still being disposed of finds no Receiver from here on.
  std::lock_guard lock(gate->mutex);
  gate->receiver = nullptr;
}

void Receiver::display(const std::string& key, bool live) {
  statusKey = key;
  const std::string text = Localized(key);
  if (status) {
    status->setTitle(live ? kLiveTitle : kTitle, live);
    status->setToolTip(text);
  }
  if (info) info->setTitle(text);
  platform::services().log->line(text);
  publishHealth();
}

void Receiver::applicationDidFinishLaunching() {
  inputSwitch = std::make_unique<InputSwitch>();
  status = platform::services().statusBar->statusItem();
  platform::services().audioHardware->setDevicesChanged([weak = weak_from_this()] {
    if (auto receiver = weak.lock()) receiver->devicesChanged();
  });
  loopbackSeen = LoopbackUID().has_value();
  rebuildMenu();
  platform::services().bluetooth->setAvailabilityHandler([this](bool available) { bluetoothAvailable(available); });
  listen();
}

void Receiver::devicesChanged() {
  // The table the sound server just reported: no question to it, also while audio plays.
  const bool listed = LoopbackUID(Devices(platform::Freshness::Current)).has_value();
  if (listed == loopbackSeen) return;
  loopbackSeen = listed;
  rebuildMenu();
  if (notification && !audio) display(listed ? "ready" : "text_only", false);
}

void Receiver::shutdown() {
  disconnect();
  withdraw();
}

void Receiver::applicationWillTerminate() {
  platform::services().bluetooth->setAvailabilityHandler(nullptr);  // nothing is published anew from here on
  shutdown();
}

int Main() {
  auto receiver = std::make_shared<Receiver>();
  platform::services().application->run(*receiver);
  receiver->shutdown();
  receiver.reset();
  return 0;
}

}  // namespace korvane
