// Microphone mode: each PCM frame is converted into a playback block on the jitter queue, and the output,
// a queue of three buffers circulating through the platform's audio output, is refilled on the main thread
// from the jitter queue, or with standby silence when nothing waits. A block that arrives while the output
// holds standby silence takes that buffer's place at once (playArrived).
#include <array>
#include <cstring>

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
  buffers = std::make_unique<audio::JitterQueue>();

  const std::uint64_t identity = ++nextOutputIdentity;
  std::weak_ptr<Receiver> weak = weak_from_this();
  auto played = [weak, identity](platform::OutputBuffer& buffer) {
    if (auto receiver = weak.lock()) receiver->fill(identity, buffer);
  };
  std::unique_ptr<platform::AudioOutputQueue> queue;
  if (platform::services().audioOutput->newOutput(kOutputFormat, played, queue) != platform::kOk || !queue)
    return false;
  audio = {std::move(queue), identity};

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
  // A queue already handed to disposal is never served, also when its callback arrives later.
  if (!audio || queue != audio.identity) return;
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
  const char* failure = nullptr;
  if (audio.queue->enqueueBuffer(buffer) != platform::kOk) {
    failure = "output_error";
  } else {
    // Each of the phone's blocks counts once it has gone to the output; silence never does.
    for (int i = 0; i < pulled.blocksPlayed && !failure; ++i) {
      if (frames++ == 0) display("listening", true);
      if (!heard && pulled.soundPlayed) {
        heard = 1;
        // The advisor looks at the devices and may open its prompt: not inside the output's callback,
        // which has a buffer to hand back. It runs next on the main thread, for this stream only.
        platform::services().mainQueue->async([weak = weak_from_this(), identity = audio.identity] {
          auto receiver = weak.lock();
          if (receiver && receiver->audio && receiver->audio.identity == identity) receiver->inputSwitch->sound();
        });
      }
      if (frames % link::kAcknowledgeEvery == 0 && link->writeAsync(&link::kAcknowledge, 1) != platform::kOk)
        failure = "bt_lost";
    }
  }
  if (failure) {
    disconnect();
    display(failure, false);
  }
}

bool Receiver::enqueue(const std::uint8_t* payload) {
  if (!buffers) return false;
  previous = buffers->append(payload, previous, platform::services().timers->monotonic());
  return true;
}

}  // namespace korvane
