#pragma once
// A small floating prompt: titled, no close control, above ordinary windows, shown without taking focus.
#include <functional>
#include <memory>
#include <string>

namespace korvane::platform {

// Points in the content view, origin at the bottom-left corner, y growing upwards.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

class Panel {
 public:
  enum class LabelStyle { Headline, Wrapping };  // one line in a bold 16-point system font; wrapping body text

  virtual ~Panel() = default;
  virtual void addLabel(const std::string& text, const Frame& frame, LabelStyle style) = 0;
  // The action runs on the main thread when clicked; it may destroy the panel.
  virtual void addButton(const std::string& title, const Frame& frame, std::function<void()> action) = 0;
  // Centres the panel on the screen and shows it in front without activating the application.
  virtual void centerAndOrderFront() = 0;
  // Takes it off the screen. Destroying the panel does too.
  virtual void orderOut() = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // A new panel with a content area of width by height points, not yet on screen.
  virtual std::unique_ptr<Panel> createPanel(const std::string& title, double width, double height) = 0;
};

}  // namespace korvane::platform
