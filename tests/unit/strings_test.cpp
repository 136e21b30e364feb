/*
 * Checks how the interface language is chosen and how texts are looked up in it. The resolution
 * and lookup tests each make their own FakeServices and set the stored choice and preferred
 * languages there; the functions under test take no such argument and find both through the fake.
 * The key list is checked without any fake.
 */
#include <gtest/gtest.h>

#include "tests/support/fakes.h"
#include "ui/strings.h"

namespace korvane::fakes {
namespace {

TEST(InterfaceLanguage, Resolution) {
  struct Row {
    std::string name;
    std::optional<FakeDefaults::Value> stored;
    std::vector<std::string> preferred;
    std::string choice, language;
  };
  // A stored value counts only on an exact match: "EN" is not "en", so the choice is "system" and
  // zh-CN decides, giving "zh-Hans". Only the first preferred language is looked at: fr-FR before
  // ja-JP gives "en", not "ja".
  const Row rows[] = {
      {"NoChoiceJapaneseSystem", std::nullopt, {"ja-JP", "en"}, "system", "ja"},
      {"StoredChineseOnEnglishSystem", std::string("zh-Hans"), {"en-US"}, "zh-Hans", "zh-Hans"},
      {"StoredSystem", std::string("system"), {"ja"}, "system", "ja"},
      {"StoredUpperCaseEN", std::string("EN"), {"zh-CN"}, "system", "zh-Hans"},
      {"StoredFrench", std::string("fr"), {"en"}, "system", "en"},
      {"StoredNonText", FakeDefaults::NonText{}, {"ja"}, "system", "ja"},
      {"StoredNumber", std::int64_t{3}, {"en"}, "system", "en"},
      {"TraditionalChineseTaiwan", std::nullopt, {"zh-Hant-TW"}, "system", "zh-Hans"},
      {"ChineseHongKong", std::nullopt, {"zh-HK"}, "system", "zh-Hans"},
      {"FrenchThenJapanese", std::nullopt, {"fr-FR", "ja-JP"}, "system", "en"},
      {"EmptyList", std::nullopt, {}, "system", "en"},
      {"CaseSensitivePrefix", std::nullopt, {"JA"}, "system", "en"},
  };
  for (const auto& row : rows) {
    FakeServices fake;
    if (row.stored) fake.defaults.values["KorvaneLanguage"] = *row.stored;
    fake.strings.preferred = row.preferred;
    EXPECT_EQ(InterfaceChoice(), row.choice) << row.name;
    EXPECT_EQ(InterfaceLanguage(), row.language) << row.name;
    if (row.stored) {
      EXPECT_EQ(fake.defaults.values["KorvaneLanguage"], *row.stored) << "stored value left as it was";
    }
  }
}

TEST(Localized, FollowsChoiceAndSystemAtEveryLookup) {
  FakeServices fake;
  fake.strings.preferred = {"ja-JP"};
  EXPECT_EQ(Localized("ready"), "ja:ready");
  fake.strings.preferred = {"zh-Hans-CN"};
  EXPECT_EQ(Localized("ready"), "zh-Hans:ready");
  fake.defaults.setString("en", "KorvaneLanguage");
  EXPECT_EQ(Localized("ready"), "en:ready");
}

TEST(Localized, FallsBackToTheKeyAndToTheSystemLocalization) {
  FakeServices fake;
  EXPECT_EQ(Localized("no_such_key"), "no_such_key");
  // Without a "ja" table the stored choice leads to the system table; "idle" is in neither, so the
  // key itself comes back.
  fake.strings.tables.erase("ja");
  fake.strings.systemTable["ready"] = "system:ready";
  fake.defaults.setString("ja", "KorvaneLanguage");
  EXPECT_EQ(Localized("ready"), "system:ready");
  EXPECT_EQ(Localized("idle"), "idle");
}

TEST(StringKeys, TwentySevenDistinctKeys) {
  // The set merges duplicates, so its size counts distinct keys.
  std::set<std::string_view> keys(kStringKeys.begin(), kStringKeys.end());
  EXPECT_EQ(keys.size(), 27u);
}

}  // namespace
}  // namespace korvane::fakes
