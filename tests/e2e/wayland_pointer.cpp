// wayland-pointer X Y WIDTH HEIGHT [TO_X TO_Y]: moves a pointer of the seat to X, Y of a WIDTH by HEIGHT
// output layout and clicks its left button there, as a mouse would, through wlroots' virtual-pointer
// protocol; with TO_X, TO_Y it presses at X, Y and releases there instead. The tests click the prompt with
// it in a Wayland session without X, where xdotool has nothing to reach. Exits 0 once the compositor has
// taken every event, 1 when it offers no virtual pointer.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && !globals->seat) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name) {
    globals->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{.global = &onGlobal, .global_remove = &onGlobalRemove};

std::uint32_t now() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: wayland-pointer X Y WIDTH HEIGHT [TO_X TO_Y]\n");
    return 2;
  }
  const auto number = [&](int i) { return static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)); };
  const std::uint32_t x = number(1), y = number(2), width = number(3), height = number(4);
  const std::uint32_t toX = argc == 7 ? number(5) : x, toY = argc == 7 ? number(6) : y;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "wayland-pointer: no compositor\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  wl_display_roundtrip(display);
  if (!globals.manager || !globals.seat) {
    std::fprintf(stderr, "wayland-pointer: the compositor offers no virtual pointer\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.manager, globals.seat);
  wl_display_roundtrip(display);
  // The seat gains a pointer with this device; its clients bind theirs when they hear of it. Give them that
  // moment, then arrive at the spot in two moves, the last of which finds every client's pointer bound.
  const auto pause = [&](int ms) {
    wl_display_roundtrip(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  // One event of the device, then the time a person's hand would take.
  const auto move = [&](std::uint32_t toX, std::uint32_t toY, int ms) {
    zwlr_virtual_pointer_v1_motion_absolute(pointer, now(), toX, toY, width, height);
    zwlr_virtual_pointer_v1_frame(pointer);
    pause(ms);
  };
  const auto button = [&](wl_pointer_button_state state, int ms) {
    zwlr_virtual_pointer_v1_button(pointer, now(), BTN_LEFT, state);
    zwlr_virtual_pointer_v1_frame(pointer);
    pause(ms);
  };
  pause(300);
  move(x > 0 ? x - 1 : x + 1, y, 100);
  move(x, y, 100);
  button(WL_POINTER_BUTTON_STATE_PRESSED, 50);
  if (toX != x || toY != y) move(toX, toY, 50);
  button(WL_POINTER_BUTTON_STATE_RELEASED, 100);
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwlr_virtual_pointer_manager_v1_destroy(globals.manager);
  wl_seat_destroy(globals.seat);
  wl_registry_destroy(registry);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
