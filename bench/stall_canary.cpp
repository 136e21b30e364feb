// Watches the machine itself while bench/real_binary.py measures: one thread pinned to each CPU the program
// may run on, at a real-time priority above the sound servers' where that is allowed, sleeps until a
// deadline every few ms and notes each wake-up that came late. A thread at that priority is late only when
// its CPU ran nothing of this machine's choosing (a virtual machine's CPU that the host did not run, or the
// kernel with preemption off), so a gap in the audio that falls in such a stall is the machine's, whatever
// played it.
//
// usage: korvane_stall_canary [--period-ms P] [--threshold-ms T]
// Prints one JSON line first ({"realtime": bool, "cpus": N, "period_ms": P, "threshold_ms": T}), then one
// line per late wake-up: "<cpu> <deadline, CLOCK_MONOTONIC s> <ms late>", flushed at once. Runs until
// killed.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex out;

double Seconds(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

void Watch(int cpu, long periodNs, double thresholdMs) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (;;) {
    due.tv_nsec += periodNs;
    while (due.tv_nsec >= 1'000'000'000) due.tv_nsec -= 1'000'000'000, ++due.tv_sec;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double lateMs = (Seconds(now) - Seconds(due)) * 1e3;
    if (lateMs > thresholdMs) {
      {
        const std::lock_guard lock(out);
        std::printf("%d %.6f %.2f\n", cpu, Seconds(due), lateMs);
        std::fflush(stdout);
      }
      due = now;  // one stall is one line, not one per deadline it missed
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int periodMs = 2;
  double thresholdMs = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--period-ms") periodMs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--threshold-ms") thresholdMs = std::atof(argv[i + 1]);
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  // Set before the threads start, so that each inherits it; without the right, they watch at normal
  // priority and the first line says so (their lateness then includes the machine's load).
  sched_param param{};
  param.sched_priority = 95;  // above PipeWire's data threads (88 when it may choose) and PulseAudio's
  const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  std::printf("{\"realtime\": %s, \"cpus\": %zu, \"period_ms\": %d, \"threshold_ms\": %.1f}\n",
              realtime ? "true" : "false", cpus.size(), periodMs, thresholdMs);
  std::fflush(stdout);
  std::vector<std::thread> watchers;
  for (int cpu : cpus) watchers.emplace_back(Watch, cpu, long(periodMs) * 1'000'000, thresholdMs);
  for (auto& w : watchers) w.join();
  return 0;
}
