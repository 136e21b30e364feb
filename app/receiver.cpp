#include "app/receiver.h"

#include "devices/directory.h"
#include "devices/input_switch.h"
#include "ui/strings.h"

namespace korvane {

namespace {
constexpr const char* kTitle = "Korvane";
constexpr const char* kLiveTitle = "\u25CF Korvane";  // BLACK CIRCLE, a space, the product name
}  // namespace

Receiver::Receiver() { stream->receiver = this; }

Receiver::~Receiver() {
  // A callback of an output still being disposed of finds no Receiver from here on. An output still held
  // (no shutdown came) goes with the Receiver: its callbacks hold the stream, which would otherwise hold
  // it in turn.
  std::unique_ptr<platform::AudioOutputQueue> queue;
  {
    Held held(*stream);
    stream->receiver = nullptr;
    queue = std::move(stream->audio.queue);
    stream->audio = {};
  }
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
  if (notification && !stream->audio) display(listed ? "ready" : "text_only", false);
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
