#include "devices/input_switch.h"

#include "devices/directory.h"
#include "platform/services.h"
#include "ui/strings.h"

namespace korvane {

namespace {

// The prompt: a 472 x 162 panel; frames have their origin at the bottom-left.
constexpr double kPanelWidth = 472, kPanelHeight = 162;
constexpr platform::Frame kHeadlineFrame{22, 115, 428, 24};
constexpr platform::Frame kBodyFrame{22, 52, 428, 58};
constexpr platform::Frame kLaterFrame{201, 12, 118, 34};
constexpr platform::Frame kConfirmFrame{320, 12, 132, 34};

}  // namespace

void InputSwitch::start() {
  dismiss();
  streaming = true;
  remember();
}

void InputSwitch::remember() {
  const auto current = CurrentInputUID();
  const auto loopback = LoopbackUID();
  if (current && loopback && *current != *loopback) platform::services().defaults->setString(*current, kPriorInputKey);
}

void InputSwitch::sound() {
  if (!streaming) return;
  remember();
  const auto current = CurrentInputUID();
  if (!current) return;
  for (AudioDeviceID id : inputs()) {
    if (DeviceName(id) != kLoopbackName) continue;
    if (!SameUID(DeviceUID(id), current)) {
      ask(id, current);
      return;
    }
  }
}

void InputSwitch::stop() {
  if (!streaming) return;
  streaming = false;
  dismiss();
  const auto current = CurrentInputUID();
  if (!SameUID(current, LoopbackUID())) return;
  const auto prior = platform::services().defaults->stringForKey(kPriorInputKey);
  AudioDeviceID candidate = 0;
  for (AudioDeviceID id : inputs()) {
    const auto uid = DeviceUID(id);
    if (SameUID(uid, current)) continue;
    if (SameUID(uid, prior)) {
      ask(id, current);
      return;
    }
    if (DeviceTransport(id) == platform::kTransportBuiltIn) candidate = id;
  }
  ask(candidate, current);
}

void InputSwitch::ask(AudioDeviceID device, const std::optional<std::string>& expectedUID) {
  expected = expectedUID;
  destination = device ? DeviceUID(device) : std::nullopt;
  panel = platform::services().windows->createPanel("Korvane", kPanelWidth, kPanelHeight);

  const std::string headline = Localized(streaming ? "detected" : "mic_off");
  std::string body;
  if (streaming) {
    body = Localized("switch_to");
  } else if (device) {
    body = FormatRestore(Localized("restore"), DeviceName(device).value_or(""));
  } else {
    body = Localized("missing");
  }
  panel->addLabel(headline, kHeadlineFrame, platform::Panel::LabelStyle::Headline);
  panel->addLabel(body, kBodyFrame, platform::Panel::LabelStyle::Wrapping);
  panel->addButton(Localized("later"), kLaterFrame, [this] { dismiss(); });
  panel->addButton(Localized(device ? "switch" : "sound"), kConfirmFrame, [this] { confirm(); });
  panel->centerAndOrderFront();
}

void InputSwitch::confirm() {
  const auto target = destination;
  const bool unchanged = SameUID(CurrentInputUID(), expected);
  dismiss();
  if (!unchanged) return;
  if (target) {
    for (AudioDeviceID id : inputs()) {
      if (SameUID(DeviceUID(id), target) && SetDefaultInputDevice(id) == platform::kOk) return;
    }
  }
  auto& services = platform::services();
  services.workspace->openURL(services.addresses.soundSettings);
}

void InputSwitch::dismiss() {
  if (panel) panel->orderOut();
  panel.reset();
  destination.reset();
  expected.reset();
}

void InputSwitch::refreshLanguage() {
  if (!panel) return;
  const auto keptExpected = expected;
  const auto keptDestination = destination;
  dismiss();
  if (!SameUID(CurrentInputUID(), keptExpected)) return;
  if (keptDestination) {
    for (AudioDeviceID id : inputs()) {
      if (SameUID(DeviceUID(id), keptDestination)) {
        ask(id, keptExpected);
        return;
      }
    }
  }
  if (!streaming) ask(0, keptExpected);
}

}  // namespace korvane
