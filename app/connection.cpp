// A connection on the RFCOMM link: accepting a channel, the inactivity timer, what each message of the
// phone leads to, the replies, and the tearing down. link::Parser reads the messages (link/protocol.h).
#include "app/health.h"
#include "app/receiver.h"
#include "devices/input_switch.h"
#include "keys/fn.h"
#include "link/parser.h"
#include "link/protocol.h"

namespace korvane {

using namespace link;

void Receiver::opened(platform::ChannelOpenRegistration&, std::shared_ptr<platform::RfcommChannel> channel) {
  if (!channel) return;
  if (link || !channel->isPaired()) {
    channel->closeChannel();
    return;
  }
  link = channel;
  incoming.emplace();
  timeout = platform::services().timers->oneShot(kFirstDeadline, [this] { expired(timeout.get()); });
  if (channel->setDelegate(this) != platform::kOk) {
    disconnect();
    return;
  }
  platform::services().log->line("Korvane RFCOMM connected");
}

void Receiver::rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* data, std::uint64_t length) {
  if (&channel != link.get()) return;
  // Tearing down releases the channel; keep it alive until its callback has returned.
  const auto hold = link;
  // Once the request is answered, the parser discards what follows.
  incoming->append(data, static_cast<std::size_t>(length));
  timeout->setFireDate(kDeadlineAfterData);

  // Microphone mode while the output starts: what comes waits in `incoming` for the stream, which reads
  // the channel once the output plays (act).
  if (stream->audio) return;
  if (request == RequestNone) {
    handshake();
    // Still no mode: the handshake is incomplete, the output is starting, or the connection is gone.
    if (request == RequestNone) return;
  }
  readCommand();
}

void Receiver::handshake() {
  const Event event = incoming->next();
  if (event.kind == Event::Kind::None) return;
  if (event.kind != Event::Kind::Handshake) return disconnect();
  switch (event.mode) {
    case Mode::Text:
      request = RequestText;
      break;
    case Mode::Function:
      request = RequestFunction;
      break;
    case Mode::Microphone:
      // "KRV1RDY!" waits until the output confirms that it plays (act); a failure gives "open_error"
      // instead, before any reply.
      if (!prepareAudio()) {
        disconnect();
        display("open_error", false);
      }
      return;
  }
  if (link->writeAsync(kReplyInput.data(), kReplyInput.size()) != platform::kOk) disconnect();
}

bool Receiver::handOver() {
  lastData.store(platform::services().timers->monotonic());
  platform::FdStrand* strand = stream->audio.queue->strand();
  if (link->setDelegate(&input, strand) != platform::kOk) return false;
  // Frames that came with the handshake or while the output started: the stream reads them where it reads
  // the rest.
  if (!strand) {
    Held held(*stream);
    readFrames(held);
    return true;
  }
  strand->async([stream = stream, identity = stream->audio.identity] {
    Held held(*stream);
    Receiver* receiver = stream->receiver;
    if (receiver && stream->audio && stream->audio.identity == identity && !stream->reports.failure)
      receiver->readFrames(held);
  });
  return true;
}

void Receiver::StreamInput::rfcommChannelData(platform::RfcommChannel&, const std::uint8_t* data,
                                              std::uint64_t length) {
  // Only the current connection's channel delivers here: tearing down stops it before anything else.
  Held held(*receiver_.stream);
  receiver_.streamData(held, data, length);
}

void Receiver::streamData(const Held& held, const std::uint8_t* data, std::uint64_t length) {
  if (!stream->audio || !incoming || stream->reports.failure) return;
  incoming->append(data, static_cast<std::size_t>(length));
  lastData.store(platform::services().timers->monotonic());
  readFrames(held);
}

// Microphone mode: complete frames, oldest first. A wrong tag ends it.
void Receiver::readFrames(const Held& held) {
  for (;;) {
    const Event event = incoming->next();
    if (event.kind == Event::Kind::None) return playArrived(held);
    // A backlog that comes in one read (a link that stalled, then delivered what it held): the output takes
    // what it can before the jitter queue's bound would drop the oldest block.
    if (event.kind == Event::Kind::Frame && stream->buffers && stream->buffers->count() == audio::kJitterCapacity)
      playArrived(held);
    if (event.kind != Event::Kind::Frame || !enqueue(held, event.payload)) return fail(held, "interrupted");
  }
}

void Receiver::readCommand() {
  if (request == RequestAnswered) return;
  const Event event = incoming->next();
  const Message* reply = nullptr;
  if (event.kind == Event::Kind::None) {
    return;
  } else if (event.kind == Event::Kind::Text) {
    if (!stage(event.text)) return disconnect();
    reply = &kReplyPasted;
  } else if (event.kind == Event::Kind::Count) {
    auto& services = platform::services();
    if (services.keyboard->preflightPostEventAccess()) {
      sendFn(event.count);
      reply = &kReplyOk;
    } else {
      services.mainQueue->async([] { platform::services().keyboard->requestPostEventAccess(); });
      reply = &kReplyAccess;
    }
  } else {
    return disconnect();
  }
  request = RequestAnswered;
  if (link->writeAsync(reply->data(), reply->size()) != platform::kOk) disconnect();
}

bool Receiver::stage(const std::string& text) {
  auto& pasteboard = *platform::services().pasteboard;
  pasteboard.prepareForNewContents(/*currentHostOnly=*/true);
  return pasteboard.setString(text);
}

void Receiver::rfcommChannelClosed(platform::RfcommChannel& channel) {
  if (&channel != link.get()) return;
  const auto hold = link;
  // A stream that failed before the end was told here has the last word: its failure (a failed acknowledge
  // write is often what ended the channel) is what the user sees, not "idle".
  if (stream->audio) {
    const Reports due = takeDue();
    if (due.failure) return act(due);
  }
  const bool hadAudio = bool(stream->audio);
  disconnect();
  if (hadAudio) display("idle", false);
}

void Receiver::expired(platform::Timer*) {
  if (stream->audio) {
    // The stream reads the channel and keeps the time of its last data instead of moving the deadline.
    const auto since = platform::services().timers->monotonic() - lastData.load();
    if (since < kDeadlineAfterData) {
      // The fired timer once more, for the rest: a new one would allocate every few seconds of streaming.
      timeout->setFireDate(kDeadlineAfterData - since);
      return;
    }
  }
  disconnect();
  display("timeout", false);
}

void Receiver::disconnect() {
  if (timeout) {
    timeout->invalidate();
    timeout.reset();
  }
  // First no more data, also not on the stream's strand; then the stream's state goes, so that a callback
  // of the output that still comes finds it gone.
  if (link) link->setDelegate(nullptr);
  std::shared_ptr<platform::AudioOutputQueue> queue;
  std::optional<platform::StreamFigures> ended;
  {
    Held held(*stream);
    Stream& s = *stream;
    // A stream that was opened (the phone was told "ready"), not one whose output failed to start.
    if (s.buffers && health.streaming) ended = FiguresOf(s.buffers->statistics(), s.frames);
    queue = std::move(s.audio.queue);
    s.audio = {};
    incoming.reset();
    s.buffers.reset();
    s.heard = 0;
    s.previous = 0;
    s.frames = 0;
    s.reports = {};
  }
  std::shared_ptr<platform::RfcommChannel> channel = std::move(link);
  link.reset();
  if (channel && channel->isOpen()) channel->closeChannel();
  // Disposal may take a while; it runs elsewhere and touches nothing of ours.
  if (queue) platform::services().background->async([queue] { queue->dispose(); });
  if (inputSwitch) inputSwitch->stop();
  request = RequestNone;
  channel.reset();
  if (ended) streamEnded(*ended);
}

}  // namespace korvane
