/*
 * Connects the pure language functions to the platform's defaults and string tables. Each
 * Localized call works out the language again from the stored choice.
 */
#include "ui/strings.h"

#include "platform/services.h"

namespace korvane {

std::string InterfaceChoice() { return ChoiceFrom(platform::services().defaults->stringForKey(kLanguageKey)); }

std::string InterfaceLanguage() {
  return LanguageFrom(InterfaceChoice(), platform::services().strings->preferredLanguages());
}

std::string Localized(const std::string& key) {
  auto& tables = *platform::services().strings;
  const std::string language = InterfaceLanguage();
  if (tables.hasTable(language)) return tables.text(language, key);
  // Without a table for the chosen language, the platform's own lookup supplies the text.
  return tables.systemText(key);
}

std::string FormatRestore(const std::string& text, const std::string& deviceName) {
  const auto at = text.find("%1");
  if (at == std::string::npos) return text;
  std::string result;
  result.reserve(text.size() + deviceName.size());
  // For "Use %1 now", at is 4 and the tail resumes at 6.
  result.append(text, 0, at).append(deviceName).append(text, at + 2);
  return result;
}

}  // namespace korvane
