#include "platform/linux/desktop/queues.h"

#include "platform/linux/desktop/callback_guard.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

namespace korvane::desktop {

int TimerMilliseconds(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// ---- main queue

namespace {

struct WakeupState {
  explicit WakeupState(std::function<void()> t) : task(std::move(t)) {}
  std::function<void()> task;        // main thread only
  std::atomic<bool> pending{false};  // signalled, task not yet run
  std::atomic<bool> alive{true};
};

}  // namespace

// Shared by the queue and its wake-ups, so a wake-up that outlives the queue's loop does no harm.
struct QtMainQueue::Signals {
  static constexpr std::size_t kReserved = 64;
  Signals() {
    ready.reserve(kReserved);
    running.reserve(kReserved);
  }
  ~Signals() {
    if (fd >= 0) ::close(fd);
  }
  void signal(const std::shared_ptr<WakeupState>& state) {
    if (state->pending.exchange(true)) return;
    {
      std::lock_guard lock(mutex);
      ready.push_back(state);  // within the reserved capacity while fewer than 64 wake-ups are live
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  // A task from another thread: it crosses under `mutex` and the eventfd, not through Qt's event queue,
  // whose own locks are invisible to ThreadSanitizer (and to anyone reading this code).
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  // Main thread, when the eventfd is readable.
  void run() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(mutex);
      running.swap(ready);
      posted.swap(tasks);
    }
    for (const auto& state : running) {
      state->pending.store(false);
      if (state->alive.load()) state->task();
    }
    running.clear();
    for (auto& task : posted) task();
  }

  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mutex;
  std::vector<std::shared_ptr<WakeupState>> ready;    // guarded by mutex
  std::vector<std::shared_ptr<WakeupState>> running;  // main thread
  std::vector<std::function<void()>> tasks;           // posted from other threads; guarded by mutex
};

namespace {

class QtWakeup final : public platform::Wakeup {
 public:
  QtWakeup(std::shared_ptr<QtMainQueue::Signals> hub, std::function<void()> task)
      : signals_(std::move(hub)), state_(std::make_shared<WakeupState>(std::move(task))) {}
  ~QtWakeup() override { state_->alive.store(false); }
  void signal() override { signals_->signal(state_); }

 private:
  std::shared_ptr<QtMainQueue::Signals> signals_;
  std::shared_ptr<WakeupState> state_;
};

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()), signals_(std::make_shared<Signals>()) {
  if (signals_->fd >= 0) {
    auto* notifier = new QSocketNotifier(signals_->fd, QSocketNotifier::Read, context_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, context_.get(), [hub = signals_.get()] { hub->run(); });
  }
}

QtMainQueue::~QtMainQueue() = default;

std::unique_ptr<platform::Wakeup> QtMainQueue::wakeup(std::function<void()> task) {
  if (signals_->fd < 0) return MainQueue::wakeup(std::move(task));
  return std::make_unique<QtWakeup>(signals_, std::move(task));
}

void QtMainQueue::async(std::function<void()> task) {
  if (QThread::currentThread() != context_->thread() && signals_->fd >= 0) return signals_->post(std::move(task));
  // Posting an event is thread-safe; the call runs in the context's (main) thread.
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::after(std::chrono::nanoseconds delay, std::function<void()> task) {
  const int ms = TimerMilliseconds(delay);
  QObject* context = context_.get();
  if (QThread::currentThread() == context->thread()) {
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(task));
    return;
  }
  // A timer needs a Qt event loop in the calling thread; foreign threads have none, so the timer is
  // started on the main thread (later than now, which keeps "no earlier than").
  async([context, ms, task = std::move(task)]() mutable {
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(task));
  });
}

// ---- background queue

QtBackgroundQueue::QtBackgroundQueue() = default;

QtBackgroundQueue::~QtBackgroundQueue() { pool_.waitForDone(); }

void QtBackgroundQueue::async(std::function<void()> work) { pool_.start(std::move(work)); }

// ---- timers

namespace {

// Moving the deadline later does not restart the QTimer (a restart registers a new timer with the event
// dispatcher, which allocates; a connection's inactivity deadline moves with every chunk received): the
// deadline is noted, and a QTimer that fires before it is started again for the rest, once.
class QtTimer final : public platform::Timer {
 public:
  using Clock = std::chrono::steady_clock;

  QtTimer(std::chrono::nanoseconds interval, std::function<void()> action)
      : timer_(new QTimer), action_(std::move(action)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, [this, scope = guard_.scope()] {
      if (!valid_) return;
      const Clock::time_point now = Clock::now();
      if (deadline_ > now) {  // moved later since it was started: once more, for the rest
        arm(deadline_ - now);
        return;
      }
      // One-shot: the QTimer stays stopped until setFireDate arms it again.
      scope.run(action_);  // may destroy this timer: nothing of it is touched afterwards
    });
    arm(interval);
  }

  ~QtTimer() override {
    timer_->stop();
    // The action may destroy its own timer (a connection's inactivity timeout tears the connection down);
    // the QTimer is then still emitting and goes later.
    guard_.release(timer_);
  }

  void setFireDate(std::chrono::nanoseconds fromNow) override {
    if (!valid_) return;
    const Clock::time_point deadline = Clock::now() + fromNow;
    if (timer_->isActive() && deadline >= armedFor_) {
      deadline_ = deadline;  // later: the QTimer runs on and is started again when it fires
      return;
    }
    arm(fromNow);
  }

  void invalidate() override {
    valid_ = false;
    timer_->stop();
  }

 private:
  void arm(std::chrono::nanoseconds fromNow) {
    const int ms = TimerMilliseconds(fromNow);
    deadline_ = Clock::now() + fromNow;
    armedFor_ = Clock::now() + std::chrono::milliseconds(ms);
    timer_->start(ms);
  }

  QTimer* timer_;
  std::function<void()> action_;
  bool valid_ = true;
  Clock::time_point deadline_{};  // when the action is due
  Clock::time_point armedFor_{};  // when the QTimer fires
  CallbackGuard guard_;
};

}  // namespace

std::chrono::nanoseconds QtTimers::monotonic() { return std::chrono::steady_clock::now().time_since_epoch(); }

std::unique_ptr<platform::Timer> QtTimers::oneShot(std::chrono::nanoseconds interval, std::function<void()> action) {
  return std::make_unique<QtTimer>(interval, std::move(action));
}

}  // namespace korvane::desktop
