#pragma once
// User defaults in an INI file of our own.
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/log.h"

namespace korvane::desktop {

// Keys are stored as they stand, at the top level ([General]) of $XDG_CONFIG_HOME/Korvane/Korvane.conf
// (~/.config when XDG_CONFIG_HOME is unset, empty or relative), in the INI dialect of QSettings, so files
// written by either read alike. Every write reaches the file at once, atomically.
//
// The file keeps no types: an integer and a text that reads like it are stored alike. So that a value
// reads the same in this run and in the next, reads go by the stored text:
// - integerForKey: the value when its text is a whole decimal number within 64 bits ("18", "-3"), else 0;
// - stringForKey: the text of any single stored value (an integer written by setInteger reads as its
//   decimal text); none when absent, when the value is not a single text (a list "a, b" written by hand,
//   a typed value "@Variant(...)") or when its bytes are not UTF-8.
//
// Nothing that can be read is lost to damage: a write changes only the line of its own key and keeps
// every other byte of the file as it was, whatever it holds. A file that cannot be written is logged once
// (its path and the reason); the values set meanwhile still read back in this run and are written with
// the next write that succeeds. A symbolic link at the file's place is written through, to the regular
// file it leads to, and stays a link; one that leads nowhere, or to anything but a regular file, is a file
// that cannot be written. A file Korvane creates has mode 0600; a file it rewrites keeps its mode, less
// any write permission for group and others. Main thread only.
class QtDefaults final : public platform::Defaults {
 public:
  explicit QtDefaults(platform::Log* log = nullptr);  // at DefaultsPath()
  explicit QtDefaults(const QString& path, platform::Log* log = nullptr);

  std::int64_t integerForKey(const std::string& key) override;
  void setInteger(std::int64_t value, const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& value, const std::string& key) override;

  QString path() const { return path_; }
  static QString DefaultsPath();

 private:
  void store(const std::string& key, const std::string& encoded);
  bool write(const std::vector<std::string>& lines, bool endsWithNewline, std::string& why) const;

  QString path_;
  platform::Log* log_;
  std::map<std::string, std::string> pending_;  // key -> encoded value, set but not yet on disk
  std::map<std::string, std::string> stored_;   // key -> encoded value, as last read from the file
  bool failureLogged_ = false;
};

}  // namespace korvane::desktop
