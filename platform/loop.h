#pragma once
// Application loop, main-thread dispatch, the background queue and one-shot timers.
#include <chrono>
#include <functional>
#include <memory>

namespace korvane::platform {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Delivered once the loop runs, on the main thread.
  virtual void applicationDidFinishLaunching() = 0;
  // Delivered once when the application terminates (quit item, SIGINT/SIGTERM), on the main thread.
  virtual void applicationWillTerminate() = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling (main) thread; returns only once the loop has stopped.
  virtual void run(ApplicationDelegate& delegate) = 0;
  // Normal termination: applicationWillTerminate, then the loop stops.
  virtual void terminate() = 0;
};

// A task that runs on the main thread after it has been signalled, once however many signals came in
// between. For work handed to the main thread again and again from another thread (an audio output's
// played buffers): signal() may be called from any thread and, in the real backend, allocates nothing.
// Destroying it (on any thread) drops a signal whose task has not run yet.
class Wakeup {
 public:
  virtual ~Wakeup() = default;
  virtual void signal() = 0;
};

// A thread of its own where work that must keep time runs, one task at a time, in order: the microphone
// stream's frames and its output's buffers. The core reaches it only through the services that deliver
// there (an output queue's callbacks, a channel's data), and through async.
class Strand {
 public:
  virtual ~Strand() = default;
  // Runs the task on the strand, after the current work; never inside this call.
  virtual void async(std::function<void()> task) = 0;
};

// A strand whose thread also watches file descriptors: how a channel delivers its data where the stream
// runs. The strand of an output queue (AudioOutputQueue::strand) is one, and a channel's setDelegate takes
// one, so the two meet without a cast.
class FdStrand : public Strand {
 public:
  class Watch {
   public:
    // Off the strand: returns once no callback of the watch runs, and none follows.
    virtual ~Watch() = default;
    // On the strand (inside the callback, for instance): no further callbacks, also not for a descriptor
    // that has ended.
    virtual void pause() = 0;
  };
  // `readable` runs on the strand, with the watch, each time `fd` has data to read or has ended. Off the
  // strand; the descriptor must stay open while the watch exists.
  virtual std::unique_ptr<Watch> watchReadable(int fd, std::function<void(Watch&)> readable) = 0;
  // Whether the calling thread is the strand's.
  virtual bool onStrand() const = 0;
};

// Tasks on the main thread. Everything the core does runs there, but for what a Strand runs.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // A repeatable task (see Wakeup). The queue must outlive it. This default posts one task per signal that
  // finds none pending, which allocates; a backend overrides it with a wake-up that does not.
  virtual std::unique_ptr<Wakeup> wakeup(std::function<void()> task);
  // Runs the task on the main thread after the current work.
  virtual void async(std::function<void()> task) = 0;
  // Runs the task once on the main thread, no earlier than `delay` from now.
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
};

// Work that must not hold up the main thread. The work runs on some other thread and must not touch
// state owned by the main thread.
class BackgroundQueue {
 public:
  virtual ~BackgroundQueue() = default;
  virtual void async(std::function<void()> work) = 0;
};

// A one-shot timer that fires on the main thread, also while a menu is open.
class Timer {
 public:
  virtual ~Timer() = default;
  // Moves the deadline to `fromNow` from now (also after the timer was created with another one). A timer
  // that has fired is armed again, once more, so that a deadline that keeps moving needs no new timer.
  virtual void setFireDate(std::chrono::nanoseconds fromNow) = 0;
  // The timer never fires afterwards. Destroying the timer invalidates it too.
  virtual void invalidate() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // The monotonic clock the timers run on, from an arbitrary origin.
  virtual std::chrono::nanoseconds monotonic() = 0;
  // An armed one-shot timer; `action` runs on the main thread when it fires.
  virtual std::unique_ptr<Timer> oneShot(std::chrono::nanoseconds interval, std::function<void()> action) = 0;
};

}  // namespace korvane::platform
