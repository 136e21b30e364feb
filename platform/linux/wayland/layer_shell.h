#pragma once
// Surfaces on wlroots' layer-shell (zwlr_layer_shell_v1, offered by sway and other wlroots compositors and
// by KWin): the one way a Wayland client without X can put a small prompt centred on the screen, above every
// window, without ever taking the keyboard focus. xdg-shell lets a client do none of that, and Qt 6.4 has
// no public API for a layer surface, so the prompt's widget is drawn into an image and shown here, on a
// connection of Korvane's own, with a shared-memory buffer; the pointer's moves and left-button clicks over
// it come back in the image's pixels.
#include <QImage>
#include <QPoint>
#include <chrono>
#include <functional>
#include <memory>

namespace korvane::wayland {

class LayerSurface;

// Main thread only, after the QCoreApplication exists.
class LayerShell {
 public:
  // What the pointer does over a surface, in the surface's pixels from its top-left corner.
  struct Pointer {
    std::function<void(QPoint)> moved;  // entered or moved
    std::function<void()> left;
    std::function<void(QPoint, bool pressed)> button;  // the left (primary) button
  };

  // Connects to the compositor named by $WAYLAND_DISPLAY. Null when there is none, it cannot be reached
  // within `limit`, or it offers no layer-shell, shared memory or seat.
  static std::unique_ptr<LayerShell> Connect(std::chrono::milliseconds limit);
  ~LayerShell();

  LayerShell(const LayerShell&) = delete;
  LayerShell& operator=(const LayerShell&) = delete;

  // A surface of the image's size (in logical pixels: an image with a device pixel ratio of 2 fills a
  // surface of half its pixels on an output scaled by 2) on the overlay layer, centred on the output the compositor
  // chooses, that never takes the keyboard focus. It is on screen once the compositor has answered, and off it when
  // destroyed. The pointer callbacks run from the main loop and may destroy the surface only after they
  // return (post the work).
  std::unique_ptr<LayerSurface> show(const QImage& image, Pointer pointer);

  class State;

 private:
  explicit LayerShell(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class LayerSurface {
 public:
  ~LayerSurface();
  LayerSurface(const LayerSurface&) = delete;
  LayerSurface& operator=(const LayerSurface&) = delete;

  // Shows `image` (of the same size) in place of the last one.
  void update(const QImage& image);

  class Impl;

 private:
  friend class LayerShell;
  explicit LayerSurface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::wayland
