#pragma once
#include <memory>

#include "platform/log.h"
#include "platform/pasteboard.h"

namespace korvane::wayland {
class DataControlClipboard;
}

namespace korvane::desktop {

class XSelectionClipboard;

// The clipboard as every program of the session sees it. Main thread only, after the QApplication exists.
//
// Where it goes, tried in this order at each store:
// - in a Wayland session, the compositor's data-control protocol where it offers one (KWin, wlroots
//   compositors): the one way a program without keyboard focus can set the Wayland selection;
// - the X clipboard of $DISPLAY: an X11 session's, or XWayland's in a Wayland session, which the compositor
//   bridges to its Wayland clients (mutter offers no data-control protocol).
// The toolkit's clipboard is not used: under Wayland it needs an input serial of a focused window, which a
// tray application never has, and it answers reads from its own copy, so a refused store looks stored.
// Every store is read back through the display server (a data-control offer, or a second X connection);
// only that counts as stored. Where nothing takes the text, setString reports false.
//
// X11 and Wayland keep a selection only while its owner runs: the text is served by this process and
// vanishes when it exits. Both offer it to the clients of this display or seat only, so "this computer
// only" needs nothing more.
class QtPasteboard final : public platform::Pasteboard {
 public:
  // `log` may be null; it must outlive the pasteboard. Logs once when the session offers no clipboard.
  explicit QtPasteboard(platform::Log* log = nullptr);
  ~QtPasteboard() override;

  void prepareForNewContents(bool currentHostOnly) override;
  bool setString(const std::string& text) override;

  // Which clipboards were found, for tests and diagnostics.
  bool hasDataControl() const { return dataControl_ != nullptr; }
  bool hasXSelection() const { return xSelection_ != nullptr; }

 private:
  std::unique_ptr<wayland::DataControlClipboard> dataControl_;
  std::unique_ptr<XSelectionClipboard> xSelection_;
};

}  // namespace korvane::desktop
