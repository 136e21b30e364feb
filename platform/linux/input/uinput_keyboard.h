#pragma once
// Function key presses (Fn, or the key or chord the user chose) through a uinput virtual keyboard, and the
// desktop notification that explains how to grant access to /dev/uinput. Main thread only: every method, the settle
// timer and the D-Bus reply run on the thread that owns the Qt event loop.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <linux/input.h>

#include "platform/keyboard.h"
#include "platform/linux/input/chord.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"

class QObject;
class QTimer;

namespace korvane::input {

// One synthetic event of the function key made by UinputKeyboard: the chord down or up.
class FnKeyEvent final : public platform::KeyEvent {
 public:
  explicit FnKeyEvent(bool keyDown) : keyDown_(keyDown) {}
  bool keyDown() const { return keyDown_; }

 private:
  bool keyDown_;
};

// Access means that the virtual keyboard exists: /dev/uinput opened for writing and took the set-up of a
// keyboard with an Fn key. A node that opens but refuses the set-up (a missing or misbehaving module,
// another character device at that path) is no access. The keyboard is made at construction when it can
// be, so that the first press of the first request goes out at once; otherwise each check tries again,
// since the user may have granted access meanwhile.
//
// The virtual keyboard is the whole seat's: whatever session is active there reads it. So keys are
// pressed only while this user's session is the active one (ActiveSession); otherwise there is no access,
// and asking for it tells the user why, once until the session is active again.
class UinputKeyboard final : public platform::KeyboardEvents {
 public:
  // `log` receives the reason why the virtual keyboard cannot be made (once for each new reason) and a
  // line when the permission notification cannot be shown; it outlives this object. `devicePath` is the
  // uinput node; anything that is not a character device (a test's file or pipe) only receives the
  // events, without the device-creation ioctls. `chord`: the keys a press presses, which are exactly the
  // keys the device has (empty: KEY_FN). `active`: whether this user's session is the active one on its
  // seat now, asked before each check and each write (none: always).
  using ActiveSession = std::function<bool()>;
  explicit UinputKeyboard(platform::Log& log, std::string devicePath = "/dev/uinput", Chord chord = {},
                          ActiveSession active = {});
  ~UinputKeyboard() override;
  UinputKeyboard(const UinputKeyboard&) = delete;
  UinputKeyboard& operator=(const UinputKeyboard&) = delete;

  std::unique_ptr<platform::KeyEvent> createFnEvent(bool keyDown) override;
  void postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) override;
  // Whether this session is active and the virtual keyboard exists, making it when it does not yet.
  bool preflightPostEventAccess() override;
  void requestPostEventAccess() override;

  // Looks up the permission notification's texts by string key (l10n::kFnAccessTitleKey and
  // kFnAccessBodyKey) in the interface language; without it the English texts.
  using Texts = std::function<std::string(const std::string& key)>;
  void setTexts(Texts texts) { texts_ = std::move(texts); }

  // The id the notification service gave the last permission notification; 0 before any was shown.
  uint32_t shownNotification() const { return notificationId_; }

 private:
  struct Press {
    std::chrono::steady_clock::time_point due;
    std::vector<input_event> events;  // each key of the chord and a SYN_REPORT, down, then up
  };
  bool ensureDevice();
  bool sessionActive();
  void unavailable(const std::string& reason);
  void write(const Press& press);
  void writeDue();
  void dropDevice();

  platform::Log& log_;
  std::string path_;
  Chord chord_;
  ActiveSession active_;
  bool inactiveTold_ = false;  // the user was told why no keys are pressed while the session is inactive
  platform::UniqueFd fd_;
  bool virtualDevice_ = false;  // fd_ is a uinput device we created (UI_DEV_DESTROY on close)
  std::string reasonLogged_;    // why the keyboard could not be made, as last logged
  // Readers (libinput, the compositor) open a new input device a moment after it appears; events
  // written before that are lost, so the presses of a run that begins earlier are delayed.
  std::chrono::steady_clock::time_point settledAt_{};
  std::deque<Press> delayed_;
  uint32_t notificationId_ = 0;       // the last notification shown, replaced by the next request
  std::unique_ptr<QObject> context_;  // owns the settle timer and D-Bus watchers; gone with *this
  QTimer* settleTimer_ = nullptr;
  Texts texts_;
};

}  // namespace korvane::input
