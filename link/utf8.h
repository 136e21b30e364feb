#pragma once
#include <cstddef>
#include <cstdint>

namespace korvane::link {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
bool IsValidUtf8(const std::uint8_t* bytes, std::size_t length);

}  // namespace korvane::link
