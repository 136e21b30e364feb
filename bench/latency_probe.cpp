// The phone's side of one microphone connection to the real korvane, for bench/real_binary.py: sends
// marked frames (bench/recording.h) on the channel's socket on a schedule and records "BlackHole 2ch" to
// find when each frame's first sample arrived. With --floor it sends nothing to korvane and plays the
// converted frames through a plain playback client instead: the sound server's own floor.
//
// usage: korvane_latency_probe (--fd N | --floor) [--frames N] [--burst B] [--period-ms P] [--jitter-us J]
//                              [--trace FILE]  (each frame's send time from the first and its latency, in ms)
// Prints one JSON object: median, p99 and max latency in ms, frames matched, frames of silence inside the
// stream and where each gap began, acknowledge bytes received, frames this program sent more than 5 ms after
// they were due (when each was due and how late it went), and whether it could send at real-time priority.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "bench/recording.h"

namespace korvane::bench {
namespace {

bool SendAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n, length -= std::size_t(n);
  }
  return true;
}

int Probe(int argc, char** argv) {
  int fd = -1, frames = 500, burst = 1, periodMs = 20, jitterUs = 0;
  bool floor = false;
  std::string trace;  // a file for each frame's send time and latency, in ms
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--fd")
      fd = next();
    else if (a == "--floor")
      floor = true;
    else if (a == "--frames")
      frames = next();
    else if (a == "--burst")
      burst = std::max(1, next());
    else if (a == "--period-ms")
      periodMs = next();
    else if (a == "--jitter-us")
      jitterUs = next();
    else if (a == "--trace" && i + 1 < argc)
      trace = argv[++i];
  }
  if (fd < 0 && !floor) {
    std::fprintf(stderr, "usage: korvane_latency_probe (--fd N | --floor) [options]\n");
    return 2;
  }
  Recorder recorder;
  if (!recorder.open()) return 1;
  recorder.start();
  PlainClient plain;
  std::atomic<int> acks{0};
  std::thread reader;
  if (floor) {
    if (!plain.open()) return 1;
  } else {
    if (!SendAll(fd, link::kHandshakeMicrophone.data(), link::kHandshakeMicrophone.size())) return 1;
    std::uint8_t reply[8];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) return 1;
      got += std::size_t(n);
    }
    if (std::memcmp(reply, link::kReplyReady.data(), 8) != 0) return 1;
    reader = std::thread([fd, &acks] {
      std::uint8_t chunk[256];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) acks += chunk[i] == link::kAcknowledge;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the output settles

  // A phone is a device of its own: the desktop's load does not delay its frames. The sending thread
  // (this one; the recorder's and the reader's started before) runs at a real-time priority where that is
  // allowed, so that a late frame is the machine stalling, not the load of the programs beside it.
  sched_param param{};
  param.sched_priority = 50;
  const bool realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

  std::map<std::int16_t, Clock::time_point> sent;
  std::int16_t value = 1000;
  std::uint32_t seed = 12345;
  const auto start = Clock::now();
  int lateSends = 0;
  std::string lateWhere;  // when each late frame was due, in ms from the first send, and how late it went
  for (int k = 0; k < frames; k += burst) {
    seed = seed * 1664525u + 1013904223u;
    const auto late = std::chrono::microseconds(jitterUs ? (seed >> 8) % std::uint32_t(jitterUs) : 0);
    const auto due = start + std::chrono::milliseconds(periodMs) * (k / burst) + late;
    std::this_thread::sleep_until(due);
    for (int b = 0; b < burst; ++b, value = std::int16_t(value + 7)) {
      const auto frame = MarkedFrame(value);
      sent[value] = Clock::now();
      // This program's own stalls: a frame sent well after it was due is a late phone, not the receiver.
      if (sent[value] - due > std::chrono::milliseconds(5)) {
        ++lateSends;
        const auto ms = [](Clock::duration d) {
          return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        lateWhere += (lateWhere.empty() ? "" : ", ") + std::string("[") + std::to_string(ms(due - start)) + ", " +
                     std::to_string(ms(sent[value] - due)) + "]";
      }
      if (floor) {
        plain.write(frame.data() + link::kFrameTag.size());
      } else if (!SendAll(fd, frame.data(), frame.size())) {
        return 1;
      }
    }
  }
  const auto last = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the last frames arrive, and their acks
  const auto arrivals = recorder.stop();
  if (reader.joinable()) {
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
  }

  std::vector<double> ms;
  std::vector<std::pair<double, double>> traced;
  std::map<std::int16_t, bool> seen;
  for (const auto& a : arrivals) {
    auto it = sent.find(a.value);
    if (it == sent.end() || seen[a.value]) continue;
    seen[a.value] = true;
    ms.push_back(std::chrono::duration<double, std::milli>(a.at - it->second).count());
    if (!trace.empty())
      traced.push_back({std::chrono::duration<double, std::milli>(it->second - start).count(), ms.back()});
  }
  if (!trace.empty())
    if (std::FILE* f = std::fopen(trace.c_str(), "w")) {
      for (const auto& [at, latency] : traced) std::fprintf(f, "%.1f %.2f\n", at, latency);
      std::fclose(f);
    }
  std::size_t silent = 0;
  std::string where;  // when each gap began, in ms from the first send, and its length in frames
  if (periodMs == 20 && burst == 1)
    for (const auto& g : recorder.gaps())
      if (g.began > start + std::chrono::milliseconds(200) && g.began < last) {
        silent += g.frames;
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(g.began - start).count();
        where +=
            (where.empty() ? "" : ", ") + std::string("[") + std::to_string(at) + ", " + std::to_string(g.frames) + "]";
      }
  // The span in which gaps count, on the monotonic clock (steady_clock is CLOCK_MONOTONIC here), so that what
  // the sound server logged in it can be matched.
  const auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  std::printf(
      "{\"sent\": %d, \"frames\": %zu, \"median_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"silent_frames\": "
      "%zu, "
      "\"acks\": %d, \"gaps\": [%s], \"window\": [%.6f, %.6f], \"late_sends\": %d, \"late\": [%s], \"phone_realtime\": "
      "%s}\n",
      frames, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), silent, acks.load(), where.c_str(),
      seconds(start + std::chrono::milliseconds(200)), seconds(last), lateSends, lateWhere.c_str(),
      realtime ? "true" : "false");
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) { return korvane::bench::Probe(argc, argv); }
