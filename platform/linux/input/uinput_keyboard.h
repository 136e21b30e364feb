#pragma once
// Fn key presses through a uinput virtual keyboard, and the desktop notification that explains how to
// grant access to /dev/uinput. Main thread only: every method, the settle timer and the D-Bus reply run
// on the thread that owns the Qt event loop.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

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
  struct Press {
    std::chrono::steady_clock::time_point due;
    std::array<input_event, 4> events;  // Fn down, SYN_REPORT, Fn up, SYN_REPORT
  };
  bool ensureDevice();
  void write(const Press& press);
  void writeDue();

  Logger log_;
  std::string path_;
  int fd_ = -1;
  bool virtualDevice_ = false;  // fd_ is a uinput device we created (UI_DEV_DESTROY on close)
  // Readers (libinput, the compositor) open a new input device a moment after it appears; events
  // written before that are lost, so the presses of a run that begins earlier are delayed.
  std::chrono::steady_clock::time_point settledAt_{};
  std::deque<Press> delayed_;
  uint32_t notificationId_ = 0;       // the last notification shown, replaced by the next request
  std::unique_ptr<QObject> context_;  // owns the settle timer and D-Bus watchers; gone with *this
  QTimer* settleTimer_ = nullptr;
};

}  // namespace korvane::desktop
