#pragma once
// The interface language as pure functions of what is stored and what the user prefers; ui/strings.h
// reads those from the platform and looks texts up.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The entries of the language menu, in order; "system" follows the user's preferred language.
inline constexpr std::array<std::string_view, 4> InterfaceChoices = {"system", "zh-Hans", "ja", "en"};
inline constexpr std::array<std::string_view, 3> InterfaceLanguages = {"zh-Hans", "ja", "en"};

// The stored value when it is exactly one of InterfaceLanguages, else "system".
std::string ChoiceFrom(const std::optional<std::string>& stored);

// One of InterfaceLanguages: the choice itself unless it is "system"; then the first preferred language
// decides: any Chinese gives "zh-Hans", Japanese "ja", anything else or nothing "en".
std::string LanguageFrom(std::string_view choice, const std::vector<std::string>& preferred);

// An entry of the language menu.
struct LanguageEntry {
  std::string label;
  std::string code;
  bool checked = false;
};

// The entries in the order of InterfaceChoices, the current choice checked. The languages are named in
// their own language, the same in every interface language; only "system" takes the given label.
std::array<LanguageEntry, 4> LanguageEntries(std::string_view choice, const std::string& systemLabel);

}  // namespace korvane
