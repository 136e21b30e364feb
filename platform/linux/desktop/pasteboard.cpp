#include "platform/linux/desktop/pasteboard.h"

#include <chrono>

#include "platform/linux/desktop/x_selection.h"
#include "platform/linux/wayland/data_control.h"

namespace korvane::desktop {

namespace {

// Connecting and a store with its read-back take milliseconds; the bounds only keep a stalled display
// server from holding the main loop.
constexpr std::chrono::milliseconds kConnectLimit{2000};
constexpr std::chrono::milliseconds kStoreLimit{2000};

}  // namespace

QtPasteboard::QtPasteboard(platform::Log* log)
    : dataControl_(wayland::DataControlClipboard::Connect(kConnectLimit)),
      xSelection_(XSelectionClipboard::Connect(kConnectLimit)) {
  if (!dataControl_ && !xSelection_ && log) {
    log->line(
        "Korvane: no clipboard that other programs can read (no X display, and no Wayland compositor that "
        "offers a data-control protocol); texts from the phone will be refused");
  }
}

QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::prepareForNewContents(bool /*currentHostOnly: see the class comment*/) {
  if (dataControl_) dataControl_->clear();
  if (xSelection_) xSelection_->clear();
}

bool QtPasteboard::setString(const std::string& text) {
  if (dataControl_ && dataControl_->store(text, kStoreLimit)) return true;
  return xSelection_ && xSelection_->store(text, kStoreLimit);
}

}  // namespace korvane::desktop
