#pragma once
// The X clipboard (the CLIPBOARD selection) owned on a connection of its own: on an X11 desktop, and in a
// Wayland session through XWayland, whose compositor bridges it to its Wayland clients.
#include <chrono>
#include <memory>
#include <string>

namespace korvane::desktop {

// Main thread only, after the QCoreApplication exists. The text is served from the main loop until
// another client takes the selection or this object goes; stores are checked by reading the selection back
// on a second connection, as any other program reads it.
class XSelectionClipboard {
 public:
  // Connects to the X server named by $DISPLAY; null when there is none or it cannot be reached within
  // `limit`.
  static std::unique_ptr<XSelectionClipboard> Connect(std::chrono::milliseconds limit);
  ~XSelectionClipboard();

  XSelectionClipboard(const XSelectionClipboard&) = delete;
  XSelectionClipboard& operator=(const XSelectionClipboard&) = delete;

  // Withdraws the text of this process, when the clipboard still holds it.
  void clear();
  // Takes the clipboard with `text`. True only when a separate connection reads back exactly `text`
  // within `limit`.
  bool store(const std::string& text, std::chrono::milliseconds limit);

  struct State;

 private:
  explicit XSelectionClipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvane::desktop
