#pragma once
// Main-thread dispatch, the background queue and one-shot timers on Qt's event loop.
#include <QObject>
#include <QThreadPool>
#include <memory>

#include "platform/loop.h"

namespace korvane::desktop {

// Create on the main thread, after the QApplication. async() and after() may be called from any thread
// (the sound server's callbacks post from their own thread) as long as this object outlives the call;
// tasks still pending when it is destroyed are dropped.
class QtMainQueue final : public platform::MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;

  void async(std::function<void()> task) override;
  // Precise timers; the delay is rounded up to whole milliseconds so a task never runs early.
  void after(std::chrono::nanoseconds delay, std::function<void()> task) override;
  // Signals go through one eventfd watched by the main loop: a signal is an atomic flag, a slot in a list
  // reserved in advance and a write(2); nothing is allocated.
  std::unique_ptr<platform::Wakeup> wakeup(std::function<void()> task) override;

  struct Signals;

 private:
  std::unique_ptr<QObject> context_;  // lives on the main thread; queued calls are delivered to it
  std::shared_ptr<Signals> signals_;
};

// Work runs on threads of a pool this object owns; destruction waits for the work already started or queued.
// async() is called from the main thread.
class QtBackgroundQueue final : public platform::BackgroundQueue {
 public:
  QtBackgroundQueue();
  ~QtBackgroundQueue() override;

  void async(std::function<void()> work) override;

 private:
  QThreadPool pool_;
};

// Timers are created, moved, invalidated and destroyed on the main thread and fire there, also inside a
// menu's own event loop.
class QtTimers final : public platform::Timers {
 public:
  std::chrono::nanoseconds monotonic() override;
  std::unique_ptr<platform::Timer> oneShot(std::chrono::nanoseconds interval, std::function<void()> action) override;
};

// Milliseconds for a QTimer: at least `delay`, clamped to what a QTimer accepts.
int TimerMilliseconds(std::chrono::nanoseconds delay);

}  // namespace korvane::desktop
