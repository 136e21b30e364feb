#pragma once
#include <chrono>
#include <cstdint>

namespace korvane {

inline constexpr std::chrono::milliseconds kPressInterval{80};

// Presses the function key n times (Fn, or the key or chord the keyboard was made for): the first press
// now, each further one on the main queue 80 ms after the previous was posted. Nothing cancels a run; it
// outlives the connection that asked for it.
void sendFn(std::int32_t n);

}  // namespace korvane
