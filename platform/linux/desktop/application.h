#pragma once
// The application loop on QApplication, with SIGINT, SIGTERM and SIGHUP turned into a normal termination.
#include <QApplication>
#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>

#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/loop.h"

namespace korvane::desktop {

// Requires a QApplication constructed before it, on the main thread; lives on that thread. At most one
// instance exists at a time (it owns the process's SIGINT, SIGTERM and SIGHUP handlers while it lives, and puts
// the previous handlers back when destroyed).
class QtApplication final : public platform::Application {
 public:
  QtApplication();
  ~QtApplication() override;
  QtApplication(const QtApplication&) = delete;
  QtApplication& operator=(const QtApplication&) = delete;

  // Posts applicationDidFinishLaunching to run once the loop runs, delivers applicationWillTerminate once
  // when the loop is asked to stop (terminate(), the quit item, SIGINT, SIGTERM, SIGHUP), then returns.
  void run(platform::ApplicationDelegate& delegate) override;
  // Stops the loop after the work already queued; also before run() or from inside a callback. Asked
  // for before the launch callback has run, it waits for it.
  void terminate() override;

 private:
  // Ends the loop now, or once the launch callback has returned. Main thread.
  void quitAfterLaunch();

  std::unique_ptr<QObject> context_;  // receiver of posted launch and quit calls
  bool launched_ = false;             // the launch callback of the running loop has returned; main thread
  bool quitPending_ = false;          // a quit came before that; main thread
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  platform::UniqueFd signalRead_;   // read on the main thread
  platform::UniqueFd signalWrite_;  // written by the signal handler
};

}  // namespace korvane::desktop

namespace korvane::desktop {

// Makes the process's QApplication. Without a display to show it on (neither DISPLAY nor WAYLAND_DISPLAY,
// or one that cannot be reached), where the toolkit would abort, it logs one line saying what is missing
// and ends the process with status 1 instead. `argc` and `argv` outlive the application. Main thread.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv, platform::Log& log);

// One Korvane per user session: the session-bus name org.korvane.Korvane, or, where the session bus cannot
// say, a lock on $XDG_RUNTIME_DIR/korvane.lock (an absolute path; the lock file is opened without following
// a symbolic link). Held while the object lives. Main thread, after OpenDisplay.
class SingleInstance {
 public:
  SingleInstance();
  // With `bus` for the name and `runtimeDirectory` for the lock.
  SingleInstance(QDBusConnection bus, const QString& runtimeDirectory);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether this is the one Korvane of the session. False when another holds the name or the lock, and
  // also when neither could be taken (then problem() says why): Korvane goes on only with one held.
  bool acquired() const { return acquired_; }
  // Why the lock could not be taken, for a reason other than another holder; empty otherwise.
  const std::string& problem() const { return problem_; }

  static constexpr const char* kBusName = "org.korvane.Korvane";

 private:
  void lock(const QString& runtimeDirectory);

  QDBusConnection bus_;
  bool acquired_ = false;
  bool named_ = false;       // holds kBusName on the session bus
  platform::UniqueFd lock_;  // the lock file, held open
  std::string problem_;
};

}  // namespace korvane::desktop
