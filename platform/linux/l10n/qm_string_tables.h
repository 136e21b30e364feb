#pragma once
// The interface's string tables: Qt Linguist .qm files, one per language, in a translations directory,
// and the user's preferred languages from the locale environment. Main thread only (QTranslator).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>

#include "platform/strings.h"

class QTranslator;

namespace korvane::l10n {

// Language identifiers from the locale environment, most preferred first, in the order gettext reads
// it: every entry of LANGUAGE (colon-separated), then the first non-empty of LC_ALL, LC_MESSAGES and
// LANG. POSIX forms become identifiers ("ja_JP.UTF-8" -> "ja-JP", "zh_CN.UTF-8@x" -> "zh-CN"); "C" and
// "POSIX" (with or without a codeset) name no language and are skipped. As in the C library, LANGUAGE is
// not read when the locale is exactly "C" or "POSIX"; it is read in "C.UTF-8" (a locale of its own) and
// when no locale variable is set (a session that sets only LANGUAGE says what it prefers). Duplicates
// are dropped.
std::vector<std::string> PreferredLanguagesFromEnvironment(std::string_view language, std::string_view lcAll,
                                                           std::string_view lcMessages, std::string_view lang);

// The same, from this process's environment.
std::vector<std::string> PreferredLanguagesFromEnvironment();

// Where this program's data (the compiled string tables, the set-up page) are, the <prefix>/share/korvane
// of its installation: for a program run from a build tree (a directory above it holds CMakeCache.txt),
// that tree's share/korvane, where the build puts them; for an installed tree that was moved as a whole,
// the same place relative to the program; else the configured installation's. No path of the build or
// source tree is compiled in, so that an installed program carries none.
std::string DataDirectory();
// The build tree's share/korvane for a program in the directory given, or none outside a build tree.
std::optional<std::string> BuildTreeDataDirectory(const std::filesystem::path& executableDir);
// DataDirectory()/translations.
std::string DefaultTranslationsDir();

// The set-up page in the directory `dir` for an interface language: index.<language>.html where the
// build made one ("index.ja.html"), else index.html (English, and any language without a page).
std::string PageFor(const std::string& dir, const std::string& language);

// Texts the Linux backend shows besides the interface's own keys: the notification about access to
// /dev/uinput. They are in the same string tables and looked up the same way.
inline constexpr const char* kFnAccessTitleKey = "fn_access_title";
inline constexpr const char* kFnAccessBodyKey = "fn_access_body";

// The file name of a language's table: "zh-Hans" -> "korvane_zh_Hans.qm"; empty for a code that cannot
// name a table (empty, or holding anything but letters, digits and '-').
std::string TableFileName(std::string_view language);

class QmStringTables final : public platform::StringTables {
 public:
  explicit QmStringTables(std::string translationsDir = DefaultTranslationsDir());
  ~QmStringTables() override;
  QmStringTables(const QmStringTables&) = delete;
  QmStringTables& operator=(const QmStringTables&) = delete;

  std::vector<std::string> preferredLanguages() override;
  bool hasTable(const std::string& language) override;
  std::string text(const std::string& language, const std::string& key) override;
  std::string systemText(const std::string& key) override;

  const std::string& directory() const { return dir_; }

 private:
  // The loaded table for a language, reloaded when its file changes; nullptr when there is none.
  QTranslator* table(const std::string& language);

  struct Loaded {
    QDateTime modified;
    qint64 size = 0;
    std::unique_ptr<QTranslator> translator;  // nullptr: the file exists but does not load
  };
  std::string dir_;
  std::map<std::string, Loaded> loaded_;
};

}  // namespace korvane::l10n
