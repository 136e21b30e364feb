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
#include <string>
#include <thread>
#include <vector>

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

// The refused case's checks, in a process that may not take real-time scheduling: run only by the test
// below, in a process of its own.
// What the child's checks end with when they passed; a run that selected no test ends with 0.
constexpr int kChecked = 42;

TEST(Realtime, DISABLED_RefusedInAProcessThatMayNot) {
  {
    Waiting stream;
    const Outcome outcome = MakeRealtime(stream.id(), NoBus(), 100ms);
    EXPECT_FALSE(outcome.realtime);
    EXPECT_EQ(outcome.line.rfind("Korvane's audio thread keeps the usual priority: not allowed here (Operation "
                                 "not permitted), and RealtimeKit refused: ",
                                 0),
              0u)
        << outcome.line;
    EXPECT_EQ(sched_getscheduler(stream.id()), SCHED_OTHER);
  }
  if (!HasFailure()) _exit(kChecked);
}

TEST(Realtime, RefusedEverywhereTheThreadKeepsTheUsualPriorityAndTheLineSaysWhy) {
  // A process that may not: a child of the test that gives up root and any real-time priority limit and
  // then starts this test binary afresh for the checks above. Between fork and exec only what is safe in
  // a copy of a process with other threads (Qt's D-Bus thread runs by now, and a lock it held at the fork
  // would stay held in the copy for good): everything the child needs is made before the fork.
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) variables.emplace_back(*e);
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=Realtime.DISABLED_RefusedInAProcessThatMayNot",
              disabled = "--gtest_also_run_disabled_tests";
  char* arguments[] = {self.data(), filter.data(), disabled.data(), nullptr};
  const bool root = geteuid() == 0;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
    if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(11);
    execve(self.c_str(), arguments, environment.data());
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChecked) << "10: RLIMIT_RTPRIO, 11: giving up root, 12: exec; 1: the checks";
}

}  // namespace
}  // namespace korvane::realtime
