#pragma once
// Audio: the output queue that plays into a device, and the audio hardware layer (devices, default input).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/status.h"

namespace korvane::platform {

// Interleaved signed 16-bit little-endian PCM.
struct StreamFormat {
  double sampleRate = 48000.0;
  std::uint32_t channelsPerFrame = 2;
  std::uint32_t bitsPerChannel = 16;
  std::uint32_t bytesPerFrame = 4;

  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// A buffer owned by its output queue. `audioData` holds `capacity` writable bytes.
struct OutputBuffer {
  std::uint8_t* audioData = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t audioDataByteSize = 0;
  // Silence the caller had nothing better for: the queue plays it only as far as the device would
  // otherwise run short before further audio comes, and gives it back unplayed to takeStandby.
  bool standby = false;
};

// The outcome of an output queue's start.
using StartDone = std::function<void(Status)>;

class AudioOutputQueue {
 public:
  virtual ~AudioOutputQueue() = default;
  // Plays to the device with this UID. Only recorded here, before start, so that the caller never waits
  // for the system: start resolves it, and a device the queue cannot play to is start's failure.
  virtual Status setCurrentDevice(const std::string& uid) = 0;
  // A new buffer owned by the queue; `buffer` is set only on success.
  virtual Status allocateBuffer(std::uint32_t capacity, OutputBuffer*& buffer) = 0;
  // Plays the buffer's `audioDataByteSize` bytes after those already queued, then hands it back.
  virtual Status enqueueBuffer(OutputBuffer& buffer) = 0;
  // Starts playing. The system is reached, the device looked up and the stream connected and awaited on
  // the queue's strand, so the caller never waits:
  // `done` runs there once (on the main thread when the queue has no strand) with kOk once the queue plays
  // to the device, or kFailed; never inside this call, and not at all when the queue is disposed of first.
  // Buffers may be enqueued before: they play once it runs, and no buffer is handed back before `done`.
  virtual void start(StartDone done) = 0;
  // A queued standby buffer taken back at once, so that audio that has just arrived can go in its place
  // without waiting for a buffer to be played: what of it has not begun to play is not played, and no
  // callback comes for it. nullptr when none is queued, or the queue cannot give one back.
  virtual OutputBuffer* takeStandby() { return nullptr; }
  // How long until audio enqueued now would begin to play (what the device holds, and the buffers queued
  // ahead of it that are not standby), by the queue's estimate; none when it cannot tell.
  virtual std::optional<std::chrono::nanoseconds> ahead() { return std::nullopt; }
  // How much audio after silence should have ahead of it: the owner's playout target. Called where
  // enqueueBuffer is; a queue that cannot lead ignores it.
  virtual void setLead(std::chrono::nanoseconds) {}
  // Stops at once and frees the queue's resources. Safe to call from any thread; touches nothing of the
  // caller's. A callback already on its way may still arrive afterwards.
  virtual void dispose() = 0;
  // Where the queue's callbacks run: its own strand, or none for the main thread. Once the queue has
  // started, enqueueBuffer, takeStandby and ahead are called only there; the strand outlives the queue.
  // The same strand can watch a channel's socket, so the channel hands its data to the stream there.
  virtual FdStrand* strand() { return nullptr; }
};

// Called each time the queue has finished playing a buffer: on the queue's strand, or on the main thread
// when it has none; never inside a call of the queue's.
using BufferPlayed = std::function<void(OutputBuffer& buffer)>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // A new, not yet started queue; `queue` is set only on success. Does not wait for the system: one that
  // cannot be reached fails the queue's start.
  virtual Status newOutput(const StreamFormat& format, BufferPlayed callback,
                           std::unique_ptr<AudioOutputQueue>& queue) = 0;
};

// Device IDs name devices within one snapshot of the device table; 0 is no device.
using AudioDeviceID = std::uint32_t;

// How a device is attached. Only BuiltIn carries a meaning for the core: the input to fall back to when a
// stream ends. Unknown is the neutral answer for a device that cannot be asked.
enum class Transport : std::uint8_t { Unknown, BuiltIn, USB, Bluetooth, Virtual, Other };
inline constexpr Transport kTransportBuiltIn = Transport::BuiltIn;

struct AudioDevice {
  AudioDeviceID id = 0;
  std::optional<std::string> uid;   // persistent across reconnections; none when it cannot be read
  std::optional<std::string> name;  // display name; none when it cannot be read
  Transport transport = Transport::Unknown;
  std::uint32_t inputStreams = 0;  // what a user could record from; 0 also when the count cannot be read
};

// The audio devices and the default input as one answer of the system, in the platform's order.
struct AudioDeviceTable {
  std::vector<AudioDevice> devices;
  AudioDeviceID defaultInput = 0;  // 0: no default input, or it cannot be read
};

// The outcome of a change of the default input: kOk once the system reports the device as its default.
using DefaultInputSet = std::function<void(Status)>;

// How a snapshot is taken. Fresh asks the system (one question), so the answer is as of now and shows
// that the system answers. Current gives the table as the system last reported it, kept current by its
// change notifications, and never waits for the system: without such a table (not yet connected, or the
// system went away) it fails, and a table that arrives later is reported as a change. For decisions on
// the main thread while audio plays, and for reactions to a change report.
enum class Freshness { Fresh, Current };

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  // The device table; on failure (the device list cannot be read) kFailed and an empty table.
  virtual Status snapshot(AudioDeviceTable& table, Freshness freshness) = 0;
  // Asks for `device` (an ID of a recent snapshot) to become the system default input. `done` runs once
  // on the main thread, never inside this call.
  virtual void setDefaultInputDevice(AudioDeviceID device, DefaultInputSet done) = 0;
  // `changed` runs on the main thread after the device table may have changed (a device came or went,
  // was renamed, the default input moved, the system became unreachable). Empty stops the calls.
  virtual void setDevicesChanged(std::function<void()> changed) = 0;
};

}  // namespace korvane::platform
