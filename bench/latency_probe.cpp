// The phone's side of one microphone connection to the real korvane, for bench/real_binary.py: sends
// marked frames (bench/recording.h) on the channel's socket on a schedule and records "BlackHole 2ch" to
// find when each frame's first sample arrived. With --floor it sends nothing to korvane and plays the
// converted frames through a plain playback client instead: the sound server's own floor.
//
// usage: korvane_latency_probe (--fd N | --floor) [--frames N] [--burst B] [--period-ms P] [--jitter-us J]
//                              [--jitter exp] [--hiccup-ms H --hiccup-every-ms E] [--fast-ppm F]
//                              [--trace FILE]  (each frame's send time from the first and its latency, in ms)
// Send jitter: each frame goes out up to J us after it was due, uniformly, or (--jitter exp) J us late on
// average, exponentially; frames never overtake each other, as on a stream link. A hiccup holds the frames
// due in H ms back, every E ms from E on, and then sends them in one write, as a link that stalls and then
// delivers what it held does. A phone whose clock runs F ppm fast sends its frames that much more often.
// Prints one JSON object: median, p99 and max latency in ms from each frame's send, the same from when it
// was due (the phone captured it: what the listener hears), the median from when it was due per minute,
// frames matched, frames of silence inside the stream and where each gap began (with those of 2 ms or
// more counted), per hiccup the delay before it (median of the 2 s before), its peak and how long after
// the held frames went out every frame was again within 10 ms of the delay before, acknowledge bytes
// received, frames this program sent more than 5 ms after they were due (when each was due and how late
// it went), and whether it could send at real-time priority.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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
  int fd = -1, frames = 500, burst = 1, periodMs = 20, jitterUs = 0, hiccupMs = 0, hiccupEveryMs = 0, fastPpm = 0;
  bool floor = false, exponential = false;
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
    else if (a == "--jitter" && i + 1 < argc)
      exponential = std::string(argv[++i]) == "exp";
    else if (a == "--fast-ppm")
      fastPpm = next();
    else if (a == "--hiccup-ms")
      hiccupMs = next();
    else if (a == "--hiccup-every-ms")
      hiccupEveryMs = next();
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
  double readyMs = 0;  // from the handshake to the reply that the output plays
  if (floor) {
    if (!plain.open()) return 1;
  } else {
    const auto asked = Clock::now();
    if (!SendAll(fd, link::kHandshakeMicrophone.data(), link::kHandshakeMicrophone.size())) return 1;
    std::uint8_t reply[8];
    std::size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) return 1;
      got += std::size_t(n);
    }
    if (std::memcmp(reply, link::kReplyReady.data(), 8) != 0) return 1;
    readyMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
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
  std::map<std::int16_t, Clock::time_point> captured;  // when each frame was due
  std::vector<std::uint8_t> held;                      // frames a hiccup holds back
  std::int16_t value = 1000;
  std::uint32_t seed = 12345;
  const auto start = Clock::now();
  int lateSends = 0;
  std::string lateWhere;  // when each late frame was due, in ms from the first send, and how late it went
  for (int k = 0; k < frames; k += burst) {
    seed = seed * 1664525u + 1013904223u;
    std::int64_t lateUs = 0;
    if (jitterUs && exponential) {
      const double u = (double((seed >> 8) & 0xFFFFFF) + 1.0) / double(1 << 24);
      lateUs = std::int64_t(-double(jitterUs) * std::log(u));
    } else if (jitterUs) {
      lateUs = (seed >> 8) % std::uint32_t(jitterUs);
    }
    // A phone whose clock runs fast by `fastPpm` sends its frames that much more often.
    const auto capture = start + std::chrono::nanoseconds(std::int64_t(double(periodMs) * 1e6 * double(k / burst) /
                                                                       (1.0 + double(fastPpm) * 1e-6)));
    const auto due = capture + std::chrono::microseconds(lateUs);
    // Inside a hiccup the frame waits with those before it; the first frame due after it sends them all.
    const std::int64_t atMs = std::int64_t(periodMs) * (k / burst);
    const bool holding = hiccupMs && hiccupEveryMs && atMs >= hiccupEveryMs && atMs % hiccupEveryMs < hiccupMs;
    if (!holding) std::this_thread::sleep_until(due);
    for (int b = 0; b < burst; ++b, value = std::int16_t(value + 7)) {
      const auto frame = MarkedFrame(value);
      captured[value] = capture;
      if (holding) {
        held.insert(held.end(), frame.begin(), frame.end());
        continue;
      }
      if (!held.empty()) {
        const auto now = Clock::now();
        for (std::size_t at = 0; at < held.size(); at += frame.size()) {
          std::int16_t v = 0;
          std::memcpy(&v, held.data() + at + link::kFrameTag.size(), sizeof v);
          sent[v] = now;
        }
        held.insert(held.end(), frame.begin(), frame.end());
        sent[value] = now;
        if (!floor && !SendAll(fd, held.data(), held.size())) return 1;
        held.clear();
        continue;
      }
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

  std::vector<double> ms, fromCapture;
  std::vector<std::pair<double, double>> traced, byCapture;  // (ms from the first send, latency in ms)
  std::map<std::int16_t, bool> seen;
  const auto msBetween = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (const auto& a : arrivals) {
    auto it = sent.find(a.value);
    if (it == sent.end() || seen[a.value]) continue;
    seen[a.value] = true;
    ms.push_back(msBetween(it->second, a.at));
    fromCapture.push_back(msBetween(captured[a.value], a.at));
    byCapture.push_back({msBetween(start, captured[a.value]), fromCapture.back()});
    if (!trace.empty()) traced.push_back({msBetween(start, it->second), ms.back()});
  }
  // Per minute, the median delay from capture: a delay that creeps shows here.
  std::string minutes;
  for (double from = 0; from < msBetween(start, last); from += 60000) {
    std::vector<double> in;
    for (const auto& [at, latency] : byCapture)
      if (at >= from && at < from + 60000) in.push_back(latency);
    if (in.empty()) continue;
    char one[32];
    std::snprintf(one, sizeof one, "%s%.2f", minutes.empty() ? "" : ", ", Percentile(in, 0.5));
    minutes += one;
  }
  // Per hiccup: the delay before it, its peak, and how long after the held frames went out the last frame
  // more than 10 ms off the delay before came (until the next hiccup).
  std::string hiccups;
  for (std::int64_t h = hiccupEveryMs; hiccupMs && hiccupEveryMs && h < std::int64_t(msBetween(start, last));
       h += hiccupEveryMs) {
    std::vector<double> before;
    double peak = 0, back = 0;
    const double release = double(h + hiccupMs);
    for (const auto& [at, latency] : byCapture) {
      if (at >= double(h) - 2000 && at < double(h)) before.push_back(latency);
    }
    if (before.empty()) continue;
    const double was = Percentile(before, 0.5);
    for (const auto& [at, latency] : byCapture) {
      if (at < double(h) || at >= double(h + hiccupEveryMs)) continue;
      peak = std::max(peak, latency);
      if (std::abs(latency - was) > 10.0) back = std::max(back, at + latency - release);
    }
    char one[96];
    std::snprintf(one, sizeof one, "%s{\"at_ms\": %lld, \"before_ms\": %.2f, \"peak_ms\": %.2f, \"back_ms\": %.1f}",
                  hiccups.empty() ? "" : ", ", (long long)h, was, peak, back);
    hiccups += one;
  }
  if (!trace.empty())
    if (std::FILE* f = std::fopen(trace.c_str(), "w")) {
      for (const auto& [at, latency] : traced) std::fprintf(f, "%.1f %.2f\n", at, latency);
      std::fclose(f);
    }
  std::size_t silent = 0, gaps2ms = 0;
  std::string where;  // when each gap began, in ms from the first send, and its length in frames
  if (periodMs == 20 && burst == 1)
    for (const auto& g : recorder.gaps())
      if (g.began > start + std::chrono::milliseconds(200) && g.began < last) {
        silent += g.frames;
        gaps2ms += g.frames >= 96;
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(g.began - start).count();
        where +=
            (where.empty() ? "" : ", ") + std::string("[") + std::to_string(at) + ", " + std::to_string(g.frames) + "]";
      }
  // The span in which gaps count, on the monotonic clock (steady_clock is CLOCK_MONOTONIC here), so that what
  // the sound server logged in it can be matched.
  const auto seconds = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  std::printf(
      "{\"sent\": %d, \"frames\": %zu, \"median_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, "
      "\"capture_median_ms\": %.2f, \"capture_p99_ms\": %.2f, \"capture_max_ms\": %.2f, \"minutes\": [%s], "
      "\"hiccups\": [%s], \"gaps_2ms\": %zu, \"silent_frames\": %zu, "
      "\"acks\": %d, \"gaps\": [%s], \"window\": [%.6f, %.6f], \"late_sends\": %d, \"late\": [%s], \"phone_realtime\": "
      "%s, \"ready_ms\": %.1f}\n",
      frames, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
      ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), Percentile(fromCapture, 0.5),
      Percentile(fromCapture, 0.99),
      fromCapture.empty() ? 0.0 : *std::max_element(fromCapture.begin(), fromCapture.end()), minutes.c_str(),
      hiccups.c_str(), gaps2ms, silent, acks.load(), where.c_str(), seconds(start + std::chrono::milliseconds(200)),
      seconds(last), lateSends, lateWhere.c_str(), realtime ? "true" : "false", readyMs);
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) { return korvane::bench::Probe(argc, argv); }
