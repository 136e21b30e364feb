#include "platform/linux/desktop/defaults.h"

#include <QDir>
#include <QMetaType>

namespace korvane::desktop {

QString QtDefaults::DefaultsPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/Korvane/Korvane.conf");
}

QtDefaults::QtDefaults() : QtDefaults(DefaultsPath()) {}

QtDefaults::QtDefaults(const QString& path) : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

namespace {

// The text of a single stored value; none for lists and typed values.
std::optional<QString> storedText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return value.toString();
    default:
      return std::nullopt;
  }
}

}  // namespace

std::int64_t QtDefaults::integerForKey(const std::string& key) {
  const std::optional<QString> text = storedText(settings_->value(QString::fromStdString(key)));
  if (!text) return 0;
  bool ok = false;
  const qlonglong value = text->toLongLong(&ok, 10);
  return ok ? value : 0;
}

void QtDefaults::setInteger(std::int64_t value, const std::string& key) {
  settings_->setValue(QString::fromStdString(key), static_cast<qlonglong>(value));
  settings_->sync();
}

std::optional<std::string> QtDefaults::stringForKey(const std::string& key) {
  const std::optional<QString> text = storedText(settings_->value(QString::fromStdString(key)));
  if (!text) return std::nullopt;
  return text->toStdString();
}

void QtDefaults::setString(const std::string& value, const std::string& key) {
  settings_->setValue(QString::fromStdString(key), QString::fromStdString(value));
  settings_->sync();
}

}  // namespace korvane::desktop
