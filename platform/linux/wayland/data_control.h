#pragma once
// The clipboard of a Wayland session through a data-control protocol (ext-data-control-v1, or wlroots'
// zwlr_data_control_manager_v1): the way a program without keyboard focus sets the selection that every
// client of the seat pastes. KWin and wlroots compositors (sway, Hyprland, labwc...) offer one; mutter
// does not (there the X selection of XWayland, which mutter bridges, takes its place).
#include <chrono>
#include <memory>
#include <string>

namespace korvane::wayland {

// Main thread only, after the QCoreApplication exists. It speaks over a connection of its own, apart from
// the toolkit's, and serves the text it set from the main loop until another client takes the selection.
class DataControlClipboard {
 public:
  // Connects to the compositor named by $WAYLAND_DISPLAY. Null when there is none, it cannot be reached
  // within `limit`, or it offers no data-control protocol or no seat.
  static std::unique_ptr<DataControlClipboard> Connect(std::chrono::milliseconds limit);
  ~DataControlClipboard();

  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  // Empties the selection (and withdraws a text set earlier).
  void clear();
  // Sets the selection to `text` as plain UTF-8 text. True only when the compositor's offer of the new
  // selection, read back within `limit`, holds exactly `text`.
  bool store(const std::string& text, std::chrono::milliseconds limit);
  // "ext_data_control_manager_v1" or "zwlr_data_control_manager_v1".
  const char* protocol() const;

  class Session;

 private:
  explicit DataControlClipboard(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace korvane::wayland
