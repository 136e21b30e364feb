#pragma once
// The function key: what a function request presses, one key or a chord, written in the kernel's key
// names joined by '+' ("KEY_FN", "KEY_LEFTMETA+KEY_SPACE", "KEY_F13"), as the "functionKey" default holds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {
class Defaults;
class Log;
}  // namespace korvane::platform

namespace korvane::input {

inline constexpr char kFunctionKeyDefault[] = "functionKey";
inline constexpr char kDefaultChord[] = "KEY_FN";

// The keys of a chord in the order they go down (they come up in the reverse order).
using Chord = std::vector<std::uint16_t>;

// The chord that `text` names: every part a KEY_ name that Linux input knows, no key twice, spaces
// around the parts allowed. None for anything else.
std::optional<Chord> ParseChord(std::string_view text);
// The chord's name, its keys' names joined by '+'.
std::string ChordName(const Chord& chord);
// The chord the defaults hold; KEY_FN when absent or invalid (an invalid one is logged).
Chord FunctionKey(platform::Defaults& defaults, platform::Log& log);

}  // namespace korvane::input
