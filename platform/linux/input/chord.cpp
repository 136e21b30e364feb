/*
 * Converts between chord text and Linux key codes, using libevdev's name table in both directions.
 * The function key is read from the defaults through the same parser, and falls back to KEY_FN, so
 * callers always get at least one key.
 */
#include "platform/linux/input/chord.h"

#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <algorithm>

#include "platform/defaults.h"
#include "platform/log.h"

namespace korvane::input {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  // A blank part becomes empty and then fails the KEY_ test, so "KEY_A+" is rejected as a whole.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::optional<Chord> ParseChord(std::string_view text) {
  Chord chord;
  for (;;) {
    const auto plus = text.find('+');
    const std::string_view part = trimmed(text.substr(0, plus));
    // Buttons and the other event types are not keys a keyboard presses.
    if (!part.starts_with("KEY_")) return std::nullopt;
    // The _n variant takes a length, since part is a slice of text with no terminating NUL. An
    // unknown name gives -1, which the range check below refuses.
    const int code = libevdev_event_code_from_name_n(EV_KEY, part.data(), part.size());
    if (code <= KEY_RESERVED || code >= KEY_MAX) return std::nullopt;
    const auto key = static_cast<std::uint16_t>(code);
    if (std::find(chord.begin(), chord.end(), key) != chord.end()) return std::nullopt;
    chord.push_back(key);
    if (plus == std::string_view::npos) return chord;
    text.remove_prefix(plus + 1);
  }
}

std::string ChordName(const Chord& chord) {
  std::string name;
  for (const std::uint16_t key : chord) {
    if (!name.empty()) name += '+';
    const char* keyName = libevdev_event_code_get_name(EV_KEY, key);
    // A code without a name is written as its number, which ParseChord would not read back.
    name += keyName ? keyName : std::to_string(key);
  }
  return name;
}

Chord FunctionKey(platform::Defaults& defaults, platform::Log& log) {
  const auto stored = defaults.stringForKey(kFunctionKeyDefault);
  if (!stored) return {KEY_FN};
  if (auto chord = ParseChord(*stored)) return *chord;
  log.line("Korvane functionKey \"" + *stored + "\" is not a key or chord of Linux input names; pressing " +
           kDefaultChord);
  return {KEY_FN};
}

}  // namespace korvane::input
