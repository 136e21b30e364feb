#pragma once
// Output queues on sound-server playback streams.
//
// A queue holds caller-filled buffers in order. Once started, it writes audio into a playback stream the
// moment it is enqueued (as far as the server has room), and hands each buffer back once written and once
// what it holds ahead (in the server and still to write, with the buffers already handed back counted at
// 20 ms each) is at most 40 ms, so that it never holds more than 60 ms ahead of new audio: one "buffer
// played" callback per buffer, delivered on the PulseContext's loop thread (the queue's strand), and the
// caller refills and re-enqueues it there. Standby buffers (silence) are written only in small pieces when the
// server is about to run dry, and takeStandby gives one back unplayed for audio that has just arrived, so
// audio never waits behind silence. How and why: the constants in the source.
//
// The device is named by a source UID (the input a recorder would use); the queue plays into the sink that
// feeds that source: a monitor's sink, or the sink behind a remap source.
//
// Failures: when the stream fails (the server went away), the queued buffers are handed back through the
// callback unplayed and every later enqueueBuffer fails, so the caller learns of it at its next enqueue.
//
// Threads: newOutput, setCurrentDevice, allocateBuffer and start off the loop thread, and none of them
// waits for the server: newOutput only starts connecting, setCurrentDevice records the source, and start
// sends the questions; the connection, the sink's lookup and the stream answer on the loop thread, each
// leading to the next, and start's done hears the outcome there, within the context's timeout. Success
// comes once the stream has settled: it played silence until the server's first request told what the
// server holds, and that silence has played down, so the first audio needs no more lead than later audio
// after silence. Audio enqueued before waits until then.
// enqueueBuffer, takeStandby and ahead on any thread, the loop thread included; dispose (and destruction)
// off the loop thread. Enqueueing audio writes into the stream from the calling thread, under the loop's
// lock, which the loop thread holds already; standby buffers, takeStandby and ahead take only the queue's
// own mutex. The stream's callbacks, the guard's time event and the buffer callbacks run on the loop
// thread; once dispose has returned none runs. The BufferPlayed function may be destroyed on whichever
// thread releases the queue last.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_context.h"

namespace korvane::pulse {

class PulseOutputQueue;

class PulseAudioOutput final : public platform::AudioOutput {
 public:
  // Connects to the server when a queue needs it; a server that cannot be reached fails the start.
  explicit PulseAudioOutput(std::shared_ptr<PulseContext> context);

  // Only 48 kHz, 2 channels, 16 bits (4 bytes a frame) is accepted.
  platform::Status newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                             std::unique_ptr<platform::AudioOutputQueue>& queue) override;
  // The same, with the queue's own type: for callers that need its diagnostics (PulseOutputQueue).
  platform::Status newPulseOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                                  std::unique_ptr<PulseOutputQueue>& queue);

 private:
  std::shared_ptr<PulseContext> context_;
};

// The stream's buffering as the server granted it, for diagnostics and measurements.
struct StreamTiming {
  std::uint32_t maxLength = 0;
  std::uint32_t targetLength = 0;  // tlength, bytes
  std::uint32_t prebuffer = 0;
  std::uint32_t minimumRequest = 0;
  std::optional<std::int64_t> latencyMicroseconds;  // pa_stream_get_latency, when known
};

// What newOutput returns; reachable by callers that need the diagnostics.
class PulseOutputQueue : public platform::AudioOutputQueue {
 public:
  // The granted buffering of the started stream; nullopt before start or after a failure.
  virtual std::optional<StreamTiming> timing() = 0;
};

}  // namespace korvane::pulse
