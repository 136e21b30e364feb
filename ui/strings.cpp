#include "ui/strings.h"

#include <algorithm>

#include "platform/services.h"

namespace korvane {

std::string InterfaceChoice() {
  const auto stored = platform::services().defaults->stringForKey(kLanguageKey);
  if (stored && std::find(InterfaceLanguages.begin(), InterfaceLanguages.end(), *stored) != InterfaceLanguages.end())
    return *stored;
  return "system";
}

std::string InterfaceLanguage() {
  std::string choice = InterfaceChoice();
  if (choice != "system") return choice;
  const auto preferred = platform::services().strings->preferredLanguages();
  if (!preferred.empty()) {
    const std::string& first = preferred.front();
    if (first.starts_with("zh")) return "zh-Hans";
    if (first.starts_with("ja")) return "ja";
  }
  return "en";
}

std::string Localized(const std::string& key) {
  auto& tables = *platform::services().strings;
  const std::string language = InterfaceLanguage();
  if (tables.hasTable(language)) return tables.text(language, key);
  return tables.systemText(key);
}

std::string FormatRestore(const std::string& text, const std::string& deviceName) {
  const auto at = text.find("%1");
  if (at == std::string::npos) return text;
  std::string result;
  result.reserve(text.size() + deviceName.size());
  result.append(text, 0, at).append(deviceName).append(text, at + 2);
  return result;
}

}  // namespace korvane
