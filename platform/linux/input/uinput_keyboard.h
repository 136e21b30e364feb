#pragma once
// Fn key presses through a uinput virtual keyboard, and the desktop notification that explains how to
// grant access to /dev/uinput. Main thread only: every method, the settle timer and the D-Bus reply run
// on the thread that owns the Qt event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <linux/input.h>

#include "platform/keyboard.h"

class QObject;
class QTimer;

namespace korvane::desktop {

// One synthetic Fn event made by UinputKeyboard: key-down or key-up.
class FnKeyEvent final : public platform::KeyEvent {
 public:
  explicit FnKeyEvent(bool keyDown) : keyDown_(keyDown) {}
  bool keyDown() const { return keyDown_; }

 private:
  bool keyDown_;
};

class UinputKeyboard final : public platform::KeyboardEvents {
 public:
  using Logger = std::function<void(const std::string&)>;

  // `log` receives one line when the permission notification cannot be shown. `devicePath` is the
  // uinput node; anything that is not a character device (a test's file or pipe) only receives the
  // events, without the device-creation ioctls.
  explicit UinputKeyboard(Logger log, std::string devicePath = "/dev/uinput");
  ~UinputKeyboard() override;
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  std::unique_ptr<platform::KeyEvent> createFnEvent(bool keyDown) override;
  void postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) override;
  bool preflightPostEventAccess() override;
  void requestPostEventAccess() override;

  // The id the notification service gave the last permission notification; 0 before any was shown.
  uint32_t shownNotification() const { return notificationId_; }

 private:
  bool ensureDevice();
  void flush();

  Logger log_;
  std::string path_;
  int fd_ = -1;
  bool virtualDevice_ = false;  // fd_ is a uinput device we created (UI_DEV_DESTROY on close)
  // Readers (libinput, the X server) open a new input device a moment after it appears; events
  // written before that are lost, so presses are held until the device has settled.
  std::chrono::steady_clock::time_point settledAt_{};
  std::vector<input_event> pending_;
  uint32_t notificationId_ = 0;       // the last notification shown, replaced by the next request
  std::unique_ptr<QObject> context_;  // owns the settle timer and D-Bus watchers; gone with *this
  QTimer* settleTimer_ = nullptr;
};

}  // namespace korvane::desktop
