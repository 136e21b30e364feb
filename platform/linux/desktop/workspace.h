#pragma once
// Opening addresses: web pages and files with the desktop's default handler, and our own address of the
// desktop's sound settings.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/services.h"
#include "platform/workspace.h"

namespace korvane::desktop {

// The address that opens the desktop's sound settings.
inline constexpr const char* kSoundSettingsAddress = "korvane:sound-settings";

// soundSettings = kSoundSettingsAddress; driverPage = the file:// URL of the shipped page's directory
// (ending in "/blackhole/"): beside the executable (../share/korvane/blackhole), else the installed data
// directory, else the source tree of this build.
platform::Addresses DesktopAddresses();

// A program and its arguments.
struct Command {
  QString program;
  QStringList arguments;
  friend bool operator==(const Command&, const Command&) = default;
};

// Sound settings programs to try, best first, for the desktops named in XDG_CURRENT_DESKTOP (a
// colon-separated list such as "ubuntu:GNOME"): the desktop's own, then the others.
std::vector<Command> SoundSettingsCandidates(const QString& currentDesktop);

// The first candidate whose program `exists` (by default: is found on PATH).
std::optional<Command> SoundSettingsCommand(const QString& currentDesktop,
                                            const std::function<bool(const QString&)>& exists);

// Main thread only, after the QApplication exists. openURL never blocks: programs are started detached,
// without a shell.
class DesktopWorkspace final : public platform::Workspace {
 public:
  // `log` may be null; it must outlive the workspace. It gets a line when nothing can open an address.
  explicit DesktopWorkspace(platform::Log* log = nullptr);

  void openURL(const std::string& address) override;

  // The interface language, asked each time the set-up page opens, so that the page of that language
  // opens; without it the English page.
  void setLanguage(std::function<std::string()> language) { language_ = std::move(language); }

 private:
  void log(const std::string& text);
  platform::Log* log_;
  std::function<std::string()> language_;
};

}  // namespace korvane::desktop
