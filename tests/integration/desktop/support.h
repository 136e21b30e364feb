#pragma once
// Helpers shared by the desktop backend's tests.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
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

// What a program run by RunServing did: whether it ended in time, its exit code (-1 when it crashed or
// did not end) and its standard output.
struct ProgramResult {
  bool finished = false;
  int exitCode = -1;
  QByteArray out;
};

// Runs a program while this process keeps serving its event loop (it may own the clipboard the program
// reads), for at most `limit`; a program still running then is killed.
inline ProgramResult RunServing(const QString& program, const QStringList& arguments,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  QProcess process;
  process.start(program, arguments);
  ProgramResult r;
  if (!process.waitForStarted(5000)) return r;
  r.finished = RunUntil([&] { return process.state() == QProcess::NotRunning; }, limit);
  if (!r.finished) {
    process.kill();
    process.waitForFinished(2000);
    return r;
  }
  r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  r.out = process.readAllStandardOutput();
  return r;
}

// Deletes what deleteLater() left behind.
inline void FlushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class RecordingLog final : public platform::Log {
 public:
  void line(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

}  // namespace korvane::desktop::test
