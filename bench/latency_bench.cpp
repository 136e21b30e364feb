// Latency from a frame written by the phone to its first sample at the loopback device, through the real
// output queue (libpulse) into "BlackHole 2ch", recorded from that source. Run it under
// scripts/env/with-pulse; it writes its figures as JSON to the path given as its argument.
//
// Each measured frame is 319 samples of a value that names the frame, then one zero sample, so that after
// the 3x interpolation every frame begins at the device with a zero followed by non-zero samples; the
// third output sample of a frame is the frame's value exactly. Ways of sending:
//   floor         no Korvane: a plain playback client writes the converted frames into the same sink, one
//                 every 20 ms, the moment each is "sent" (the sound server's own floor, in the same run)
//   streaming     one frame every 20 ms, on time, as a phone streams
//   send jitter   the same, each send late by a pseudo-random 0 to 10 ms (in order)
//   empty queue   one frame every 100 ms, silence in between: each frame meets an empty jitter queue
//   bursting      five frames at once every 100 ms (the phone's average rate): frames wait in the queue
// The sparse modes are late by a pseudo-random 0 to 20 ms, so that frames meet the output's callbacks at
// every phase rather than at one.
//
// Threads: the main thread runs the Receiver and this program's main queue (the output's "buffer played"
// callbacks arrive there); one recorder thread reads the loopback source with pa_simple.
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/recording.h"
#include "platform/linux/pulse/pulse_audio_hardware.h"
#include "platform/linux/pulse/pulse_audio_output.h"
#include "platform/linux/pulse/pulse_context.h"

namespace korvane::bench {
namespace {

// Tasks posted from any thread, run by pump() on the main thread.
class PumpedQueue final : public platform::MainQueue {
 public:
  void async(std::function<void()> task) override { after(std::chrono::nanoseconds(0), std::move(task)); }
  void after(std::chrono::nanoseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace(Clock::now() + delay, std::move(task));
    wake_.notify_one();
  }
  // Runs due tasks until `until`.
  void pump(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = Clock::now();
      if (!tasks_.empty() && tasks_.begin()->first <= now) {
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (now >= until) return;
      auto wakeAt = until;
      if (!tasks_.empty()) wakeAt = std::min(wakeAt, tasks_.begin()->first);
      wake_.wait_until(lock, wakeAt);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_;
};

// The fake timers (nothing fires during a run) on the real monotonic clock, which the jitter queue reads.
class RealClock final : public platform::Timers {
 public:
  explicit RealClock(platform::Timers& timers) : timers_(timers) {}
  std::chrono::nanoseconds monotonic() override { return Clock::now().time_since_epoch(); }
  std::unique_ptr<platform::Timer> oneShot(std::chrono::nanoseconds interval, std::function<void()> action) override {
    return timers_.oneShot(interval, std::move(action));
  }

 private:
  platform::Timers& timers_;
};

// The pulse output, keeping the newest queue as its own type for its diagnostics (granted buffering,
// latency); main thread.
class DiagnosedOutput final : public platform::AudioOutput {
 public:
  explicit DiagnosedOutput(pulse::PulseAudioOutput& output) : output_(output) {}
  platform::Status newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                             std::unique_ptr<platform::AudioOutputQueue>& queue) override {
    std::unique_ptr<pulse::PulseOutputQueue> made;
    const platform::Status status = output_.newPulseOutput(format, std::move(callback), made);
    latest = made.get();
    if (made) queue = std::move(made);
    return status;
  }
  pulse::PulseOutputQueue* latest = nullptr;  // valid while the Receiver's connection lasts

 private:
  pulse::PulseAudioOutput& output_;
};

struct Mode {
  const char* name;
  int burst;  // frames sent at once every `period`
  int frames;
  std::chrono::milliseconds period;
  int jitterUs;        // each send late by up to this
  bool floor = false;  // sent by the plain client
  std::map<std::int16_t, Clock::time_point> sent;
};

int Run(const char* outPath) {
  fakes::FakeServices fake;
  PumpedQueue mainQueue;
  auto context = std::make_shared<pulse::PulseContext>();
  pulse::PulseAudioHardware hardware(context, mainQueue);
  pulse::PulseAudioOutput pulseOutput(context);
  DiagnosedOutput output(pulseOutput);
  RealClock clock(fake.loop);
  platform::Services s = platform::services();
  s.audioOutput = &output;
  s.audioHardware = &hardware;
  s.timers = &clock;
  // The stream's reports (the output runs, "listening", the first sound) reach the Receiver through the
  // main queue: this program's, which pump() runs.
  s.mainQueue = &mainQueue;
  platform::install(s);

  Recorder recorder;
  if (!recorder.open()) return 1;
  recorder.start();

  auto receiver = std::make_shared<Receiver>();
  receiver->applicationDidFinishLaunching();
  auto channel = std::make_shared<QuietChannel>();
  auto& registration = *fake.bluetooth.registrations.back();
  registration.opened(registration, channel);
  channel->send(link::kHandshakeMicrophone.data(), link::kHandshakeMicrophone.size());
  if (!receiver->stream->view().output) {
    std::fprintf(stderr, "latency: the output did not open on the loopback device\n");
    recorder.stop();
    return 1;
  }
  mainQueue.pump(Clock::now() + std::chrono::milliseconds(500));  // the stream settles

  PlainClient plain;
  if (!plain.open()) return 1;
  using std::chrono::milliseconds;
  std::vector<Mode> modes = {{"floor (plain client)", 1, 500, milliseconds(20), 0, true, {}},
                             {"streaming", 1, 500, milliseconds(20), 0, false, {}},
                             {"streaming, send jitter 0-10 ms", 1, 500, milliseconds(20), 10000, false, {}},
                             {"empty jitter queue", 1, 200, milliseconds(100), 20000, false, {}},
                             {"phone bursting 5 frames", 5, 250, milliseconds(100), 20000, false, {}}};
  std::int16_t value = 1000;
  for (auto& mode : modes) {
    const auto start = Clock::now();
    std::uint32_t seed = 12345;
    for (int k = 0; k < mode.frames; k += mode.burst) {
      seed = seed * 1664525u + 1013904223u;
      const auto late = std::chrono::microseconds(mode.jitterUs ? (seed >> 8) % std::uint32_t(mode.jitterUs) : 0);
      mainQueue.pump(start + mode.period * (k / mode.burst) + late);
      for (int b = 0; b < mode.burst; ++b, value = std::int16_t(value + 7)) {
        const auto frame = MarkedFrame(value);
        mode.sent[value] = Clock::now();
        if (mode.floor) {
          plain.write(frame.data() + link::kFrameTag.size());
        } else {
          channel->send(frame.data(), frame.size());
        }
      }
    }
    mainQueue.pump(Clock::now() + std::chrono::milliseconds(600));  // the last frames drain
  }
  // The stream runs on the output's strand: its state as a copy taken under its mutex.
  const Stream::View stream = receiver->stream->view();
  const bool running = stream.output;
  // The server side of the path: the playback stream's granted buffering and its reported latency.
  std::optional<pulse::StreamTiming> timing;
  if (running && output.latest) timing = output.latest->timing();
  const bool haveJitter = stream.queue;
  const audio::JitterStatistics jitter = stream.statistics;
  receiver->shutdown();
  fake.loop.runBackground();
  const auto arrivals = recorder.stop();
  const auto& gaps = recorder.gaps();
  if (!running) {
    std::fprintf(stderr, "latency: the connection ended during the measurement\n");
    return 1;
  }

  std::FILE* out = std::fopen(outPath, "w");
  if (!out) return 1;
  std::fprintf(out, "{\"modes\": [");
  std::map<std::int16_t, bool> seen;
  for (std::size_t m = 0; m < modes.size(); ++m) {
    std::vector<double> ms;
    for (const auto& a : arrivals) {
      auto it = modes[m].sent.find(a.value);
      if (it == modes[m].sent.end() || seen[a.value]) continue;
      seen[a.value] = true;
      ms.push_back(std::chrono::duration<double, std::milli>(a.at - it->second).count());
    }
    const double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
    // Silence inside the stream: only the steady modes send without pauses of their own.
    std::size_t missing = 0;
    if (modes[m].period == std::chrono::milliseconds(20) && !modes[m].sent.empty()) {
      auto [first, last] = std::minmax_element(modes[m].sent.begin(), modes[m].sent.end(),
                                               [](const auto& a, const auto& b) { return a.second < b.second; });
      for (const auto& g : gaps)
        if (g.began > first->second + std::chrono::milliseconds(200) && g.began < last->second) missing += g.frames;
    }
    std::fprintf(out,
                 "%s{\"name\": \"%s\", \"sent\": %d, \"frames\": %zu, \"median_ms\": %.2f, \"p99_ms\": %.2f, "
                 "\"max_ms\": %.2f, \"silent_frames\": %zu}",
                 m ? ", " : "", modes[m].name, modes[m].frames, ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
                 max, missing);
    std::printf("%-32s %zu of %d frames: median %.1f ms, p99 %.1f ms, max %.1f ms, %zu frames of silence\n",
                modes[m].name, ms.size(), modes[m].frames, Percentile(ms, 0.5), Percentile(ms, 0.99), max, missing);
  }
  if (haveJitter) {
    const auto& st = jitter;
    std::printf("jitter queue: %llu blocks, %llu dropped, %llu repeated, %llu left out, last delay %.1f ms\n",
                (unsigned long long)st.blocks, (unsigned long long)st.dropped, (unsigned long long)st.repeated,
                (unsigned long long)st.leftOut, st.lastDelay ? double(st.lastDelay->count()) / 1e6 : -1.0);
  }
  std::fprintf(out, "]");
  if (timing) {
    std::fprintf(out, ", \"stream\": {\"tlength_ms\": %.1f, \"minreq_ms\": %.1f", timing->targetLength / 192.0,
                 timing->minimumRequest / 192.0);
    if (timing->latencyMicroseconds) std::fprintf(out, ", \"latency_ms\": %.1f", *timing->latencyMicroseconds / 1000.0);
    std::fprintf(out, "}");
    std::printf("playback stream: tlength %.1f ms, minreq %.1f ms, latency %s ms\n", timing->targetLength / 192.0,
                timing->minimumRequest / 192.0,
                timing->latencyMicroseconds ? std::to_string(*timing->latencyMicroseconds / 1000.0).c_str() : "?");
  }
  std::fprintf(out, "}\n");
  std::fclose(out);
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane_latency_bench OUT.json   (under scripts/env/with-pulse)\n");
    return 2;
  }
  return korvane::bench::Run(argv[1]);
}
