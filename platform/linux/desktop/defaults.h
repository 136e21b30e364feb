#pragma once
// User defaults in an INI file of our own.
#include <QSettings>
#include <QString>
#include <memory>

#include "platform/defaults.h"

namespace korvane::desktop {

// Keys are stored as they stand, at the top level of $XDG_CONFIG_HOME/Korvane/Korvane.conf (~/.config
// when XDG_CONFIG_HOME is unset, empty or relative). Every write is synced to the file at once.
//
// The file keeps no types: an integer and a text that reads like it are stored alike. So that a value
// reads the same in this run and in the next, reads go by the stored text:
// - integerForKey: the value when its text is a whole decimal number within 64 bits ("18", "-3"), else 0;
// - stringForKey: the text of any single stored value (an integer written by setInteger reads as its
//   decimal text); none when absent or when the value is not a single text (a list "a, b" written by
//   hand, or a typed value of Qt's own).
// Main thread only.
class QtDefaults final : public platform::Defaults {
 public:
  QtDefaults();  // at DefaultsPath()
  explicit QtDefaults(const QString& path);

  std::int64_t integerForKey(const std::string& key) override;
  void setInteger(std::int64_t value, const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& value, const std::string& key) override;

  QString path() const { return settings_->fileName(); }
  static QString DefaultsPath();

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace korvane::desktop
