#pragma once
// The one installable set of platform services. The executable installs the real backend; unit tests
// install fakes. Every pointer is owned by whoever installed the set and outlives its use.
#include <string>

#include "platform/audio.h"
#include "platform/bluetooth.h"
#include "platform/defaults.h"
#include "platform/health.h"
#include "platform/keyboard.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/menu.h"
#include "platform/panel.h"
#include "platform/pasteboard.h"
#include "platform/strings.h"
#include "platform/workspace.h"

namespace korvane::platform {

// Addresses the application opens; settings of the application, chosen by the backend.
struct Addresses {
  std::string soundSettings;  // opens the desktop's sound settings, where the input is chosen by hand
  std::string driverPage;     // how to set up the loopback device; its path ends in "/blackhole/"
};

struct Services {
  Application* application = nullptr;
  MainQueue* mainQueue = nullptr;
  BackgroundQueue* background = nullptr;
  Timers* timers = nullptr;
  BluetoothService* bluetooth = nullptr;
  AudioOutput* audioOutput = nullptr;
  AudioHardware* audioHardware = nullptr;
  KeyboardEvents* keyboard = nullptr;
  Pasteboard* pasteboard = nullptr;
  Defaults* defaults = nullptr;
  StringTables* strings = nullptr;
  StatusBar* statusBar = nullptr;
  Windows* windows = nullptr;
  Workspace* workspace = nullptr;
  Log* log = nullptr;
  HealthBoard* health = nullptr;
  Addresses addresses;
};

// The installed set. Main thread only.
Services& services();
void install(const Services& set);

}  // namespace korvane::platform
