#include "platform/linux/desktop/queues.h"

#include "platform/linux/desktop/callback_guard.h"

#include <QThread>
#include <QTimer>
#include <climits>

namespace korvane::desktop {

int TimerMilliseconds(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// ---- main queue

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> task) {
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
  QMetaObject::invokeMethod(
      context,
      [context, ms, task = std::move(task)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(task));
      },
      Qt::QueuedConnection);
}

// ---- background queue

QtBackgroundQueue::QtBackgroundQueue() = default;

QtBackgroundQueue::~QtBackgroundQueue() { pool_.waitForDone(); }

void QtBackgroundQueue::async(std::function<void()> work) { pool_.start(std::move(work)); }

// ---- timers

namespace {

class QtTimer final : public platform::Timer {
 public:
  QtTimer(std::chrono::nanoseconds interval, std::function<void()> action)
      : timer_(new QTimer), action_(std::move(action)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, timer_, [this, scope = guard_.scope()] {
      if (!valid_) return;
      valid_ = false;      // one-shot: spent once fired
      scope.run(action_);  // may destroy this timer: nothing of it is touched afterwards
    });
    timer_->start(TimerMilliseconds(interval));
  }

  ~QtTimer() override {
    timer_->stop();
    // The action may destroy its own timer (a connection's inactivity timeout tears the connection down);
    // the QTimer is then still emitting and goes later.
    guard_.release(timer_);
  }

  void setFireDate(std::chrono::nanoseconds fromNow) override {
    if (!valid_) return;
    timer_->start(TimerMilliseconds(fromNow));
  }

  void invalidate() override {
    valid_ = false;
    timer_->stop();
  }

 private:
  QTimer* timer_;
  std::function<void()> action_;
  bool valid_ = true;
  CallbackGuard guard_;
};

}  // namespace

std::chrono::nanoseconds QtTimers::monotonic() { return std::chrono::steady_clock::now().time_since_epoch(); }

std::unique_ptr<platform::Timer> QtTimers::oneShot(std::chrono::nanoseconds interval, std::function<void()> action) {
  return std::make_unique<QtTimer>(interval, std::move(action));
}

}  // namespace korvane::desktop
