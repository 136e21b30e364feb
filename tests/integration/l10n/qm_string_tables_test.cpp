// The compiled string tables of the build tree, read through QmStringTables, and the reading of the
// locale environment.
#include "platform/linux/l10n/qm_string_tables.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/strings.h"

namespace korvane::l10n {
namespace {

// Follows the same texts through three stages: the .ts sources, the compiled tables that
// QmStringTables reads, and the set-up pages filled in from them. The tables and pages are build
// outputs, so they must exist before the tests run. Other tests point QmStringTables at a
// temporary directory, where files appear, change and vanish, or set the locale variables through
// LocaleEnvironment to see which language is chosen.
const std::string kBuiltTables = KORVANE_TRANSLATIONS_BUILD_DIR;

// Counts occurrences that do not overlap, as the search goes on behind each match. `what` must not
// be empty: an empty match would never move `at` forward.
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(StringTables, EveryLanguageHasEveryKey) {
  QmStringTables tables(kBuiltTables);
  for (std::string_view language : InterfaceLanguages) {
    const std::string code(language);
    ASSERT_TRUE(tables.hasTable(code)) << code << " in " << kBuiltTables;
    for (std::string_view k : kStringKeys) {
      const std::string key(k);
      const std::string text = tables.text(code, key);
      EXPECT_FALSE(text.empty()) << code << " " << key;
      // A lookup that fails returns the key itself, so a missing text shows as equal to its key
      // and not as empty.
      EXPECT_NE(text, key) << code << ": no text for " << key;
      if (key == "restore") {
        // Both counts being 1 means the only percent sign is the one in %1: "%1 %2" would give 1
        // and then 2.
        EXPECT_EQ(count(text, "%1"), 1u) << code << ": " << text;
        EXPECT_EQ(count(text, "%"), 1u) << code << ": " << text;
      } else {
        EXPECT_EQ(text.find('%'), std::string::npos) << code << " " << key << ": " << text;
      }
      // Qt menus take '&' as a mnemonic marker.
      EXPECT_EQ(text.find('&'), std::string::npos) << code << " " << key << ": " << text;
      // A text equal to the English one is taken as untranslated, so no key may have the same
      // wording in two languages here if one is English.
      if (code != "en") {
        EXPECT_NE(text, tables.text("en", key)) << code << " " << key << " is the English text";
      }
    }
  }
}

// Texts as native readers of each language put them.
TEST(StringTables, NativeReadersTexts) {
  QmStringTables tables(kBuiltTables);
  struct Case {
    const char* language;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"ja", "ready", "スマートフォンからの接続を待機しています"},
      {"ja", "text_only", "テキストと Fn キーのみ使用できます（「BlackHole 2ch」が見つかりません）"},
      {"ja", "switch_to", "「BlackHole 2ch」（スマートフォンのマイク）を既定の入力デバイスにしますか？"},
      {"ja", "restore", "マイク音声の受信が終了しました。入力デバイスを「%1」に戻しますか？"},
      {"zh-Hans", "bt_error", "蓝牙服务启动失败"},
      {"zh-Hans", "interrupted", "音频流已中断"},
      {"zh-Hans", "restore", "手机麦克风音频传输已结束。要将输入设备切换回“%1”吗？"},
      {"zh-Hans", "text_only", "仅支持文本和 Fn 键（未找到“BlackHole 2ch”）"},
      // The menu item registers Korvane's own service again; bluetoothd is not restarted.
      {"en", "restart", "Re-register Bluetooth Service"},
      {"ja", "restart", "Bluetooth サービスを再登録"},
      {"zh-Hans", "restart", "重新注册蓝牙服务"},
  };
  // The comparison is exact, down to the quotation marks: 「」 in Japanese and “” in Chinese.
  // Rewording one of these texts in its .ts file means changing it here too.
  for (const Case& c : cases) EXPECT_EQ(tables.text(c.language, c.key), c.text) << c.language << " " << c.key;
}

TEST(StringTables, MissingTablesAndKeysFallBackToTheKey) {
  QmStringTables tables(kBuiltTables);
  // Codes must match exactly: "EN" is not "en", and "zh-Hant" does not borrow the zh-Hans table,
  // although systemText does so for a zh_TW locale. The code with a path in it names a place where
  // a table could be, and must still give none.
  for (const char* language : {"fr", "zh-Hant", "", "../translations/korvane_en", "EN"}) {
    EXPECT_FALSE(tables.hasTable(language)) << language;
    EXPECT_EQ(tables.text(language, "ready"), "ready") << language;
  }
  EXPECT_EQ(tables.text("en", "no_such_key"), "no_such_key");
  EXPECT_EQ(tables.text("ja", ""), "");

  // A directory that does not exist behaves like one without tables: the lookup gives the key and
  // does not fail.
  QmStringTables nowhere("/nonexistent/korvane/translations");
  EXPECT_FALSE(nowhere.hasTable("en"));
  EXPECT_EQ(nowhere.text("en", "quit"), "quit");
}

TEST(StringTables, FileNamesFollowTheLanguageCode) {
  // The hyphen of a code becomes an underscore in the file name. A code already written with an
  // underscore is refused, as is one with path characters, and the refusal is an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"zh-Hans", "korvane_zh_Hans.qm"},
      {"ja", "korvane_ja.qm"},
      {"en", "korvane_en.qm"},
      {"", ""},
      {"../en", ""},
      {"en/x", ""},
      {"zh_Hans", ""},
  };
  for (const auto& [code, file] : cases) EXPECT_EQ(TableFileName(code), file) << code;
}

// Gives each test its own empty directory for tables, so files can be swapped or removed without
// touching the build tree.
class TableDirectory : public testing::Test {
 protected:
  // Installs the built table of one language under any file name. Putting Japanese under the
  // English name makes a change of content visible in the text that is returned.
  void put(const std::string& fromLanguage, const std::string& asFile) {
    const std::string target = dir_.filePath(QString::fromStdString(asFile)).toStdString();
    std::filesystem::copy_file(kBuiltTables + "/" + TableFileName(fromLanguage), target,
                               std::filesystem::copy_options::overwrite_existing);
    // A different modification time, as a new installation gives it, even within one clock tick.
    std::filesystem::last_write_time(target, std::filesystem::last_write_time(target) + std::chrono::seconds(++tick_));
  }
  std::string path() const { return dir_.path().toStdString(); }

  QTemporaryDir dir_;
  // Raised before each use, so the first file is moved 1 second ahead and the next 2. With one
  // fixed offset, two copies made in the same clock tick would have equal times.
  int tick_ = 0;
};

TEST_F(TableDirectory, ChangedTableFilesAreReadAgain) {
  QmStringTables built(kBuiltTables);
  QmStringTables tables(path());
  // Asked while the directory is still empty, so a remembered "no table" would fail the check
  // after the file is put there.
  EXPECT_FALSE(tables.hasTable("en"));
  put("en", "korvane_en.qm");
  ASSERT_TRUE(tables.hasTable("en"));
  EXPECT_EQ(tables.text("en", "later"), built.text("en", "later"));

  // The path and the language code stay the same and only the file differs, so the Japanese text
  // can come only from reading it again.
  put("ja", "korvane_en.qm");
  EXPECT_EQ(tables.text("en", "later"), built.text("ja", "later"));

  // A table already loaded must not outlive its file: after the removal the lookup is back to
  // returning the key.
  std::filesystem::remove(path() + "/korvane_en.qm");
  EXPECT_FALSE(tables.hasTable("en"));
  EXPECT_EQ(tables.text("en", "later"), "later");
}

TEST_F(TableDirectory, AFileThatIsNotATableIsNone) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the tables look for it.
  std::ofstream(path() + "/korvane_ja.qm") << "not a translation file";
  QmStringTables tables(path());
  EXPECT_FALSE(tables.hasTable("ja"));
  EXPECT_EQ(tables.text("ja", "quit"), "quit");
}

// Sets the four locale variables for the life of the object.
class LocaleEnvironment {
 public:
  // A null pointer unsets the variable, while "" leaves it set but empty.
  LocaleEnvironment(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
    set("LANGUAGE", language);
    set("LC_ALL", lcAll);
    set("LC_MESSAGES", lcMessages);
    set("LANG", lang);
  }
  ~LocaleEnvironment() {
    // A variable that was unset before is removed again, not left as an empty one. This also runs
    // when a failed assertion leaves the test early.
    for (const auto& [name, value] : saved_) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not stay valid after setenv.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LocaleEnvironment, GivesLanguageIdentifiersMostPreferredFirst) {
  using List = std::vector<std::string>;
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    List expected;
  };
  // Languages from LANGUAGE come first, then that of the locale, unless it is already listed:
  // "ja_JP:ja:en_US" with en_US.UTF-8 gives en-US once, at the end. The encoding and the @ part
  // are cut off, so "zh_CN.UTF-8@x" becomes zh-CN. Empty entries and C are dropped from a list,
  // and a name with a blank in it gives nothing.
  const Case cases[] = {
      {"ja:en", "", "", "", {"ja", "en"}},
      {"", "zh_TW.UTF-8", "", "", {"zh-TW"}},
      {"", "", "", "fr_FR.UTF-8", {"fr-FR"}},
      {"", "", "", "C", {}},
      {"", "", "", "", {}},
      // The C library ignores LANGUAGE in the plain C locale only; C.UTF-8 is a locale of its own.
      {"ja:en", "C", "", "", {}},
      {"ja:en", "", "", "POSIX", {}},
      {"ja:en", "", "C", "en_US.UTF-8", {}},
      {"ja:en", "", "", "C.UTF-8", {"ja", "en"}},
      {"zh_CN:en", "C.utf8", "", "", {"zh-CN", "en"}},
      {"ja", "", "", "POSIX.UTF-8", {"ja"}},
      {"ja", "", "C.UTF-8", "C", {"ja"}},
      {"ja", "", "", "en_US.UTF-8", {"ja", "en-US"}},
      {"ja_JP:ja:en_US", "", "", "en_US.UTF-8", {"ja-JP", "ja", "en-US"}},
      // LC_ALL wins over LC_MESSAGES, which wins over LANG.
      {"", "ja_JP.UTF-8", "fr_FR", "de_DE", {"ja-JP"}},
      {"", "", "zh_CN.UTF-8@x", "de_DE", {"zh-CN"}},
      {"", "", "", "en_US", {"en-US"}},
      {"", "", "", "de_DE@euro", {"de-DE"}},
      {"::ja::C:", "", "", "", {"ja"}},
      {"en:en_US", "", "", "en_US.UTF-8", {"en", "en-US"}},
      {"", "", "", "ja JP", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreferredLanguagesFromEnvironment(c.language, c.lcAll, c.lcMessages, c.lang), c.expected)
        << "LANGUAGE=" << c.language << " LC_ALL=" << c.lcAll << " LC_MESSAGES=" << c.lcMessages << " LANG=" << c.lang;
  }
  // The process environment is read the same way, unset variables as empty ones.
  LocaleEnvironment env("fr:ja_JP", nullptr, nullptr, "en_US.UTF-8");
  // LC_ALL and LC_MESSAGES are unset, so LANG names the locale and its en-US follows the two from
  // LANGUAGE. `env` has to be alive while this runs.
  EXPECT_EQ(QmStringTables(kBuiltTables).preferredLanguages(), (List{"fr", "ja-JP", "en-US"}));
}

TEST(LocaleEnvironment, SystemTextComesFromTheFirstLanguageWithATable) {
  // Made once, before the environments below, so systemText must read the variables at the call
  // for the cases to differ.
  QmStringTables tables(kBuiltTables);
  struct Case {
    const char* language;
    const char* lang;
    std::optional<std::string> table;  // none: the key itself
  };
  // For "fr:ja:en" there is no French table, so Japanese is next and wins over English. A zh_TW
  // locale is served by the zh-Hans table. With LANG=C the C library's rule drops LANGUAGE, so
  // even "ja" ends at the key.
  const Case cases[] = {
      {nullptr, "ja_JP.UTF-8", "ja"},   {"fr:ja:en", "fr_FR.UTF-8", "ja"},      {nullptr, "zh_TW.UTF-8", "zh-Hans"},
      {"ja", "C.UTF-8", "ja"},          {"zh_CN:en", "C.UTF-8", "zh-Hans"},     {"ja", "C", std::nullopt},
      {nullptr, "en_GB.UTF-8", "en"},   {nullptr, "fr_FR.UTF-8", std::nullopt}, {nullptr, "C", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case starts from the variables the process had, not
    // from those of the case before.
    LocaleEnvironment env(c.language, nullptr, nullptr, c.lang);
    for (const char* key : {"quit", "restore"}) {
      // For "restore" the expected text still holds its %1: systemText returns the text with the
      // placeholder unfilled.
      EXPECT_EQ(tables.systemText(key), c.table ? tables.text(*c.table, key) : std::string(key))
          << "LANGUAGE=" << (c.language ? c.language : "") << " LANG=" << (c.lang ? c.lang : "") << " " << key;
    }
  }
}

TEST(StringTables, BuildTreeProgramsFindTheBuiltTables) {
  // Compared as paths and not as strings, so a doubled slash makes no difference.
  EXPECT_EQ(std::filesystem::path(DefaultTranslationsDir()), std::filesystem::path(kBuiltTables));
}

// Two things must be there before a directory counts: CMakeCache.txt marks a build tree, and
// share/korvane below it holds the data. The steps add them one at a time, and the search from
// build/tools/bin succeeds only with both.
TEST(StringTables, TheBuildTreeIsFoundAboveTheProgram) {
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();
  std::filesystem::create_directories(root / "build" / "tools" / "bin");
  EXPECT_EQ(BuildTreeDataDirectory(root / "build" / "tools" / "bin"), std::nullopt) << "no build tree";
  std::ofstream(root / "build" / "CMakeCache.txt") << "# a build tree\n";
  EXPECT_EQ(BuildTreeDataDirectory(root / "build" / "tools" / "bin"), std::nullopt) << "nothing built there";
  std::filesystem::create_directories(root / "build" / "share" / "korvane");
  EXPECT_EQ(BuildTreeDataDirectory(root / "build" / "tools" / "bin"), (root / "build" / "share" / "korvane").string());
  // The starting directory is itself looked at, not just those above it.
  EXPECT_EQ(BuildTreeDataDirectory(root / "build"), (root / "build" / "share" / "korvane").string());
  // The search goes up and never down, so the build tree below `root` is not found from there.
  EXPECT_EQ(BuildTreeDataDirectory(root), std::nullopt);
  // An installed program is in no build tree.
  EXPECT_EQ(BuildTreeDataDirectory("/usr/bin"), std::nullopt);
}

// --- Every shipped text --------------------------------------------------------------------------------

struct Source {
  std::string translation;
  bool finished = true;  // no type="unfinished" or "vanished"
};

// The messages of a .ts file, by key.
std::map<std::string, Source> readTs(const std::string& path) {
  QFile file(QString::fromStdString(path));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
  QXmlStreamReader xml(&file);
  std::map<std::string, Source> messages;
  std::string key;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("source")) {
      key = xml.readElementText().toStdString();
    } else if (xml.name() == QLatin1String("translation")) {
      // Read before readElementText, which moves the reader on to the end tag, where the
      // attributes are gone. A finished message has no type attribute, so any type counts as
      // unfinished.
      const bool finished = xml.attributes().value(QLatin1String("type")).isEmpty();
      messages[key] = Source{xml.readElementText().toStdString(), finished};
    }
  }
  // The loop also ends on malformed XML, so without this check a broken file would pass for a
  // shorter one.
  EXPECT_FALSE(xml.hasError()) << path << ": " << xml.errorString().toStdString();
  return messages;
}

// Gives one element per code point. The script checks below compare ranges of code points, which
// single bytes of UTF-8 cannot show.
std::u32string utf32(const std::string& text) { return QString::fromStdString(text).toStdU32String(); }

// Covers hiragana and katakana, which Chinese does not use, so one such character is enough to
// give away a Japanese text.
bool hasKana(const std::string& text) {
  for (char32_t c : utf32(text))
    if (c >= 0x3040 && c <= 0x30ff) return true;
  return false;
}

// Covers the main block of Han characters. Japanese and Chinese share it, so this alone cannot
// tell the two apart.
bool hasHan(const std::string& text) {
  for (char32_t c : utf32(text))
    if (c >= 0x4e00 && c <= 0x9fff) return true;
  return false;
}

// A file that cannot be opened gives an empty string, so the caller has to check for one.
std::string pageTemplate() {
  std::ifstream in(KORVANE_PAGE_TEMPLATE);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each table ships the same keys, all translated, in its own script, with the English text's
// placeholders, names and markup, and the compiled table gives exactly these texts: the interface's
// keys, the notification's and the set-up page's.
TEST(ShippedTexts, EveryTextInEveryLanguage) {
  const std::string dir = KORVANE_TRANSLATION_SOURCES;
  const auto english = readTs(dir + "/korvane_en.ts");
  // Only the English file is checked against the program's keys. The others are held to the
  // English key set below, which covers them as well.
  for (std::string_view k : kStringKeys) EXPECT_TRUE(english.count(std::string(k))) << k;
  for (const char* k : {kFnAccessTitleKey, kFnAccessBodyKey}) EXPECT_TRUE(english.count(k)) << k;

  QmStringTables tables(kBuiltTables);
  const std::pair<const char*, const char*> files[] = {
      {"en", "korvane_en.ts"}, {"ja", "korvane_ja.ts"}, {"zh-Hans", "korvane_zh_Hans.ts"}};
  for (const auto& [language, file] : files) {
    const auto messages = readTs(dir + "/" + file);
    std::vector<std::string> keys, englishKeys;
    // Both maps are sorted by key, so the two lists are equal exactly when the files have the same
    // keys.
    for (const auto& [key, source] : messages) keys.push_back(key);
    for (const auto& [key, source] : english) englishKeys.push_back(key);
    EXPECT_EQ(keys, englishKeys) << file << " ships other keys than the English table";
    for (const auto& [key, source] : messages) {
      SCOPED_TRACE(std::string(language) + " " + key + ": " + source.translation);
      const std::string& text = source.translation;
      // A key the English file lacks is compared with its own name, because at() would throw and
      // end the test before the other texts are seen.
      const std::string& en = english.count(key) ? english.at(key).translation : key;
      EXPECT_TRUE(source.finished);
      // Ends the whole test, so the keys and languages after an empty text go unchecked in that
      // run.
      ASSERT_FALSE(text.empty());
      // Catches a compiled table that is older than its source, as well as a text changed on the
      // way.
      EXPECT_EQ(tables.text(language, key), text) << "the compiled table differs";
      EXPECT_EQ(count(text, "%1"), count(en, "%1"));
      EXPECT_EQ(count(text, "%"), count(en, "%"));
      EXPECT_EQ(text.find('&'), std::string::npos);  // a mnemonic marker in Qt menus
      for (const char* kept : {"BlackHole 2ch", "Korvane", "Fn", "/dev/uinput", "70-korvane-uinput.rules", "<code>",
                               "</code>", "<strong>", "<em>", "pipewire-pulse", "korvane-loopback"}) {
        // Counting finds what a plain search would miss, such as one closing tag too few. Case
        // matters, so "korvane-loopback" does not count as "Korvane".
        EXPECT_EQ(count(text, kept), count(en, kept)) << kept;
      }
      if (std::string_view(language) == "ja") {
        EXPECT_NE(text, en);
        // Either script will do, as a short Japanese label may be all kanji or all katakana.
        EXPECT_TRUE(hasKana(text) || hasHan(text)) << "no Japanese script";
      } else if (std::string_view(language) == "zh-Hans") {
        EXPECT_NE(text, en);
        EXPECT_TRUE(hasHan(text)) << "no Han characters";
        // Together with the check above this tells the two languages apart: a Japanese text put in
        // the Chinese file by mistake may well have Han characters, but usually kana too.
        EXPECT_FALSE(hasKana(text)) << "kana: Japanese, not Chinese";
      }
    }
  }
}

// The set-up page's texts are the page_ keys; the build fills them in for each language.
TEST(ShippedTexts, TheSetUpPageInEveryLanguage) {
  const std::string page = pageTemplate();
  ASSERT_FALSE(page.empty()) << KORVANE_PAGE_TEMPLATE;
  const auto english = readTs(std::string(KORVANE_TRANSLATION_SOURCES) + "/korvane_en.ts");
  std::set<std::string> used;
  // An '@' may also stand on the page for something else. With "@media @page_a@", the first try is
  // "media ", which is no key, so the search moves on by one '@' and finds page_a.
  for (size_t at = page.find('@'); at != std::string::npos; at = page.find('@', at + 1)) {
    const size_t end = page.find('@', at + 1);
    if (end == std::string::npos) break;
    const std::string key = page.substr(at + 1, end - at - 1);
    if (key.starts_with("page_")) {
      used.insert(key);
      // Skips the closing '@', which could otherwise be taken for an opening one: in
      // "@page_a@page_b@" it would make page_b look like a key.
      at = end;
    }
  }
  std::set<std::string> pageKeys;
  for (const auto& [key, source] : english)
    if (key.starts_with("page_")) pageKeys.insert(key);
  // Works both ways: a key the page never uses fails, and so does a placeholder with no text
  // behind it.
  EXPECT_EQ(used, pageKeys) << "every page_ key on the page, and no other";

  QmStringTables tables(kBuiltTables);
  const std::string built = std::string(KORVANE_DATA_BUILD_DIR) + "/blackhole";
  for (const char* language : {"en", "ja", "zh-Hans"}) {
    SCOPED_TRACE(language);
    const std::string path = PageFor(built, language);
    // English has the plain index.html, and the other languages carry their code in the name,
    // hyphen included: index.zh-Hans.html, unlike the table files.
    EXPECT_EQ(path,
              std::string_view(language) == "en" ? built + "/index.html" : built + "/index." + language + ".html");
    std::ifstream in(path);
    const std::string html(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(html.empty()) << path;
    EXPECT_NE(html.find(std::string("<html lang=\"") + language + "\">"), std::string::npos);
    for (const std::string& key : pageKeys) {
      EXPECT_EQ(html.find("@" + key + "@"), std::string::npos) << key << " left unfilled";
      // The text is looked for as it stands, so any markup in it must reach the page unescaped.
      EXPECT_NE(html.find(tables.text(language, key)), std::string::npos) << key;
    }
  }
}

TEST(ShippedTexts, PagesForOtherLanguagesAreTheEnglishOne) {
  const std::string built = std::string(KORVANE_DATA_BUILD_DIR) + "/blackhole";
  // The code becomes part of a file name only if it is exactly that of a page that exists. A
  // different case, an underscore or a path around "ja" all lead to the English page.
  for (const char* language : {"fr", "", "EN", "../ja", "zh_Hans", "ja/../../x"})
    EXPECT_EQ(PageFor(built, language), built + "/index.html") << language;
}

}  // namespace
}  // namespace korvane::l10n
