// korvane: the core on the Linux backend. The Qt application comes first: every backend object that
// touches Qt is made after it, on the main thread, and destroyed before it.
#include <QApplication>
#include <QDBusConnection>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/receiver.h"
#include "platform/linux/bluez/bluez_bluetooth.h"
#include "platform/linux/desktop/application.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/input/uinput_keyboard.h"
#include "platform/linux/l10n/qm_string_tables.h"
#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "platform/linux/pulse/pulse_context.h"
#include "platform/services.h"
#include "ui/strings.h"

namespace {

// The options that answer and exit, before anything needs a display. Every other argument is Qt's
// (-platform, -display and the like). Returns the exit status, or -1 to go on.
int answerOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) break;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(
          "Usage: korvane [--help] [--version]\n"
          "Lets a paired phone act as this computer's microphone and remote keyboard over Bluetooth.\n"
          "Korvane runs in the tray; its menu shows the state and sets the interface language.\n"
          "\n"
          "  -h, --help     show this help and exit\n"
          "      --version  show the version and exit\n"
          "\n"
          "It also takes Qt's options, such as -platform and -display. See korvane(1).\n",
          stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(arg, "--version") == 0) {
      std::fputs("korvane " KORVANE_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  if (const int answered = answerOptions(argc, argv); answered >= 0) return answered;
  desktop::SyslogLog log;
  desktop::ChooseWindowSystem();  // X through XWayland where a Wayland session offers it (see panel.h)
  const std::unique_ptr<QApplication> qt = desktop::OpenDisplay(argc, argv, log);
  QApplication::setApplicationName("Korvane");
  QApplication::setQuitOnLastWindowClosed(false);

  // Before anything is shown or registered: a second copy would offer a second tray icon and service.
  const desktop::SingleInstance instance;
  if (!instance.acquired()) {
    log.line("Korvane is already running in this session");
    return 0;
  }

  desktop::QtApplication application;
  desktop::QtMainQueue mainQueue;
  desktop::QtBackgroundQueue background;
  desktop::QtTimers timers;
  desktop::TrayStatusBar statusBar(&log, [](const std::string& key) { return Localized(key); });
  desktop::QtWindows windows;
  desktop::QtPasteboard pasteboard(&log);
  desktop::QtDefaults defaults(&log);
  desktop::DesktopWorkspace workspace(&log);
  l10n::QmStringTables strings;
  input::UinputKeyboard keyboard(log);
  // The backend's own texts (the permission notification, the set-up page) in the interface language.
  keyboard.setTexts([](const std::string& key) { return Localized(key); });
  workspace.setLanguage([] { return InterfaceLanguage(); });
  bluez::BluezBluetooth bluetooth(QDBusConnection::systemBus(), log);
  // The device table and the output each have a connection of their own: the table's may be made anew
  // while a stream plays. The output's loop thread is also where the microphone stream runs.
  pulse::PulseAudioHardware audioHardware(std::make_shared<pulse::PulseContext>(), mainQueue);
  pulse::PulseContext::Options audio;
  audio.threadName = "korvane-audio";
  pulse::PulseAudioOutput audioOutput(std::make_shared<pulse::PulseContext>(audio));

  platform::Services services;
  services.application = &application;
  services.mainQueue = &mainQueue;
  services.background = &background;
  services.timers = &timers;
  services.bluetooth = &bluetooth;
  services.audioOutput = &audioOutput;
  services.audioHardware = &audioHardware;
  services.keyboard = &keyboard;
  services.pasteboard = &pasteboard;
  services.defaults = &defaults;
  services.strings = &strings;
  services.statusBar = &statusBar;
  services.windows = &windows;
  services.workspace = &workspace;
  services.log = &log;
  services.addresses = desktop::DesktopAddresses();
  platform::install(services);

  const int result = Main();
  platform::install({});
  return result;
}
