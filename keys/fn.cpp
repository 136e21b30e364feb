#include "keys/fn.h"

#include "platform/services.h"

namespace korvane {

void sendFn(std::int32_t n) {
  auto& services = platform::services();
  {
    // A press is posted only as a complete pair: never a key-down without its key-up.
    auto down = services.keyboard->createFnEvent(true);
    auto up = services.keyboard->createFnEvent(false);
    if (down && up) services.keyboard->postPress(*down, *up);
  }
  if (n > 1) services.mainQueue->after(kPressInterval, [n] { sendFn(n - 1); });
}

}  // namespace korvane
