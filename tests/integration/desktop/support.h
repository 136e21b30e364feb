#pragma once
// Helpers shared by the desktop backend's tests.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace korvane::desktop::test {

// Runs the event loop until `done` holds or `limit` has passed; whether `done` holds.
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  if (done()) return true;
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done() || clock.elapsed() > limit.count()) loop.quit();
  });
  tick.start(2);
  loop.exec();
  return done();
}

// Deletes what deleteLater() left behind.
inline void FlushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class RecordingLog final : public platform::Log {
 public:
  void line(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

}  // namespace korvane::desktop::test
