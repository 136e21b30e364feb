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

Stream::View Stream::view() {
  std::lock_guard lock(mutex);
  View v;
  v.output = bool(audio);
  v.queue = buffers != nullptr;
  if (buffers) v.waiting = buffers->count(), v.statistics = buffers->statistics();
  v.heard = heard;
  v.previous = previous;
  v.frames = frames;
  return v;
}

std::vector<std::vector<std::uint8_t>> Stream::takeWaiting() {
  std::lock_guard lock(mutex);
  std::vector<std::vector<std::uint8_t>> blocks;
  if (!buffers) return blocks;
  while (auto b = buffers->removeFirst()) blocks.emplace_back(b.get(), b.get() + kBytes);
  return blocks;
}

bool Receiver::prepareAudio() {
  // The device table as the sound system last reported it, so that the handshake does not wait for the
  // system; without one (it went away) there is nothing to play into.
  DeviceTable table;
  if (platform::services().audioHardware->snapshot(table, platform::Freshness::Current) != platform::kOk) return false;
  const auto uid = LoopbackUID(table);
  if (!uid) return false;
  if (!reported) reported = platform::services().mainQueue->wakeup([this] { takeReports(); });
  {
    Held held(*stream);
    stream->buffers = std::make_unique<audio::JitterQueue>();
  }

  const std::uint64_t identity = ++nextOutputIdentity;
  auto played = [stream = stream, identity](platform::OutputBuffer& buffer) {
    Held held(*stream);
    if (stream->receiver) stream->receiver->fill(held, identity, buffer);
  };
  std::unique_ptr<platform::AudioOutputQueue> queue;
  if (platform::services().audioOutput->newOutput(kOutputFormat, played, queue) != platform::kOk || !queue)
    return false;
  {
    // The output calls back only once started; the lock is for the callbacks of an earlier output, which
    // look at `audio` to find that they are not its own.
    Held held(*stream);
    stream->audio = {std::move(queue), identity};
  }

  platform::AudioOutputQueue& output = *stream->audio.queue;
  if (output.setCurrentDevice(*uid) != platform::kOk) return false;
  for (int i = 0; i < kOutputBuffers; ++i) {
    platform::OutputBuffer* buffer = nullptr;
    // Room for a block with a frame repeated by the playout controller.
    if (output.allocateBuffer(kBufferCapacity, buffer) != platform::kOk || !buffer ||
        buffer->capacity < kBufferCapacity)
      return false;
    std::memset(buffer->audioData, 0, kBytes);
    buffer->audioDataByteSize = kBytes;
    buffer->standby = true;
    if (output.enqueueBuffer(*buffer) != platform::kOk) return false;
  }
  // The output connects and waits for its stream on its strand; the main thread goes on, and hears of the
  // outcome through `reported` (started).
  output.start([stream = stream, identity](platform::Status status) {
    Held held(*stream);
    Receiver* receiver = stream->receiver;
    if (receiver && stream->audio && stream->audio.identity == identity) receiver->started(held, status);
  });
  return true;
}

void Receiver::started(const Held& held, platform::Status status) {
  if (status != platform::kOk) return fail(held, "open_error");
  stream->reports.running = true;
  reported->signal();
}

void Receiver::fill(const Held& held, std::uint64_t queue, platform::OutputBuffer& buffer) {
  // A queue already handed to disposal is never served, also when its callback arrives later; nor one
  // whose stream has failed and waits for the main thread to end it.
  if (!stream->audio || queue != stream->audio.identity || stream->reports.failure) return;
  serve(held, buffer);
}

void Receiver::playArrived(const Held& held) {
  // Audio that has just arrived goes out at once in place of a buffer of standby silence, where the output
  // can give one back: the phone's frames, not the output's requests, then set the pace, and a frame does
  // not wait for the next buffer to be played.
  Stream& s = *stream;
  while (s.audio && s.buffers && s.buffers->count()) {
    platform::OutputBuffer* buffer = s.audio.queue->takeStandby();
    if (!buffer) return;
    serve(held, *buffer);
  }
}

void Receiver::serve(const Held& held, platform::OutputBuffer& buffer) {
  Stream& s = *stream;
  // Audio after silence starts at the controller's lead for the block that goes out now, so that a stream
  // has nothing to drain.
  if (s.buffers) s.audio.queue->setLead(s.buffers->lead());
  // What the output holds ahead is asked only when a block goes out: the controller steers by it.
  const audio::Pulled pulled = s.buffers ? s.buffers->pull(buffer.audioData, platform::services().timers->monotonic(),
                                                           s.buffers->count() ? s.audio.queue->ahead() : std::nullopt)
                                         : audio::Pulled{true};
  if (!s.buffers) std::memset(buffer.audioData, 0, kBytes);
  buffer.audioDataByteSize = pulled.frames * kOutputFormat.bytesPerFrame;
  buffer.standby = pulled.silence;
  const char* failure = nullptr;
  bool report = false;
  if (s.audio.queue->enqueueBuffer(buffer) != platform::kOk) {
    failure = "output_error";
  } else {
    // Each of the phone's blocks counts once the output has taken the buffer that holds it (enqueueBuffer
    // succeeded), whether or not it has begun to play; a block the controller shortened or lengthened
    // counts once, and silence never does. "listening" and the first sound are the main thread's to show
    // and to tell the advisor, which looks at the devices and may open its prompt: both go there, in this
    // order, for this stream only.
    for (int i = 0; i < pulled.blocksPlayed && !failure; ++i) {
      if (s.frames++ == 0) report = s.reports.listening = true;
      if (!s.heard && pulled.soundPlayed) {
        s.heard = 1;
        report = s.reports.sound = true;
      }
      if (s.frames % link::kAcknowledgeEvery == 0 && link->writeAsync(&link::kAcknowledge, 1) != platform::kOk)
        failure = "bt_lost";
    }
  }
  if (failure) return fail(held, failure);
  if (report) reported->signal();
}

void Receiver::fail(const Held&, const char* key) {
  // The first failure ends the stream; nothing of it runs again until the main thread has torn it down.
  if (!stream->reports.failure) stream->reports.failure = key;
  reported->signal();
}

Receiver::Reports Receiver::takeDue() {
  Held held(*stream);
  return std::exchange(stream->reports, {});
}

void Receiver::takeReports() {
  // Reports of a connection already torn down were cleared with it.
  if (stream->audio) act(takeDue());
}
void Receiver::act(const Reports& due) {
  if (due.failure) {
    // The stream ended: "listening" if it got that far, then the failure, after the connection is gone.
    if (due.listening) display("listening", true);
    disconnect();
    display(due.failure, false);
    return;
  }
  if (due.running) {
    // The output plays: the advisor hears that a stream began, the phone may send, and from here on the
    // stream reads the channel, beginning with what came while the output started.
    inputSwitch->start();
    if (link->writeAsync(link::kReplyReady.data(), link::kReplyReady.size()) != platform::kOk) return disconnect();
    if (!handOver()) {
      disconnect();
      display("open_error", false);
      return;
    }
    streamOpened();
  }
  if (due.listening) display("listening", true);
  if (due.sound) inputSwitch->sound();
}

bool Receiver::enqueue(const Held&, const std::uint8_t* payload) {
  Stream& s = *stream;
  if (!s.buffers) return false;
  s.previous = s.buffers->append(payload, s.previous, platform::services().timers->monotonic());
  return true;
}

}  // namespace korvane
