// Real-time scheduling for one thread of the process, from the kernel itself, and what is left when the
// process may not have it and no RealtimeKit answers.
#include "platform/linux/realtime/realtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::realtime {
namespace {

using namespace std::chrono_literals;

// A thread that waits until the test ends it; its kernel id.
class Waiting {
 public:
  Waiting()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          id_ = gettid();
          changed_.notify_all();
          changed_.wait(lock, [this] { return done_; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return id_ != 0; });
  }
  ~Waiting() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  pid_t id() const { return id_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t id_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// Whether the kernel lets this process take real-time scheduling at all (root without CAP_SYS_NICE in a
// container may not): asked for a thread of its own.
bool MayTakeRealtime() {
  Waiting probe;
  sched_param param{};
  param.sched_priority = kPriority;
  return sched_setscheduler(probe.id(), SCHED_FIFO, &param) == 0;
}

// No bus: a refusal of the kernel leaves nothing else to ask.
QDBusConnection NoBus() { return QDBusConnection(QStringLiteral("korvane-no-bus")); }

TEST(Realtime, TheThreadAloneRunsUnderFifoAtItsPriorityWithinTheRunLimit) {
  if (!MayTakeRealtime()) GTEST_SKIP() << "the kernel gives this process no real-time scheduling";
  Waiting stream, other;
  const Outcome outcome = MakeRealtime(stream.id(), NoBus(), 100ms);
  EXPECT_TRUE(outcome.realtime) << outcome.line;
  EXPECT_EQ(outcome.line, "Korvane's audio thread runs at real-time priority (SCHED_FIFO 2)");
  EXPECT_EQ(sched_getscheduler(stream.id()), SCHED_FIFO | SCHED_RESET_ON_FORK);
  sched_param param{};
  ASSERT_EQ(sched_getparam(stream.id(), &param), 0);
  EXPECT_EQ(param.sched_priority, kPriority);
  // The process's other threads, and this one, as they were.
  EXPECT_EQ(sched_getscheduler(other.id()), SCHED_OTHER);
  EXPECT_EQ(sched_getscheduler(gettid()), SCHED_OTHER);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, rlim_t(kRunLimit.count()));
  EXPECT_EQ(limit.rlim_max, rlim_t(kRunLimit.count()));
}

TEST(Realtime, RefusedEverywhereTheThreadKeepsTheUsualPriorityAndTheLineSaysWhy) {
  // A process that may not: a child of the test that gave up root and any real-time priority limit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(11);
    Waiting stream;
    const Outcome outcome = MakeRealtime(stream.id(), NoBus(), 100ms);
    if (outcome.realtime) _exit(12);
    if (outcome.line.rfind(
            "Korvane's audio thread keeps the usual priority: not allowed here (Operation not permitted), "
            "and RealtimeKit refused: ",
            0) != 0) {
      _exit(13);
    }
    if (sched_getscheduler(stream.id()) != SCHED_OTHER) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane::realtime
