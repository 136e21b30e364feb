/*
 * Runs a private Wayland client connection with a time limit on its blocking waits. Open()
 * connects and does one roundtrip, during which onGlobal() records the globals and binds the seat.
 * Both roundtrip() and the main-loop notifier go through step(), which does the reading and
 * dispatching, so listeners run inside whichever call is stepping.
 */
#include "platform/linux/wayland/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace korvane::wayland {

// Rounds up, so 0.2 ms left gives 1 and a loop does not spin on zero timeouts. Longer waits are
// cut to a minute, after which roundtrip() polls again.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

std::unique_ptr<Connection> Connection::Open(Clock::time_point deadline) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  auto connection = std::unique_ptr<Connection>(new Connection(display));
  connection->registry_ = wl_display_get_registry(display);
  wl_registry_add_listener(connection->registry_, &kRegistryListener, connection.get());
  if (!connection->roundtrip(deadline) || !connection->seat_) return nullptr;
  return connection;
}

Connection::~Connection() {
  // The notifier watches the display's descriptor, so it goes before the disconnect that closes
  // it; the proxies also need the display alive.
  notifier_.reset();
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

Connection::Global Connection::global(const wl_interface& interface) const {
  const auto found = globals_.find(interface.name);
  return found == globals_.end() ? Global{} : found->second;
}

void* Connection::bind(const wl_interface& interface, std::uint32_t most) const {
  const Global offered = global(interface);
  if (offered.name == 0) return nullptr;
  // Offered 6, `most` 4 and a library that knows 5 give version 4.
  const std::uint32_t version = std::min({offered.version, most, static_cast<std::uint32_t>(interface.version)});
  return wl_registry_bind(registry_, offered.name, &interface, version);
}

bool Connection::step(int timeoutMs, int extra, bool* extraReady) {
  if (extraReady) *extraReady = false;
  // Reading may be announced only while the queue is empty, so leftovers are dispatched first.
  // Once this succeeds, each path must read or cancel.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
  }
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display_);
    return false;
  }
  pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {extra, POLLIN, 0}};
  const int n = ::poll(fds, extra >= 0 ? 2 : 1, timeoutMs);
  // Any revents count, hangup included, so that the read reports a broken connection. A timeout,
  // an interrupted poll or input on `extra` alone cancels instead.
  if (n > 0 && fds[0].revents != 0) {
    if (wl_display_read_events(display_) < 0) return false;
  } else {
    wl_display_cancel_read(display_);
  }
  if (extraReady) *extraReady = extra >= 0 && n > 0 && fds[1].revents != 0;
  return wl_display_dispatch_pending(display_) >= 0;
}

bool Connection::roundtrip(Clock::time_point deadline) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &kCallbackListener, &done);
  bool ok = true;
  while (!done && ok && Clock::now() < deadline) ok = step(msLeft(deadline));
  // The listener writes to `done` on this stack frame, so the callback must not outlive it.
  wl_callback_destroy(callback);
  return done;
}

void Connection::serveFromMainLoop() {
  notifier_ = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
    // A broken connection would signal forever.
    if (!step(0)) notifier_->setEnabled(false);
  });
}

void Connection::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && !self->seat_) {
    // The first seat: a desktop session has one.
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  }
  // Keeps the first entry when an interface is announced again.
  self->globals_.try_emplace(std::string(which), Global{name, version});
}

}  // namespace korvane::wayland
