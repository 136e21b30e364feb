// Microphone mode: each PCM frame is converted into a playback block on the jitter queue, and the output,
// a queue of three buffers circulating through the platform's audio output, is refilled on the output's
// strand from the jitter queue, or with standby silence when nothing waits. A block that arrives while the
// output holds standby silence takes that buffer's place at once (playArrived). Threads: app/receiver.h.
#include <array>
#include <cstring>
#include <utility>

#include "app/receiver.h"
#include "audio/conversion.h"
#include "devices/directory.h"
#include "devices/input_switch.h"
#include "link/protocol.h"

namespace korvane {

namespace {

constexpr std::uint32_t kBytes = audio::kPlaybackBufferBytes;
constexpr std::uint32_t kBufferCapacity = audio::kMaxBlockBytes;
constexpr int kOutputBuffers = 3;
constexpr platform::StreamFormat kOutputFormat{
    .sampleRate = 48000.0, .channelsPerFrame = 2, .bitsPerChannel = 16, .bytesPerFrame = 4};

// Identities of output queues; never reused within the process.
std::uint64_t nextOutputIdentity = 0;

}  // namespace

bool Receiver::prepareAudio() {
  const auto uid = LoopbackUID();
  if (!uid) return false;
  if (!reported) reported = platform::services().mainQueue->wakeup([this] { takeReports(); });
  {
    std::lock_guard lock(gate->mutex);
    buffers = std::make_unique<audio::JitterQueue>();
  }

  const std::uint64_t identity = ++nextOutputIdentity;
  auto played = [gate = gate, identity](platform::OutputBuffer& buffer) {
    std::lock_guard lock(gate->mutex);
    if (gate->receiver) gate->receiver->fill(identity, buffer);
  };
  std::unique_ptr<platform::AudioOutputQueue> queue;
  if (platform::services().audioOutput->newOutput(kOutputFormat, played, queue) != platform::kOk || !queue)
    return false;
  {
    // The output calls back only once started; the lock is for the callbacks of an earlier output, which
    // look at `audio` to find that they are not its own.
    std::lock_guard lock(gate->mutex);
    audio = {std::move(queue), identity};
  }

  if (audio.queue->setCurrentDevice(*uid) != platform::kOk) return false;
  for (int i = 0; i < kOutputBuffers; ++i) {
    platform::OutputBuffer* buffer = nullptr;
    // Room for a block with a frame repeated by the playout controller.
    if (audio.queue->allocateBuffer(kBufferCapacity, buffer) != platform::kOk || !buffer ||
        buffer->capacity < kBufferCapacity)
      return false;
    std::memset(buffer->audioData, 0, kBytes);
    buffer->audioDataByteSize = kBytes;
    buffer->standby = true;
    if (audio.queue->enqueueBuffer(*buffer) != platform::kOk) return false;
  }
  return audio.queue->start() == platform::kOk;
}

void Receiver::fill(std::uint64_t queue, platform::OutputBuffer& buffer) {
  // A queue already handed to disposal is never served, also when its callback arrives later; nor one
  // whose stream has failed and waits for the main thread to end it.
  if (!audio || queue != audio.identity || reports.failure) return;
  serve(buffer);
}

void Receiver::playArrived() {
  // Audio that has just arrived goes out at once in place of a buffer of standby silence, where the output
  // can give one back: the phone's frames, not the output's requests, then set the pace, and a frame does
  // not wait for the next buffer to be played.
  while (audio && buffers && buffers->count()) {
    platform::OutputBuffer* buffer = audio.queue->takeStandby();
    if (!buffer) return;
    serve(*buffer);
  }
}

void Receiver::serve(platform::OutputBuffer& buffer) {
  // What the output holds ahead is asked only when a block goes out: the controller steers by it.
  const audio::Pulled pulled = buffers ? buffers->pull(buffer.audioData, platform::services().timers->monotonic(),
                                                       buffers->count() ? audio.queue->ahead() : std::nullopt)
                                       : audio::Pulled{true};
  if (!buffers) std::memset(buffer.audioData, 0, kBytes);
  buffer.audioDataByteSize = pulled.frames * kOutputFormat.bytesPerFrame;
  buffer.standby = pulled.silence;
  // Audio after silence starts at the controller's target, so that a stream has nothing to drain.
  if (buffers) audio.queue->setLead(buffers->target());
  const char* failure = nullptr;
  bool report = false;
  if (audio.queue->enqueueBuffer(buffer) != platform::kOk) {
    failure = "output_error";
  } else {
    // Each of the phone's blocks counts once it has gone to the output; silence never does. "listening"
    // and the first sound are the main thread's to show and to tell the advisor, which looks at the
    // devices and may open its prompt: both go there, in this order, for this stream only.
    for (int i = 0; i < pulled.blocksPlayed && !failure; ++i) {
      if (frames++ == 0) report = reports.listening = true;
      if (!heard && pulled.soundPlayed) {
        heard = 1;
        report = reports.sound = true;
      }
      if (frames % link::kAcknowledgeEvery == 0 && link->writeAsync(&link::kAcknowledge, 1) != platform::kOk)
        failure = "bt_lost";
    }
  }
  if (failure) return fail(failure);
  if (report) reported->signal();
}

void Receiver::fail(const char* key) {
  // The first failure ends the stream; nothing of it runs again until the main thread has torn it down.
  if (!reports.failure) reports.failure = key;
  reported->signal();
}

void Receiver::takeReports() {
  Reports due;
  {
    std::lock_guard lock(gate->mutex);
    due = std::exchange(reports, {});
  }
  // Reports of a connection already torn down were cleared with it.
  if (!audio) return;
  if (due.listening) display("listening", true);
  if (due.failure) {
    disconnect();
    display(due.failure, false);
    return;
  }
  if (due.sound) inputSwitch->sound();
}

bool Receiver::enqueue(const std::uint8_t* payload) {
  if (!buffers) return false;
  previous = buffers->append(payload, previous, platform::services().timers->monotonic());
  return true;
}

}  // namespace korvane
