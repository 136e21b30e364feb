#pragma once
// The link's health: the figures of a microphone stream, from its jitter queue's statistics.
#include <cstdint>
#include <string>

#include "audio/jitter_queue.h"
#include "platform/health.h"

namespace korvane {

// `frames`: the phone's blocks that went to the output (the Receiver's `frames`).
platform::StreamFigures FiguresOf(const audio::JitterStatistics& statistics, std::int32_t frames);
// The figures as one line of text, for the log at a stream's end.
std::string FiguresLine(const platform::StreamFigures& figures);

}  // namespace korvane
