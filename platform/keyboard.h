#pragma once
// Synthetic key events for the function key (Fn, or the key or chord the backend was set up with), and
// the permission to post them.
#include <memory>

namespace korvane::platform {

class KeyEvent {
 public:
  virtual ~KeyEvent() = default;
};

class KeyboardEvents {
 public:
  virtual ~KeyboardEvents() = default;
  // A new key-down or key-up event of the function key; nullptr when it cannot be made.
  virtual std::unique_ptr<KeyEvent> createFnEvent(bool keyDown) = 0;
  // Posts a complete press: the function key goes down (every key of a chord), then up.
  virtual void postPress(const KeyEvent& down, const KeyEvent& up) = 0;
  // Whether a press posted now would be made: this process may post key events, the means to post them
  // exists, and they would reach this user. Asks the user nothing.
  virtual bool preflightPostEventAccess() = 0;
  // Has the system ask the user for the permission; the answer is not reported.
  virtual void requestPostEventAccess() = 0;
};

}  // namespace korvane::platform
