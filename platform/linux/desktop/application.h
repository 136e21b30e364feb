#pragma once
// The application loop on QApplication, with SIGINT/SIGTERM turned into a normal termination.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "platform/loop.h"

namespace korvane::desktop {

// Requires a QApplication constructed before it, on the main thread; lives on that thread. At most one
// instance exists at a time (it owns the process's SIGINT and SIGTERM handlers while it lives, and puts
// the previous handlers back when destroyed).
class QtApplication final : public platform::Application {
 public:
  QtApplication();
  ~QtApplication() override;
  QtApplication(const QtApplication&) = delete;
  QtApplication& operator=(const QtApplication&) = delete;

  // Posts applicationDidFinishLaunching to run once the loop runs, delivers applicationWillTerminate once
  // when the loop is asked to stop (terminate(), the quit item, SIGINT, SIGTERM), then returns.
  void run(platform::ApplicationDelegate& delegate) override;
  // Stops the loop after the work already queued; also before run() or from inside a callback.
  void terminate() override;

 private:
  std::unique_ptr<QObject> context_;  // receiver of posted launch and quit calls
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  int signalPipe_[2] = {-1, -1};  // [0] read on the main thread, [1] written by the signal handler
};

}  // namespace korvane::desktop
