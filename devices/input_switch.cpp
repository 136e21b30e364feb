/*
 * Turns stream events and clicks into prompts and input switches. start, sound and stop each take
 * a device table, pass it to the advice functions and let ask build a panel from the answer; its
 * buttons lead back to dismiss or confirm, and confirm hands its candidates to switchTo. The
 * expected and destination UIDs are set and cleared along with the panel, while streaming picks
 * both the table's freshness and the prompt's texts. Until start has run, sound and stop do
 * nothing.
 */
#include "devices/input_switch.h"

#include "devices/advice.h"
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

// Pending switch callbacks share this cell and outlive the object; the destructor nulls it, so
// they find null instead of a dangling pointer.
InputSwitch::InputSwitch() : self_(std::make_shared<InputSwitch*>(this)) {}
InputSwitch::~InputSwitch() { *self_ = nullptr; }

void InputSwitch::start() {
  dismiss();
  // Set before devices() is called, which would otherwise ask for a fresh table.
  streaming = true;
  // The input as the sound server last reported it: the output already plays, and the phone waits for its
  // reply, so nothing here asks the server and waits.
  remember(devices());
}

DeviceTable InputSwitch::devices() const {
  return Devices(streaming ? platform::Freshness::Current : platform::Freshness::Fresh);
}

void InputSwitch::remember() { remember(devices()); }

void InputSwitch::remember(const DeviceTable& table) {
  // Without an answer the stored UID stays, so an earlier input survives while the loopback device
  // is the default.
  if (const auto uid = advice::Remembered(table)) platform::services().defaults->setString(*uid, kPriorInputKey);
}

void InputSwitch::sound() {
  if (!streaming) return;
  const DeviceTable table = devices();
  remember(table);
  if (const auto prompt = advice::AtSound(table)) ask(table, prompt->device, prompt->expected);
}

void InputSwitch::stop() {
  if (!streaming) return;
  // Cleared before ask, so that the prompt gets its texts for a stream that has ended.
  streaming = false;
  dismiss();
  const DeviceTable table = Devices();
  const auto prior = platform::services().defaults->stringForKey(kPriorInputKey);
  if (const auto prompt = advice::AtStop(table, prior)) ask(table, prompt->device, prompt->expected);
}

void InputSwitch::ask(AudioDeviceID device, const std::optional<std::string>& expectedUID) {
  ask(devices(), device, expectedUID);
}

void InputSwitch::ask(const DeviceTable& table, AudioDeviceID device, const std::optional<std::string>& expectedUID) {
  const advice::PromptView view = advice::View(table, device, streaming);
  expected = expectedUID;
  destination = view.destination;
  panel = platform::services().windows->createPanel("Korvane", kPanelWidth, kPanelHeight);

  const std::string body = view.body == "restore" ? FormatRestore(Localized("restore"), view.restoreName.value_or(""))
                                                  : Localized(view.body);
  panel->addLabel(Localized(view.headline), kHeadlineFrame, platform::Panel::LabelStyle::Headline);
  panel->addLabel(body, kBodyFrame, platform::Panel::LabelStyle::Wrapping);
  panel->addButton(Localized("later"), kLaterFrame, [this] { dismiss(); });
  panel->addButton(Localized(view.confirm), kConfirmFrame, [this] { confirm(); });
  panel->centerAndOrderFront();
}

void InputSwitch::confirm() {
  // Copied first, because dismiss clears both members.
  const auto keptExpected = expected;
  const auto keptDestination = destination;
  dismiss();
  // The current table in every state: the switch's confirmation is the one question of this decision.
  const advice::Confirmation confirmation =
      advice::AtConfirm(Devices(platform::Freshness::Current), keptExpected, keptDestination);
  if (confirmation.acts) switchTo(confirmation.candidates);
}

void InputSwitch::switchTo(std::vector<AudioDeviceID> candidates) {
  if (candidates.empty()) {
    auto& services = platform::services();
    services.workspace->openURL(services.addresses.soundSettings);
    return;
  }
  const AudioDeviceID device = candidates.front();
  // The callback owns the remaining candidates. With {7, 9}, a failure on 7 calls switchTo({9}),
  // and a failure on 9 calls switchTo({}), which opens the settings.
  candidates.erase(candidates.begin());
  SetDefaultInputDevice(device, [self = self_, rest = std::move(candidates)](platform::Status status) mutable {
    if (status != platform::kOk && *self) (*self)->switchTo(std::move(rest));
  });
}

void InputSwitch::dismiss() {
  if (panel) panel->orderOut();
  panel.reset();
  destination.reset();
  expected.reset();
}

void InputSwitch::refreshLanguage() {
  if (!panel) return;
  // Kept across dismiss, as in confirm; without advice to reopen, the prompt stays closed.
  const auto keptExpected = expected;
  const auto keptDestination = destination;
  dismiss();
  const DeviceTable table = devices();
  if (const auto prompt = advice::AtRefresh(table, keptExpected, keptDestination, streaming))
    ask(table, prompt->device, prompt->expected);
}

}  // namespace korvane
