#pragma once
// Platform status codes: 0 is success, anything else is a failure the caller tests for.
#include <cstdint>

namespace korvane::platform {

using Status = std::int32_t;
inline constexpr Status kOk = 0;
inline constexpr Status kFailed = -1;

}  // namespace korvane::platform
