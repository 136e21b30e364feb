#pragma once
#include "platform/pasteboard.h"

namespace korvane::desktop {

// The desktop clipboard (QClipboard::Clipboard, not the X11 primary selection). Main thread only, after
// the QApplication exists.
//
// X11 offers the clipboard only to clients of the same display, and a Wayland compositor only to the
// seat's clients, so "this computer only" needs nothing more here. On X11 the contents are served by this
// process: they vanish when it exits. Under Wayland a compositor may refuse a client without focus; the
// read-back then fails and setString reports false.
class QtPasteboard final : public platform::Pasteboard {
 public:
  void prepareForNewContents(bool currentHostOnly) override;
  bool setString(const std::string& text) override;
};

}  // namespace korvane::desktop
