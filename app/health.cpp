// The link's health: published on every status shown, once a second while a microphone stream runs, and
// when it ends, which also logs its figures. The figures are the stream's, read under its lock on the main
// thread (app/receiver.h).
#include "app/health.h"

#include <chrono>
#include <cstdio>

#include "app/receiver.h"
#include "link/protocol.h"

namespace korvane {

namespace {

constexpr std::chrono::seconds kHealthPeriod{1};
constexpr double kFramesPerMs = 48.0;  // 48 kHz output frames

std::string millis(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

platform::StreamFigures FiguresOf(const audio::JitterStatistics& statistics, std::int32_t frames) {
  platform::StreamFigures figures;
  if (statistics.lastDelay) figures.delayMs = std::chrono::duration<double, std::milli>(*statistics.lastDelay).count();
  figures.driftPpm = statistics.driftPpm;
  figures.hiccups = statistics.hiccups;
  figures.droppedMs = double(statistics.droppedFrames) / kFramesPerMs;
  figures.compressedMs = double(statistics.compressedFrames + statistics.leftOut + statistics.repeated) / kFramesPerMs;
  figures.acknowledges = frames > 0 ? std::uint64_t(frames / link::kAcknowledgeEvery) : 0;
  return figures;
}

std::string FiguresLine(const platform::StreamFigures& figures) {
  char drift[32] = "unknown";
  if (figures.driftPpm) std::snprintf(drift, sizeof drift, "%.0f ppm", *figures.driftPpm);
  return "delay " + (figures.delayMs ? millis(*figures.delayMs) : std::string("unknown")) + ", drift " + drift + ", " +
         (figures.hiccups ? std::to_string(*figures.hiccups) : std::string("unknown")) + " hiccups caught up, " +
         millis(figures.droppedMs) + " dropped, " + millis(figures.compressedMs) + " compressed or slipped, " +
         std::to_string(figures.acknowledges) + " acknowledges sent";
}

void Receiver::publishHealth(bool readFigures) {
  // The figures are read once a second, under the stream's lock; a status shown in between goes out with
  // the figures last read.
  if (readFigures && health.streaming) {
    Held held(*stream);
    if (stream->buffers) health.figures = FiguresOf(stream->buffers->statistics(), stream->frames);
  }
  health.statusKey = statusKey.value_or("");
  auto* board = platform::services().health;
  if (!board) return;
  board->publish(health);
  if (health.streaming && !healthTimer) {
    healthTimer = platform::services().timers->oneShot(kHealthPeriod, [this] {
      publishHealth(/*readFigures=*/true);
      if (healthTimer) healthTimer->setFireDate(kHealthPeriod);
    });
  }
}

void Receiver::streamOpened() {
  health.figures = {};  // its figures follow once a second
  health.streaming = true;
  publishHealth();
}

void Receiver::streamEnded(const platform::StreamFigures& figures) {
  healthTimer.reset();
  health.streaming = false;
  health.figures = figures;
  platform::services().log->line("Korvane microphone stream ended: " + FiguresLine(figures));
  publishHealth();
}

}  // namespace korvane
