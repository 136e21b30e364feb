#pragma once
// Interface language and the lookup of every user-visible text. Nothing is cached: a new choice or a
// change of the system language shows at the next lookup.
#include <array>
#include <string>
#include <string_view>

#include "ui/language.h"

namespace korvane {

inline constexpr const char* kLanguageKey = "KorvaneLanguage";

// Every key the application looks up; their texts ship in the per-language string tables.
inline constexpr std::array<std::string_view, 27> kStringKeys = {
    "bt_start",    "ready",     "text_only", "bt_error",     "timeout",  "idle",     "open_error",
    "interrupted", "listening", "bt_lost",   "output_error", "starting", "input",    "driver",
    "open_sound",  "language",  "system",    "restart",      "quit",     "detected", "mic_off",
    "switch_to",   "restore",   "missing",   "later",        "switch",   "sound"};

// The stored choice when it is one of InterfaceLanguages, else "system".
std::string InterfaceChoice();
// Always one of InterfaceLanguages.
std::string InterfaceLanguage();
// The key's text in the interface language, or the key itself.
std::string Localized(const std::string& key);

// The "restore" text with the device name put in place of its one placeholder "%1". The text is never
// interpreted as a format: only the first "%1" is replaced, once, and a name holding "%1" or any other
// sequence is inserted as it stands.
std::string FormatRestore(const std::string& text, const std::string& deviceName);

}  // namespace korvane
