#pragma once
// The input switch advisor. While the phone streams, it offers in a small prompt to make the loopback
// device the default input; when the stream ends, to switch back to the earlier input ("priorInputUID"),
// else to a built-in input, else to open the Sound settings. Nothing is switched without a click, and a
// click acts only while the default input is still what it was when the prompt opened. Each method takes
// one snapshot of the device table and acts on what devices/advice.h decides from it. While the stream
// plays, that is the table as the system last reported it, so that no decision waits for the sound
// server on the main thread. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/directory.h"
#include "platform/panel.h"

namespace korvane {

inline constexpr const char* kPriorInputKey = "priorInputUID";

class InputSwitch {
 public:
  InputSwitch();
  ~InputSwitch();
  InputSwitch(const InputSwitch&) = delete;
  InputSwitch& operator=(const InputSwitch&) = delete;

  void start();
  void remember();
  void sound();
  void stop();
  // Opens the prompt proposing `device` (0 for none), acting only while the current input is `expected`.
  void ask(platform::AudioDeviceID device, const std::optional<std::string>& expected);
  void confirm();
  void dismiss();
  void refreshLanguage();

  std::unique_ptr<platform::Panel> panel;
  std::optional<std::string> expected;
  std::optional<std::string> destination;
  bool streaming = false;

 private:
  // The table for a decision: current while streaming, else asked afresh.
  DeviceTable devices() const;
  void remember(const DeviceTable& table);
  void ask(const DeviceTable& table, platform::AudioDeviceID device, const std::optional<std::string>& expected);
  // Tries the candidates in order until the system takes one; opens the Sound settings when none is left.
  void switchTo(std::vector<platform::AudioDeviceID> candidates);

  // Lets an answer of the system that arrives after the advisor is gone do nothing.
  std::shared_ptr<InputSwitch*> self_;
};

}  // namespace korvane
