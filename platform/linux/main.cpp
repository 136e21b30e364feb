// korvane: the core on the Linux backend. The Qt application comes first: every backend object that
// touches Qt is made after it, on the main thread, and destroyed before it.
#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/receiver.h"
#include "platform/linux/bluez/bluez_bluetooth.h"
#include "platform/linux/desktop/application.h"
#include "platform/linux/desktop/desktop.h"
#include "platform/linux/health/health_object.h"
#include "platform/linux/input/chord.h"
#include "platform/linux/input/logind_session.h"
#include "platform/linux/input/uinput_keyboard.h"
#include "platform/linux/l10n/qm_string_tables.h"
#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "platform/linux/pulse/pulse_context.h"
#include "platform/linux/realtime/realtime.h"
#include "platform/services.h"
#include "ui/strings.h"

namespace {

// What --function-key has to say, on standard error; any line is a failure.
class StandardErrorLog final : public korvane::platform::Log {
 public:
  void line(const std::string& text) override {
    std::cerr << text << "\n";
    failed = true;
  }
  bool failed = false;
};

// The options that do their work and exit, without a display: the exit status, or none to start Korvane.
std::optional<int> RunOption(int argc, char** argv) {
  using namespace korvane;
  if (argc != 2) return std::nullopt;
  const std::string_view option = argv[1];
  constexpr std::string_view kFunctionKey = "--function-key=";
  if (option == "--status") {
    const QCoreApplication qt(argc, argv);
    // A connection of its own, closed before the application goes: the shared session connection would
    // outlive it, and its thread could still be handling a message of the bus as the types go away.
    const QString name = QStringLiteral("korvane-status");
    int status = 1;
    {
      const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
      status = health::PrintStatus(bus, std::cout, std::cerr);
    }
    QDBusConnection::disconnectFromBus(name);
    return status;
  }
  if (!option.starts_with(kFunctionKey)) return std::nullopt;
  const std::string text(option.substr(kFunctionKey.size()));
  const auto chord = input::ParseChord(text);
  if (!chord) {
    std::cerr << "korvane: \"" << text
              << "\" is not a key or chord of Linux input names (for example KEY_FN, KEY_LEFTMETA+KEY_SPACE, "
                 "KEY_F13)\n";
    return 2;
  }
  StandardErrorLog log;
  desktop::QtDefaults defaults(&log);
  defaults.setString(input::ChordName(*chord), input::kFunctionKeyDefault);
  if (log.failed) return 1;
  std::cout << "Function requests press " << input::ChordName(*chord) << " from Korvane's next start\n";
  return 0;
}

// The options that answer and exit, before anything needs a display. Every other argument is Qt's
// (-platform, -display and the like). Returns the exit status, or -1 to go on.
int answerOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) break;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(
          "Usage: korvane [--help] [--version]\n"
          "       korvane --function-key=CHORD\n"
          "       korvane --status\n"
          "Lets a paired phone act as this computer's microphone and remote keyboard over Bluetooth.\n"
          "Korvane runs in the tray; its menu shows the state and sets the interface language.\n"
          "\n"
          "  -h, --help             show this help and exit\n"
          "      --version          show the version and exit\n"
          "      --function-key=CHORD  store what a function request presses (KEY_FN, KEY_LEFTMETA+KEY_SPACE,\n"
          "                         KEY_F13, ...) and exit\n"
          "      --status           print the link's health from the running Korvane and exit\n"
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
  if (const std::optional<int> status = RunOption(argc, argv)) return *status;
  desktop::SyslogLog log;
  desktop::ChooseWindowSystem();  // X through XWayland where a Wayland session offers it (see panel.h)
  const std::unique_ptr<QApplication> qt = desktop::OpenDisplay(argc, argv, log);
  QApplication::setApplicationName("Korvane");
  QApplication::setQuitOnLastWindowClosed(false);

  // Before anything is shown or registered: a second copy would offer a second tray icon and service.
  const desktop::SingleInstance instance;
  if (!instance.acquired()) {
    if (!instance.problem().empty()) {
      log.line("Korvane cannot tell whether it already runs in this session: " + instance.problem());
      return 1;
    }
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
  // Keys go out only while this user's session is the active one on the seat: the device is the seat's.
  input::LogindSession session(QDBusConnection::systemBus(), log);
  input::UinputKeyboard keyboard(log, "/dev/uinput", input::FunctionKey(defaults, log),
                                 [&session] { return session.active(); });
  // The backend's own texts (the permission notification, the set-up page) in the interface language.
  keyboard.setTexts([](const std::string& key) { return Localized(key); });
  workspace.setLanguage([] { return InterfaceLanguage(); });
  bluez::BluezBluetooth bluetooth(QDBusConnection::systemBus(), log);
  // The device table and the output each have a connection of their own: the table's may be made anew
  // while a stream plays. The output's loop thread is also where the microphone stream runs.
  pulse::PulseAudioHardware audioHardware(std::make_shared<pulse::PulseContext>(), mainQueue);
  pulse::PulseContext::Options audio;
  audio.threadName = "korvane-audio";
  auto outputContext = std::make_shared<pulse::PulseContext>(audio);
  // Each phone frame is written there within milliseconds of its arrival, whatever else the machine runs.
  // Bounded: at worst a silent system bus holds the start up this long, once.
  if (outputContext->threadId() != 0) {
    log.line(
        realtime::MakeRealtime(outputContext->threadId(), QDBusConnection::systemBus(), std::chrono::milliseconds(500))
            .line);
  }
  pulse::PulseAudioOutput audioOutput(outputContext);
  health::BusHealth health(QDBusConnection::sessionBus(), log);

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
  services.health = &health;
  services.addresses = desktop::DesktopAddresses();
  platform::install(services);

  const int result = Main();
  platform::install({});
  return result;
}
