#pragma once
// What the latency programs share: frames that name themselves, a recorder of the loopback source that
// notes when each frame's first sample arrived and where audio was missing, and a plain playback client
// (the sound server's own floor).
//
// Each marked frame is 319 samples of a value that names the frame, then one zero sample, so that after
// the 3x interpolation every frame begins at the device with a zero followed by non-zero samples; the third
// output sample of a frame is the frame's value exactly.
#include <pulse/simple.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/conversion.h"
#include "audio/jitter_queue.h"
#include "bench/rig.h"
#include "link/protocol.h"

namespace korvane::bench {

using Clock = std::chrono::steady_clock;
inline constexpr const char* kSource = "blackhole_2ch";

struct Arrival {
  std::int16_t value;
  Clock::time_point at;  // when the frame's first sample reached the source
};

// A run of silence longer than the one zero sample that ends each marked frame: audio missing.
struct Gap {
  Clock::time_point began;  // roughly: when the read that ended it came, less its length
  std::size_t frames;
};

// Reads the loopback source and notes where each frame begins (a zero sample, then non-zero ones).
class Recorder {
 public:
  bool open() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = 4 * 96;  // 2 ms
    int error = 0;
    stream_ = pa_simple_new(nullptr, "korvane-latency", PA_STREAM_RECORD, kSource, "latency", &sampleFormat, nullptr,
                            &attr, &error);
    if (!stream_) std::fprintf(stderr, "latency: cannot record %s: %d\n", kSource, error);
    return stream_ != nullptr;
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  std::vector<Arrival> stop() {
    running_ = false;
    thread_.join();
    pa_simple_free(stream_);
    stream_ = nullptr;
    return arrivals_;
  }
  const std::vector<Gap>& gaps() const { return gaps_; }

 private:
  void run() {
    std::array<std::int16_t, 2 * 96> chunk{};
    std::int16_t last = 0;
    int pending = -1;  // frames until the third sample of a frame that has begun
    Clock::time_point began{};
    std::size_t zeros = 0;
    while (running_) {
      int error = 0;
      if (pa_simple_read(stream_, chunk.data(), sizeof chunk, &error) < 0) return;
      const auto now = Clock::now();
      const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
      const std::size_t frames = chunk.size() / 2;
      for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t s = chunk[2 * i];
        if (pending > 0 && --pending == 0) {
          arrivals_.push_back({s, began});
          pending = -1;
        }
        if (s == 0) {
          ++zeros;
        } else {
          if (zeros > 1 && !arrivals_.empty())
            gaps_.push_back({now - std::chrono::microseconds(zeros * 1'000'000 / 48000), zeros - 1});
          zeros = 0;
        }
        if (last == 0 && s != 0 && pending < 0) {
          // The sample was captured (frames - i) samples before the end of this chunk, itself `latency`
          // behind the read.
          const auto behind =
              std::chrono::microseconds(latency) + std::chrono::microseconds((frames - i) * 1'000'000 / 48000);
          began = now - behind;
          pending = 2;
        }
        last = s;
      }
    }
  }

  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::vector<Arrival> arrivals_;
  std::vector<Gap> gaps_;
};

inline std::array<std::uint8_t, link::kFrameLength> MarkedFrame(std::int16_t value) {
  auto f = PcmFrame(value, 0);
  f[link::kFrameLength - 2] = f[link::kFrameLength - 1] = 0;  // the last sample
  return f;
}

// A plain playback client into the loopback device's sink: what the sound server itself adds.
class PlainClient {
 public:
  bool open() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = 3840;  // one frame
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "korvane-floor", PA_STREAM_PLAYBACK, "korvane_loopback", "floor", &sampleFormat,
                            nullptr, &attr, &error);
    if (!stream_) std::fprintf(stderr, "latency: cannot play into korvane_loopback: %d\n", error);
    return stream_ != nullptr;
  }
  ~PlainClient() {
    if (stream_) pa_simple_free(stream_);
  }
  // Converts and writes one frame's payload, carrying the last sample as the receiver does.
  void write(const std::uint8_t* payload) {
    std::array<std::uint8_t, audio::kPlaybackBufferBytes> block{};
    carry_ = audio::ConvertFrame(payload, carry_, block.data());
    int error = 0;
    pa_simple_write(stream_, block.data(), block.size(), &error);
  }

 private:
  pa_simple* stream_ = nullptr;
  std::int32_t carry_ = 0;
};

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace korvane::bench
