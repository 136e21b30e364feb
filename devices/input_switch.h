#pragma once
// The input switch advisor. While the phone streams, it offers in a small prompt to make the loopback
// device the default input; when the stream ends, to switch back to the earlier input ("priorInputUID"),
// else to a built-in input, else to open the Sound settings. Nothing is switched without a click, and a
// click acts only while the default input is still what it was when the prompt opened. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/panel.h"

namespace korvane {

inline constexpr const char* kPriorInputKey = "priorInputUID";

class InputSwitch {
 public:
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
};

}  // namespace korvane
