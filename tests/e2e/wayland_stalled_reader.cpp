// wayland-stalled-reader: asks for the seat's selection as plain UTF-8 text through wlroots' data-control
// protocol, into a pipe as small as the system allows whose writing end blocks, and never reads it. Prints
// "asked" once the request has gone out, then waits to be killed. Exits 1 when the compositor offers no
// data-control or no selection. A client any local user could run against a clipboard owner.
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

struct State {
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  zwlr_data_control_offer_v1* selection = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* state = static_cast<State*>(data);
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && !state->seat) {
    state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwlr_data_control_manager_v1_interface.name) {
    state->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{.global = &onGlobal, .global_remove = &onGlobalRemove};

void onOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  static_cast<State*>(data)->selection = offer;
}
void onFinished(void*, zwlr_data_control_device_v1*) {}
void onPrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
constexpr zwlr_data_control_device_v1_listener kDeviceListener{
    .data_offer = &onOffer, .selection = &onSelection, .finished = &onFinished, .primary_selection = &onPrimary};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 1;
  State state;
  wl_registry_add_listener(wl_display_get_registry(display), &kRegistryListener, &state);
  wl_display_roundtrip(display);
  if (!state.seat || !state.manager) return 1;
  zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, &state);
  wl_display_roundtrip(display);
  if (!state.selection) return 1;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
  ::fcntl(ends[0], F_SETPIPE_SZ, 4096);
  zwlr_data_control_offer_v1_receive(state.selection, "text/plain;charset=utf-8", ends[1]);
  wl_display_flush(display);
  ::close(ends[1]);
  std::puts("asked");
  std::fflush(stdout);
  for (;;) ::pause();  // holds the reading end, unread
}
