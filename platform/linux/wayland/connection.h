#pragma once
// A connection of Korvane's own to the Wayland compositor, apart from the toolkit's: the clipboard and the
// prompt each speak over one, so that neither depends on what Qt's connection has bound or on its focus.
#include <wayland-client.h>

#include <QSocketNotifier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace korvane::wayland {

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, for poll(): 0 once it has passed.
int msLeft(Clock::time_point deadline);

// Main thread only.
class Connection {
 public:
  struct Global {
    std::uint32_t name = 0;  // 0: not offered
    std::uint32_t version = 0;
  };

  // Connects to the compositor named by $WAYLAND_DISPLAY and learns its globals. Null when there is none,
  // it does not answer before `deadline`, or it offers no seat.
  static std::unique_ptr<Connection> Open(Clock::time_point deadline);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_registry* registry() const { return registry_; }
  wl_seat* seat() const { return seat_; }  // the first seat, version 1
  // The global that the compositor offers under `interface`, the first one where it offers several.
  Global global(const wl_interface& interface) const;
  // Binds that global at the highest version both sides know, at most `most`; null when it is not offered.
  void* bind(const wl_interface& interface, std::uint32_t most) const;
  bool failed() const { return wl_display_get_error(display_) != 0; }

  // Sends what is queued. A full socket is left to the next step.
  void flush() { wl_display_flush(display_); }

  // Dispatches what has arrived, waiting up to `timeoutMs` for more; also watches `extra` (when >= 0) for
  // input and says in `extraReady` whether it has some. False once the connection has failed.
  bool step(int timeoutMs, int extra = -1, bool* extraReady = nullptr);

  // Waits until the compositor has handled every request sent so far and its events have been dispatched.
  bool roundtrip(Clock::time_point deadline);

  // From now on, whatever the compositor sends is dispatched from the main loop.
  void serveFromMainLoop();

 private:
  explicit Connection(wl_display* display) : display_(display) {}

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static void onDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

  static constexpr wl_registry_listener kRegistryListener{&onGlobal, &onGlobalRemove};
  static constexpr wl_callback_listener kCallbackListener{&onDone};

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::unordered_map<std::string, Global> globals_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace korvane::wayland
