#pragma once
// Real-time scheduling for the thread where the microphone stream runs: each phone frame is read, converted
// and written to the sound server there within a few milliseconds of its arrival, and an ordinary thread
// waits behind every busy process of the machine (a build on every core held one back 5.5 ms, longer than
// the stream's margin on a clean link). Sound servers and their clients ask for the same: SCHED_FIFO
// or SCHED_RR at a low priority, from the kernel where the process may (root, CAP_SYS_NICE, or an
// RLIMIT_RTPRIO above 0), else from RealtimeKit on the system bus.
#include <sys/types.h>

#include <QDBusConnection>
#include <chrono>
#include <string>

namespace korvane::realtime {

// The real-time priority asked for: the lowest but one, above every ordinary thread, below the sound
// server's own.
inline constexpr int kPriority = 2;
// The most CPU time a real-time thread of the process may take without sleeping (RLIMIT_RTTIME): a
// runaway thread is stopped rather than let it hold a CPU. RealtimeKit requires such a limit, at most
// its own (200 ms by default); the stream's thread sleeps after every frame.
inline constexpr std::chrono::microseconds kRunLimit{200'000};

struct Outcome {
  bool realtime = false;
  std::string line;  // what happened, for the log
};

// Asks for `thread` (a thread of this process, by its kernel id) to run at kPriority: from the kernel
// directly, else from RealtimeKit on `systemBus`, waiting for its answer at most `wait`. Sets the
// process's RLIMIT_RTTIME to kRunLimit first, unless it is lower already.
Outcome MakeRealtime(pid_t thread, const QDBusConnection& systemBus, std::chrono::milliseconds wait);

}  // namespace korvane::realtime
