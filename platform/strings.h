#pragma once
// Per-language string tables shipped with the program, and the user's preferred languages.
#include <string>
#include <vector>

namespace korvane::platform {

class StringTables {
 public:
  virtual ~StringTables() = default;
  // The user's preferred language identifiers, most preferred first ("ja-JP", "zh-Hant-TW", "en").
  virtual std::vector<std::string> preferredLanguages() = 0;
  // Whether a table ships for the language code ("zh-Hans", "ja", "en").
  virtual bool hasTable(const std::string& language) = 0;
  // The key's text in that language's table; the key itself when the table has no entry.
  virtual std::string text(const std::string& language, const std::string& key) = 0;
  // The key's text in the program's own choice of table for the user's system languages; the key
  // itself when there is none.
  virtual std::string systemText(const std::string& key) = 0;
};

}  // namespace korvane::platform
