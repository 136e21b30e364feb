/*
 * Turns a stored setting and the user's preferred languages into a language code, and builds the
 * menu entries from the current choice.
 */
#include "ui/language.h"

#include <algorithm>

namespace korvane {

std::string ChoiceFrom(const std::optional<std::string>& stored) {
  if (stored && std::find(InterfaceLanguages.begin(), InterfaceLanguages.end(), *stored) != InterfaceLanguages.end())
    return *stored;
  return "system";
}

std::string LanguageFrom(std::string_view choice, const std::vector<std::string>& preferred) {
  // An explicit choice is returned unchecked, so callers pass a value that ChoiceFrom has already
  // validated.
  if (choice != "system") return std::string(choice);
  if (!preferred.empty()) {
    // Only the first preference counts: {"fr", "ja"} gives "en".
    const std::string& first = preferred.front();
    if (first.starts_with("zh")) return "zh-Hans";
    if (first.starts_with("ja")) return "ja";
  }
  return "en";
}

std::array<LanguageEntry, 4> LanguageEntries(std::string_view choice, const std::string& systemLabel) {
  // Labels pair with InterfaceChoices by index, so both must keep the same order.
  const std::array<std::string, 4> labels = {systemLabel, "简体中文", "日本語", "English"};
  std::array<LanguageEntry, 4> entries;
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i] = {labels[i], std::string(InterfaceChoices[i]), InterfaceChoices[i] == choice};
  return entries;
}

}  // namespace korvane
