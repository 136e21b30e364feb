#pragma once
// Synthetic key events for the Fn key, and the permission to post them.
#include <memory>

namespace korvane::platform {

class KeyEvent {
 public:
  virtual ~KeyEvent() = default;
};

class KeyboardEvents {
 public:
  virtual ~KeyboardEvents() = default;
  // A new Fn key-down or key-up event; nullptr when it cannot be made.
  virtual std::unique_ptr<KeyEvent> createFnEvent(bool keyDown) = 0;
  // Posts a complete press: the Fn modifier goes down (exactly that flag), then up (no flags).
  virtual void postPress(const KeyEvent& down, const KeyEvent& up) = 0;
  // Whether a press posted now would be made: this process may post key events and the means to post
  // them exists. Asks the user nothing.
  virtual bool preflightPostEventAccess() = 0;
  // Has the system ask the user for the permission; the answer is not reported.
  virtual void requestPostEventAccess() = 0;
};

}  // namespace korvane::platform
