#pragma once
// Helpers for the tests against the private sound server of scripts/env/with-pulse.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "test_main_queue.h"

namespace korvane::pulse::testing {

inline constexpr std::uint32_t kBufferBytes = 3840;  // 20 ms at 48 kHz, s16le stereo
inline const platform::StreamFormat kFormat{48000.0, 2, 16, 4};

// Starts the queue and waits for its outcome: the status its done reported, whether that came on the
// queue's strand and not inside start itself; none when no outcome came within `limit`.
struct StartOutcome {
  std::optional<platform::Status> status;
  bool onStrand = false;
  bool insideStart = false;
};
inline StartOutcome startAndWait(platform::AudioOutputQueue& queue,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    StartOutcome outcome;
    bool calling = true;
  };
  auto shared = std::make_shared<Shared>();
  platform::FdStrand* strand = queue.strand();
  const std::thread::id caller = std::this_thread::get_id();
  queue.start([shared, strand, caller](platform::Status status) {
    std::lock_guard lock(shared->mutex);
    shared->outcome.status = status;
    shared->outcome.onStrand = strand != nullptr && strand->onStrand();
    // Inside the call: on the caller's own thread before start returned (the strand may well answer
    // before the caller gets here again, which is not inside).
    shared->outcome.insideStart = shared->calling && std::this_thread::get_id() == caller;
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->calling = false;
  shared->changed.wait_for(lock, limit, [&] { return shared->outcome.status.has_value(); });
  return shared->outcome;
}

// A shell command's standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// PipeWire's PulseAudio server 0.3.65 can stop telling a client that is already connected that the default
// source changed (once a client bound the default metadata and left while the session manager was busy),
// while clients that connect later are told. Whether that is what happened: the server is that one, and
// a new client (pactl) sees `source` as the default.
inline bool pipewireLeftDefaultUnreported(const std::string& source) {
  if (run("pactl info").output.find("on PipeWire 0.3.65") == std::string::npos) return false;
  const std::string now = run("pactl get-default-source").output;
  return now.substr(0, now.find('\n')) == source;
}

// Index of a source from `pactl list short sources`, independent of the code under test.
inline std::optional<std::uint32_t> pactlSourceIndex(const std::string& name) {
  std::istringstream lines(run("pactl list short sources").output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint32_t index = 0;
    std::string sourceName;
    if (fields >> index >> sourceName && sourceName == name) return index;
  }
  return std::nullopt;
}

// The hardware layer's answers one property at a time, each from a fresh snapshot, the way the tests
// ask them. Changes of the default input wait for their outcome on the test's main queue.
class Reads {
 public:
  Reads(platform::AudioHardware& hardware, TestMainQueue& queue) : hardware_(hardware), queue_(queue) {}

  // The IDs of the devices with input streams, in the server's order.
  platform::Status devices(std::vector<platform::AudioDeviceID>& ids) {
    ids.clear();
    platform::AudioDeviceTable table;
    const platform::Status status = hardware_.snapshot(table, platform::Freshness::Fresh);
    for (const platform::AudioDevice& d : table.devices)
      if (d.inputStreams > 0) ids.push_back(d.id);
    return status;
  }
  platform::Status inputStreamCount(platform::AudioDeviceID id, std::uint32_t& count) {
    return read(id, [&](const platform::AudioDevice& d) { count = d.inputStreams; });
  }
  platform::Status deviceUID(platform::AudioDeviceID id, std::string& uid) {
    return read(
        id, [&](const platform::AudioDevice& d) { uid = *d.uid; },
        [](const platform::AudioDevice& d) { return d.uid.has_value(); });
  }
  platform::Status deviceName(platform::AudioDeviceID id, std::string& name) {
    return read(
        id, [&](const platform::AudioDevice& d) { name = *d.name; },
        [](const platform::AudioDevice& d) { return d.name.has_value(); });
  }
  platform::Status transportType(platform::AudioDeviceID id, platform::Transport& transport) {
    return read(id, [&](const platform::AudioDevice& d) { transport = d.transport; });
  }
  platform::Status defaultInputDevice(platform::AudioDeviceID& device) {
    platform::AudioDeviceTable table;
    if (hardware_.snapshot(table, platform::Freshness::Fresh) != platform::kOk || table.defaultInput == 0)
      return platform::kFailed;
    device = table.defaultInput;
    return platform::kOk;
  }
  // The outcome once it arrives; kFailed when none arrives within the limit.
  platform::Status setDefaultInputDevice(platform::AudioDeviceID id,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<platform::Status> outcome;
    hardware_.setDefaultInputDevice(id, [&outcome](platform::Status status) { outcome = status; });
    queue_.runUntil([&] { return outcome.has_value(); }, limit);
    return outcome.value_or(platform::kFailed);
  }

 private:
  template <typename Take, typename Has = bool (*)(const platform::AudioDevice&)>
  platform::Status read(
      platform::AudioDeviceID id, Take take, Has has = [](const platform::AudioDevice&) { return true; }) {
    platform::AudioDeviceTable table;
    if (id == 0 || hardware_.snapshot(table, platform::Freshness::Fresh) != platform::kOk) return platform::kFailed;
    for (const platform::AudioDevice& d : table.devices) {
      if (d.id != id) continue;
      if (!has(d)) return platform::kFailed;
      take(d);
      return platform::kOk;
    }
    return platform::kFailed;
  }

  platform::AudioHardware& hardware_;
  TestMainQueue& queue_;
};

// The first listed device with exactly this name, as the core looks up the loopback device.
inline platform::AudioDeviceID deviceNamed(Reads& hardware, const std::string& wanted) {
  std::vector<platform::AudioDeviceID> ids;
  if (hardware.devices(ids) != platform::kOk) return 0;
  for (platform::AudioDeviceID id : ids) {
    std::string name;
    if (hardware.deviceName(id, name) == platform::kOk && name == wanted) return id;
  }
  return 0;
}

// Records a source on its own thread (pa_simple, blocking reads of one buffer each) until stopped.
//
// Fragments of four buffers (80 ms): on PipeWire's PulseAudio server a recording stream's fragment size
// becomes its node latency, and the graph runs at the smallest one. With 20 ms fragments the recorder
// alone would halve the cycle of the stream under test, and the short cycle, not the stream, would lose
// samples.
class Recorder {
 public:
  explicit Recorder(const std::string& source) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, 48000, 2};
    pa_buffer_attr attributes{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1),
                              4 * kBufferBytes};
    int error = 0;
    simple_ = pa_simple_new(nullptr, "korvane-test-recorder", PA_STREAM_RECORD, source.c_str(), "recorder",
                            &sampleFormat, nullptr, &attributes, &error);
    if (simple_ == nullptr) {
      error_ = pa_strerror(error);
      return;
    }
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> chunk(kBufferBytes);
      int error = 0;
      while (!stop_.load()) {
        if (pa_simple_read(simple_, chunk.data(), chunk.size(), &error) < 0) {
          std::lock_guard lock(mutex_);
          error_ = std::string("reading stopped: ") + pa_strerror(error);
          break;
        }
        std::lock_guard lock(mutex_);
        data_.insert(data_.end(), chunk.begin(), chunk.end());
      }
    });
  }
  ~Recorder() { stop(); }

  bool ok() const { return simple_ != nullptr; }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  std::vector<std::uint8_t> data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (simple_ != nullptr) pa_simple_free(simple_);
    simple_ = nullptr;
  }

 private:
  pa_simple* simple_ = nullptr;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::uint8_t> data_;
};

// `count` buffers of a pattern with no zero sample anywhere (every sample is odd), so that dropped,
// repeated or shifted bytes all show.
inline std::vector<std::uint8_t> pattern(std::size_t count) {
  std::vector<std::uint8_t> bytes(count * kBufferBytes);
  std::uint32_t state = 0x2545F491u;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    state = state * 1664525u + 1013904223u;
    const std::uint16_t sample = std::uint16_t((state >> 16) | 1u);
    bytes[i] = std::uint8_t(sample & 0xFF);
    bytes[i + 1] = std::uint8_t(sample >> 8);
  }
  return bytes;
}

inline std::optional<std::size_t> firstNonZero(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return i;
  }
  return std::nullopt;
}

}  // namespace korvane::pulse::testing
