// Main queue, background queue and one-shot timers on the running Qt loop.
#include <gtest/gtest.h>

#include <QMenu>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/linux/desktop/queues.h"
#include "support.h"

namespace korvane::desktop {
namespace {

using namespace std::chrono_literals;
using test::RunUntil;

// Exercises the main queue, the background queue and one-shot timers on the live Qt loop. The
// tests post work and then turn the loop, mostly with RunUntil(), and the callbacks report through
// local variables they capture by reference. To show that something does not happen, a test queues
// a later marker task and runs the loop until that marker has run. The thread check compares the
// current thread with the one the application object belongs to, so that object has to exist
// before a test uses it.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

TEST(MainQueue, RunsTasksOnTheMainThreadInDeadlineOrder) {
  QtMainQueue queue;
  std::vector<std::string> order;
  bool allOnMain = true;
  // The name is captured by copy, because the parameter is gone by the time the task runs.
  auto record = [&](std::string name) {
    return [&, name] {
      allOnMain = allOnMain && onMainThread();
      order.push_back(name);
    };
  };
  // Posted in the reverse of the expected order, so the result can only come from the deadlines.
  queue.after(30ms, record("after 30 ms"));
  queue.after(10ms, record("after 10 ms"));
  queue.async(record("async"));
  ASSERT_TRUE(RunUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"async", "after 10 ms", "after 30 ms"}));
  EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, AfterNeverRunsEarly) {
  QtMainQueue queue;
  QElapsedTimer clock;
  // Started before the task is posted, so the measured time covers the whole delay.
  clock.start();
  // -1 means "has not run"; the loop below waits for it to change.
  qint64 ranAfterNs = -1;
  // Not a whole number of milliseconds: rounded up, never down.
  queue.after(20ms + 300us, [&] { ranAfterNs = clock.nsecsElapsed(); });
  ASSERT_TRUE(RunUntil([&] { return ranAfterNs >= 0; }));
  EXPECT_GE(ranAfterNs, std::chrono::nanoseconds(20ms + 300us).count());
  // 20.3 ms becomes 21, since 20 would let the task run 0.3 ms early. A deadline already past
  // becomes 0.
  EXPECT_EQ(TimerMilliseconds(20ms + 300us), 21);
  EXPECT_EQ(TimerMilliseconds(-5ms), 0);
}

TEST(MainQueue, TasksPostedFromAWorkerThreadLandOnTheMainThread) {
  QtMainQueue queue;
  std::atomic<int> ran{0};
  std::atomic<bool> allOnMain{true};
  auto task = [&] {
    if (!onMainThread()) allOnMain = false;
    ++ran;
  };
  std::thread worker([&] {
    queue.async(task);
    queue.after(5ms, task);
  });
  // The worker is done before the main thread turns its loop, so both tasks were posted from
  // outside while the loop stood still.
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return ran == 2; }));
  EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, WakeupRunsOnTheMainThreadOnceForTheSignalsInBetween) {
  QtMainQueue queue;
  std::atomic<int> runs{0};
  std::atomic<bool> allOnMain{true};
  auto wakeup = queue.wakeup([&] {
    if (!onMainThread()) allOnMain = false;
    ++runs;
  });
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) wakeup->signal();
  });
  // Joining first is what makes the count exact: all 100 signals are given before the main thread
  // can run the callback even once.
  worker.join();
  ASSERT_TRUE(RunUntil([&] { return runs >= 1; }));
  bool over = false;
  // Leaves 20 ms of running loop in which a surplus run would show up.
  queue.after(20ms, [&] { over = true; });
  ASSERT_TRUE(RunUntil([&] { return over; }));
  EXPECT_EQ(runs, 1) << "the signals came before the main thread ran: one run";
  EXPECT_TRUE(allOnMain);
  wakeup->signal();
  ASSERT_TRUE(RunUntil([&] { return runs == 2; })) << "signalled again after it ran: runs again";

  // A wake-up destroyed with its signal still pending never runs.
  wakeup->signal();
  // The signal is pending and the loop has not turned since, so the callback may not run any more;
  // the count stays at 2.
  wakeup.reset();
  over = false;
  queue.after(20ms, [&] { over = true; });
  ASSERT_TRUE(RunUntil([&] { return over; }));
  EXPECT_EQ(runs, 2);
}

TEST(BackgroundQueue, RunsWorkOffTheMainThreadAndWaitsForItOnDestruction) {
  std::atomic<bool> finished{false};
  // Starts as true, so the final check also proves that the task ran and stored its answer.
  std::atomic<bool> ranOnMain{true};
  {
    QtBackgroundQueue queue;
    queue.async([&] {
      ranOnMain = onMainThread();
      std::this_thread::sleep_for(50ms);  // still running when the queue goes away
      finished = true;
    });
  }
  // The loop was never turned and nothing else waited, so only the queue's destructor can have
  // held the test for the 50 ms.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ranOnMain);
}

// What a test does to a timer right after arming it.
struct TimerCase {
  const char* name;
  std::chrono::milliseconds armed;
  // Takes the owning pointer by reference, so a case can destroy the timer as well as call it.
  std::function<void(std::unique_ptr<platform::Timer>&)> then;
  int expectedFires;
  std::chrono::milliseconds notBefore;  // earliest allowed firing, from arming
};
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class TimerTest : public testing::TestWithParam<TimerCase> {};

TEST_P(TimerTest, FiresOnlyAsArmed) {
  const TimerCase& c = GetParam();
  QtTimers timers;
  QtMainQueue queue;
  int fires = 0;
  bool firedOnMain = true;
  qint64 firedAtMs = -1;
  QElapsedTimer clock;
  clock.start();
  std::unique_ptr<platform::Timer> timer = timers.oneShot(c.armed, [&] {
    ++fires;
    firedOnMain = onMainThread();
    firedAtMs = clock.elapsed();
  });
  // Runs before the loop turns, so even a 10 ms timer cannot fire before the case has changed it.
  c.then(timer);
  // Well past every deadline of the table.
  bool over = false;
  queue.after(250ms, [&] { over = true; });
  ASSERT_TRUE(RunUntil([&] { return over; }));
  EXPECT_EQ(fires, c.expectedFires);
  // Cases that expect no firing leave firedAtMs at -1, which has no meaning as a time.
  if (c.expectedFires > 0) {
    EXPECT_TRUE(firedOnMain);
    EXPECT_GE(firedAtMs, c.notBefore.count());
  }
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerTest,
                         testing::Values(TimerCase{"Armed", 10ms, [](auto&) {}, 1, 10ms},
                                         TimerCase{"MovedLater", 10ms, [](auto& t) { t->setFireDate(150ms); }, 1,
                                                   150ms},
                                         TimerCase{"MovedLaterThenEarlier", 10ms,
                                                   [](auto& t) {
                                                     // 1000 ms lies beyond the 250 ms the test watches,
                                                     // so the one expected firing comes only if the
                                                     // second call replaces this deadline with 50 ms.
                                                     t->setFireDate(1000ms);
                                                     t->setFireDate(50ms);
                                                   },
                                                   1, 50ms},
                                         TimerCase{"Invalidated", 10ms, [](auto& t) { t->invalidate(); }, 0, 0ms},
                                         TimerCase{"MovedAfterInvalidation", 10ms,
                                                   [](auto& t) {
                                                     // Invalidation is final: the new deadline of 20 ms
                                                     // falls well inside the watched time and still must
                                                     // not fire.
                                                     t->invalidate();
                                                     t->setFireDate(20ms);
                                                   },
                                                   0, 0ms},
                                         TimerCase{"Destroyed", 10ms, [](auto& t) { t.reset(); }, 0, 0ms}),
                         [](const testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

TEST(Timers, MovedTimerDoesNotFireAtItsOldDeadline) {
  QtTimers timers;
  QtMainQueue queue;
  std::vector<std::string> order;
  auto timer = timers.oneShot(10ms, [&] { order.push_back("timer"); });
  timer->setFireDate(300ms);
  // The marker lies between the two deadlines, 10 ms and 300 ms. If the old one still counted,
  // "timer" would come first.
  queue.after(100ms, [&] { order.push_back("marker"); });
  ASSERT_TRUE(RunUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"marker", "timer"}));
}

TEST(Timers, AFiredTimerIsArmedAgainByANewDeadline) {
  QtTimers timers;
  // Declared ahead of the assignment so that the callback can reach the timer through its
  // reference; the callback runs from the loop, when the pointer is already set.
  std::unique_ptr<platform::Timer> timer;
  int fires = 0;
  timer = timers.oneShot(5ms, [&] {
    // Only the first firing arms the timer again; the second leaves it alone, so a third would
    // have to come from the timer itself.
    if (++fires == 1) timer->setFireDate(20ms);
  });
  ASSERT_TRUE(RunUntil([&] { return fires == 2; }));
  // One-shot again: it does not fire a third time.
  bool over = false;
  QtMainQueue queue;
  queue.after(100ms, [&] { over = true; });
  ASSERT_TRUE(RunUntil([&] { return over; }));
  EXPECT_EQ(fires, 2);
  // Invalidated, nothing arms it any more.
  timer->invalidate();
  timer->setFireDate(5ms);
  over = false;
  queue.after(50ms, [&] { over = true; });
  ASSERT_TRUE(RunUntil([&] { return over; }));
  EXPECT_EQ(fires, 2);
}

TEST(Timers, ActionMayDestroyItsOwnTimer) {
  QtTimers timers;
  std::unique_ptr<platform::Timer> timer;
  int fires = 0;
  timer = timers.oneShot(5ms, [&] {
    ++fires;
    timer->invalidate();
    // Destroys the timer while its own callback is still running, so nothing after this line may
    // use it.
    timer.reset();  // what tearing a connection down does from its inactivity timeout
  });
  ASSERT_TRUE(RunUntil([&] { return timer == nullptr; }));
  // The count is checked only after deletions that Qt had deferred are carried out as well.
  test::FlushDeferredDeletes();
  EXPECT_EQ(fires, 1);
}

TEST(Timers, FireWhileAMenuRunsItsOwnLoop) {
  QtTimers timers;
  QMenu menu;
  menu.addAction(QStringLiteral("Item"));
  int fires = 0;
  auto timer = timers.oneShot(20ms, [&] {
    ++fires;
    menu.close();  // ends the menu's loop
  });
  // Opens the menu in its own loop, as a menu held open by the user; a guard closes it if nothing does.
  QTimer::singleShot(3000, &menu, [&] { menu.close(); });
  // Blocks in the menu's nested loop until the menu closes. If the timer did not fire there, the 3
  // s guard would end the loop and the count would be 0, a failure and not a hang.
  menu.exec(QPoint(10, 10));
  EXPECT_EQ(fires, 1);
}

}  // namespace
}  // namespace korvane::desktop
