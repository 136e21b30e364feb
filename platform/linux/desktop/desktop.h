#pragma once
// The Qt desktop backend: loop, queues and timers, tray status item, prompt panel, clipboard, defaults,
// workspace and log.
#include "platform/linux/desktop/application.h"
#include "platform/linux/desktop/defaults.h"
#include "platform/linux/desktop/log.h"
#include "platform/linux/desktop/panel.h"
#include "platform/linux/desktop/pasteboard.h"
#include "platform/linux/desktop/queues.h"
#include "platform/linux/desktop/tray.h"
#include "platform/linux/desktop/workspace.h"
