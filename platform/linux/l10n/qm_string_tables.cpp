/*
 * Works out which languages the user wants from the environment, where the program's data lives,
 * and which text a string key has in the compiled Qt tables (.qm files) found there. Locale names
 * are turned into hyphenated codes such as "ja-JP", and TableFileName maps a code to its file.
 * Lookups by text, hasTable and systemText all go through table(), which loads a file on demand
 * and keeps the translator in loaded_ until the file changes or disappears. A failed lookup yields
 * the key itself, so callers get a string rather than an error.
 */
#include "platform/linux/l10n/qm_string_tables.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QTranslator>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korvane::l10n {
namespace {

// The context is part of each lookup: fill_page.cpp passes the same one, and a text filed under
// another context is not found.
constexpr char kContext[] = "Korvane";
constexpr std::string_view kPrefix = "korvane_";
constexpr std::string_view kSuffix = ".qm";

// "sr_RS.UTF-8@latin" gives "sr_RS"; with neither mark present, find_first_of returns npos and the
// whole name stays.
std::string_view withoutCodesetAndModifier(std::string_view locale) {
  return locale.substr(0, locale.find_first_of(".@"));
}

// "C", "POSIX" and their codeset forms ("C.UTF-8") name no language.
bool namesNoLanguage(std::string_view locale) {
  const std::string_view base = withoutCodesetAndModifier(locale);
  return base == "C" || base == "POSIX";
}

// The C library ignores LANGUAGE only in the plain C locale ("C", or "POSIX", its other name); "C.UTF-8"
// is a locale of its own, and LANGUAGE applies there.
bool isPlainCLocale(std::string_view locale) { return locale == "C" || locale == "POSIX"; }

// "ja_JP.UTF-8" -> "ja-JP"; nothing for "C", "POSIX" or what is not a locale name.
std::optional<std::string> identifier(std::string_view locale) {
  const std::string_view base = withoutCodesetAndModifier(locale);
  if (base.empty() || namesNoLanguage(base)) return std::nullopt;
  std::string id(base);
  for (char& c : id) {
    if (c == '_') c = '-';
    // Checked after '_' has become '-', so "pt_BR" passes, while one other character, such as the
    // '/' of a path, rejects the whole name.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return std::nullopt;
  }
  // "_JP" has become "-JP" here, which has no language part. front() is valid because an empty
  // base returned earlier.
  if (id.front() == '-') return std::nullopt;
  return id;
}

std::string_view primarySubtag(std::string_view id) { return id.substr(0, id.find('-')); }

// An unset variable and an empty one look the same to callers. The view points into the
// environment itself, so it must not outlive a change to that variable.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// Empty when the link cannot be read; DataDirectory then skips the lookups relative to the
// program.
std::filesystem::path executableDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

bool holdsTables(const std::filesystem::path& dir) {
  std::error_code error;
  return std::filesystem::is_regular_file(dir / "korvane_en.qm", error);
}

}  // namespace

std::vector<std::string> PreferredLanguagesFromEnvironment(std::string_view language, std::string_view lcAll,
                                                           std::string_view lcMessages, std::string_view lang) {
  // The first non-empty value decides, in the order LC_ALL, LC_MESSAGES, LANG.
  std::string_view locale;
  for (std::string_view candidate : {lcAll, lcMessages, lang}) {
    if (!candidate.empty()) {
      locale = candidate;
      break;
    }
  }
  std::vector<std::string> ids;
  const auto add = [&ids](std::string_view entry) {
    if (auto id = identifier(entry); id && std::find(ids.begin(), ids.end(), *id) == ids.end())
      ids.push_back(std::move(*id));
  };
  if (!isPlainCLocale(locale)) {
    // LANGUAGE is a colon-separated priority list and goes ahead of the locale: "de:fr:de" with
    // LANG "en_US.UTF-8" gives de, fr, en-US. The repeated entry is dropped by add, an empty one
    // by identifier.
    while (!language.empty()) {
      const size_t colon = language.find(':');
      add(language.substr(0, colon));
      language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
    }
  }
  add(locale);
  return ids;
}

std::vector<std::string> PreferredLanguagesFromEnvironment() {
  return PreferredLanguagesFromEnvironment(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

std::optional<std::string> BuildTreeDataDirectory(const std::filesystem::path& executableDir) {
  std::error_code error;
  std::filesystem::path dir = executableDir;
  for (int level = 0; level < 8 && !dir.empty(); ++level) {
    if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", error)) {
      const std::filesystem::path data = dir / "share" / "korvane";
      if (std::filesystem::is_directory(data, error)) return data.string();
      return std::nullopt;
    }
    // The root is its own parent, so climbing further would only repeat it.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::string DataDirectory() {
  const std::filesystem::path exeDir = executableDir();
  if (!exeDir.empty()) {
    if (auto built = BuildTreeDataDirectory(exeDir)) return *built;
#ifdef KORVANE_DATA_FROM_BINDIR
    // An installed tree that was moved as a whole keeps its data at the same place relative to the program.
    const auto beside = (exeDir / KORVANE_DATA_FROM_BINDIR).lexically_normal();
    // Taken only when the English table is really there; otherwise the fixed directory below
    // applies.
    if (holdsTables(beside / "translations")) return beside.string();
#endif
  }
#ifdef KORVANE_INSTALL_DATA_DIR
  return KORVANE_INSTALL_DATA_DIR;
#else
  return "/usr/share/korvane";
#endif
}

std::string DefaultTranslationsDir() { return DataDirectory() + "/translations"; }

// The page name keeps the hyphen that a table name turns into '_': "pt-BR" gives index.pt-BR.html.
// English, a rejected code or an absent page gives index.html.
std::string PageFor(const std::string& dir, const std::string& language) {
  const std::filesystem::path base(dir);
  // Only a code that can name a table can name a page: nothing that could leave the directory.
  if (language != "en" && !TableFileName(language).empty()) {
    std::error_code error;
    const auto page = base / ("index." + language + ".html");
    if (std::filesystem::is_regular_file(page, error)) return page.string();
  }
  return (base / "index.html").string();
}

// "pt-BR" gives "korvane_pt_BR.qm"; an empty result means the code is not acceptable.
std::string TableFileName(std::string_view language) {
  if (language.empty()) return {};
  std::string name(kPrefix);
  for (char c : language) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return {};
    name.push_back(c == '-' ? '_' : c);  // '_' is not allowed in codes: one file per code
  }
  return name.append(kSuffix);
}

QmStringTables::QmStringTables(std::string translationsDir) : dir_(std::move(translationsDir)) {}

QmStringTables::~QmStringTables() = default;

std::vector<std::string> QmStringTables::preferredLanguages() { return PreferredLanguagesFromEnvironment(); }

// The translator stays owned by loaded_: a later call for the same language may destroy it, when
// the file has changed or gone, so callers use the pointer at once.
QTranslator* QmStringTables::table(const std::string& language) {
  const std::string file = TableFileName(language);
  if (file.empty()) return nullptr;
  const QFileInfo info(QDir(QString::fromStdString(dir_)).filePath(QString::fromStdString(file)));
  if (!info.isFile()) {
    loaded_.erase(language);
    return nullptr;
  }
  const QDateTime modified = info.lastModified();
  auto found = loaded_.find(language);
  // Same time and size count as the same file. The stored translator may be null, from a load that
  // failed.
  if (found != loaded_.end() && found->second.modified == modified && found->second.size == info.size())
    return found->second.translator.get();

  auto translator = std::make_unique<QTranslator>();
  // A failed load is stored as null along with the file's time and size, so a broken file is not
  // read again until it changes.
  if (!translator->load(info.filePath())) translator.reset();
  Loaded& entry = loaded_[language];
  entry = Loaded{modified, info.size(), std::move(translator)};
  return entry.translator.get();
}

bool QmStringTables::hasTable(const std::string& language) { return table(language) != nullptr; }

std::string QmStringTables::text(const std::string& language, const std::string& key) {
  QTranslator* translator = table(language);
  if (!translator) return key;
  const QString found = translator->translate(kContext, key.c_str());
  return found.isEmpty() ? key : found.toStdString();
}

std::string QmStringTables::systemText(const std::string& key) {
  // The shipped languages, from the table files present now.
  std::vector<std::string> shipped;
  const QStringList files =
      QDir(QString::fromStdString(dir_)).entryList({QStringLiteral("korvane_*.qm")}, QDir::Files, QDir::Name);
  for (const QString& file : files) {
    std::string code = file.toStdString();
    // The name filter guarantees both prefix and suffix, so the length cannot underflow:
    // "korvane_pt_BR.qm" has 16 characters, less 8 and 3 leaves "pt_BR".
    code = code.substr(kPrefix.size(), code.size() - kPrefix.size() - kSuffix.size());
    std::replace(code.begin(), code.end(), '_', '-');
    shipped.push_back(std::move(code));
  }
  // The first preferred language with a table of its own, or else one of the same language.
  for (const std::string& preferred : preferredLanguages()) {
    // An exact match goes to the front, relatives follow in file order: for "pt-BR" with de, pt
    // and pt-BR shipped, the candidates are pt-BR, then pt.
    std::vector<std::string> candidates;
    for (const std::string& code : shipped)
      if (code == preferred)
        candidates.insert(candidates.begin(), code);
      else if (primarySubtag(code) == primarySubtag(preferred))
        candidates.push_back(code);
    // A file that does not load is passed over for the next candidate. The first table that loads
    // is final: if it lacks the key, text returns the key and no other language is tried.
    for (const std::string& code : candidates)
      if (hasTable(code)) return text(code, key);
  }
  return key;
}

}  // namespace korvane::l10n
