#pragma once
// The strand that watches file descriptors is part of the platform's interface (platform/loop.h).
#include "platform/loop.h"
