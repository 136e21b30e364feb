// Language resolution on its own: what is stored and what the user prefers in, the language out.
#include "ui/language.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Each row's stored value goes through ChoiceFrom, and the choice that comes out, not the expected
// one, is what LanguageFrom receives with the preferences. A wrong choice can therefore fail both
// checks of its row.
TEST(LanguageFrom, ChoiceAndPreferredLanguages) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> preferred;
    std::string choice, language;
  };
  // A stored value counts only when it equals a choice exactly: EN and ja-JP both fall back to
  // system. The preferences matter only under system, and then just the first, by its beginning:
  // ja-JP gives ja, zh-Hant-TW gives zh-Hans, and fr-FR gives en even with ja-JP behind it.
  const Row rows[] = {
      {"NothingStoredJapanese", std::nullopt, {"ja-JP", "en"}, "system", "ja"},
      {"StoredWinsOverTheSystem", "zh-Hans", {"en-US"}, "zh-Hans", "zh-Hans"},
      {"StoredJapanese", "ja", {"zh-CN"}, "ja", "ja"},
      {"StoredEnglish", "en", {"ja"}, "en", "en"},
      {"StoredSystem", "system", {"ja"}, "system", "ja"},
      {"StoredIsCaseSensitive", "EN", {"zh-CN"}, "system", "zh-Hans"},
      {"StoredRegionIsNotALanguage", "ja-JP", {"en"}, "system", "en"},
      {"StoredEmpty", "", {"ja"}, "system", "ja"},
      {"TraditionalChinese", std::nullopt, {"zh-Hant-TW"}, "system", "zh-Hans"},
      {"OnlyTheFirstPreferenceCounts", std::nullopt, {"fr-FR", "ja-JP"}, "system", "en"},
      {"NoPreferences", std::nullopt, {}, "system", "en"},
      {"PrefixIsCaseSensitive", std::nullopt, {"JA"}, "system", "en"},
      {"EmptyIdentifier", std::nullopt, {""}, "system", "en"},
  };
  for (const auto& row : rows) {
    const std::string choice = ChoiceFrom(row.stored);
    EXPECT_EQ(choice, row.choice) << row.name;
    EXPECT_EQ(LanguageFrom(choice, row.preferred), row.language) << row.name;
  }
}

TEST(LanguageEntries, OneCheckedEntryInMenuOrder) {
  for (const auto choice : InterfaceChoices) {
    const auto entries = LanguageEntries(choice, "System");
    std::vector<std::string> labels, codes;
    int checked = 0;
    for (const auto& e : entries) {
      labels.push_back(e.label);
      codes.push_back(e.code);
      if (e.checked) {
        ++checked;
        // The count below would accept a mark on the wrong entry, and this check alone would
        // accept no mark.
        EXPECT_EQ(e.code, choice);
      }
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"System", "简体中文", "日本語", "English"}));
    EXPECT_EQ(codes, (std::vector<std::string>{"system", "zh-Hans", "ja", "en"}));
    EXPECT_EQ(checked, 1) << choice;
  }
}

}  // namespace
}  // namespace korvane
