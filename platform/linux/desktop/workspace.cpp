/*
 * Turns an address into a started program or a call to the desktop's URL handler. openURL() sends
 * the sound settings address through a ranked candidate list and starts the first program that is
 * installed. Other addresses become a QUrl, where a local directory with an index page is replaced
 * by the page for the current language, and go to Qt's handler first and xdg-open second. Failures
 * end in a log line; the caller is not told.
 */
#include "platform/linux/desktop/workspace.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "platform/linux/l10n/qm_string_tables.h"

namespace korvane::desktop {

namespace {

bool hasIndex(const QString& dir) { return QFileInfo::exists(dir + QStringLiteral("/index.html")); }

QString driverDirectory() { return QString::fromStdString(l10n::DataDirectory()) + QStringLiteral("/blackhole"); }

Command command(const char* program, std::initializer_list<const char*> arguments = {}) {
  Command c{QString::fromLatin1(program), {}};
  for (const char* argument : arguments) c.arguments << QString::fromLatin1(argument);
  return c;
}

}  // namespace

platform::Addresses DesktopAddresses() {
  platform::Addresses addresses;
  addresses.soundSettings = kSoundSettingsAddress;
  QString url = QUrl::fromLocalFile(driverDirectory()).toString(QUrl::FullyEncoded);
  if (!url.endsWith('/')) url += '/';
  addresses.driverPage = url.toStdString();
  return addresses;
}

std::vector<Command> SoundSettingsCandidates(const QString& currentDesktop) {
  const std::vector<Command> gnome = {command("gnome-control-center", {"sound"})};
  const std::vector<Command> kde = {command("systemsettings", {"kcm_pulseaudio"}),
                                    command("kcmshell6", {"kcm_pulseaudio"}), command("kcmshell5", {"kcm_pulseaudio"})};
  const std::vector<Command> cinnamon = {command("cinnamon-settings", {"sound"})};
  const std::vector<Command> mate = {command("mate-volume-control")};
  const std::vector<Command> lxqt = {command("pavucontrol-qt")};
  const std::vector<Command> generic = {command("pavucontrol"), command("pavucontrol-qt")};

  std::vector<Command> ordered;
  // Keeps the first position of a command that is appended twice, comparing program and arguments.
  // For "LXQt" the list starts with pavucontrol-qt, and the generic pair later adds only
  // pavucontrol.
  auto append = [&ordered](const std::vector<Command>& commands) {
    for (const Command& c : commands) {
      if (std::find(ordered.begin(), ordered.end(), c) == ordered.end()) ordered.push_back(c);
    }
  };
  for (const QString& name : currentDesktop.split(':', Qt::SkipEmptyParts)) {
    // Names are compared in upper case, so "X-Cinnamon" matches. An unknown name adds nothing:
    // "ubuntu:GNOME" starts with the GNOME entry.
    const QString desktop = name.trimmed().toUpper();
    if (desktop == "GNOME" || desktop == "UNITY" || desktop == "BUDGIE" || desktop == "POP") {
      append(gnome);
    } else if (desktop == "KDE") {
      append(kde);
    } else if (desktop == "X-CINNAMON" || desktop == "CINNAMON") {
      append(cinnamon);
    } else if (desktop == "MATE") {
      append(mate);
    } else if (desktop == "LXQT") {
      append(lxqt);
    } else if (desktop == "XFCE" || desktop == "LXDE") {
      append(generic);
    }
  }
  // Whatever the desktop: the stand-alone mixer first, then every desktop's own settings.
  append(generic);
  // LXQt needs no line here, since its only program is already in the generic list.
  append(gnome);
  append(kde);
  append(cinnamon);
  append(mate);
  return ordered;
}

// The desktop changes only the order of the candidates, not which ones are tried, so an empty or
// unknown desktop still finds any listed program. Only the program name is tested, not whether it
// accepts the arguments.
std::optional<Command> SoundSettingsCommand(const QString& currentDesktop,
                                            const std::function<bool(const QString&)>& exists) {
  for (const Command& c : SoundSettingsCandidates(currentDesktop)) {
    if (exists(c.program)) return c;
  }
  return std::nullopt;
}

DesktopWorkspace::DesktopWorkspace(platform::Log* log) : log_(log) {}

void DesktopWorkspace::log(const std::string& text) {
  if (log_) log_->line(text);
}

void DesktopWorkspace::openURL(const std::string& address) {
  if (address == kSoundSettingsAddress) {
    const std::optional<Command> c =
        SoundSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                             [](const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); });
    if (!c || !QProcess::startDetached(QStandardPaths::findExecutable(c->program), c->arguments)) {
      log("Korvane: no sound settings program could be started (tried pavucontrol, gnome-control-center, "
          "systemsettings)");
    }
    return;
  }
  QUrl url(QString::fromStdString(address));
  // The driver page is a directory of ours; a browser is given its page rather than a listing.
  if (url.isLocalFile()) {
    const QString local = url.toLocalFile();
    // A directory without an index page keeps its own URL and is opened as a directory.
    if (QFileInfo(local).isDir() && hasIndex(local))
      url = QUrl::fromLocalFile(
          QString::fromStdString(l10n::PageFor(local.toStdString(), language_ ? language_() : "en")));
  }
  // Qt's own handler knows the desktop's launchers (and portals); platforms without a desktop (offscreen,
  // minimal) have none, and there the freedesktop launcher is asked directly.
  const QString platform = QGuiApplication::platformName();
  const bool desktopPlatform = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
  // A refusal by Qt's handler is not final; it falls through to xdg-open below.
  if (desktopPlatform && QDesktopServices::openUrl(url)) return;
  const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  // Success here means only that the launcher started. If xdg-open itself fails later, nothing is
  // logged.
  if (launcher.isEmpty() || !QProcess::startDetached(launcher, {url.toString(QUrl::FullyEncoded)})) {
    log("Korvane: could not open " + address);
  }
}

}  // namespace korvane::desktop
