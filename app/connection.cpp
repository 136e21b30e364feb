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

  if (!audio && request == RequestNone) {
    handshake();
    // Still no mode: the handshake is incomplete, or the connection is gone.
    if (!audio && request == RequestNone) return;
    // Microphone mode: from here on the stream reads the channel.
    if (audio) {
      if (!handOver()) {
        disconnect();
        display("open_error", false);
      }
      return;
    }
  }
  if (request != RequestNone) readCommand();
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
      if (!prepareAudio()) {
        disconnect();
        display("open_error", false);
        return;
      }
      break;
  }
  if (audio) {
    inputSwitch->start();
    health.figures = {};  // the stream is open; its figures follow once a second
    publishHealth();
  }
  const Message& reply = audio ? kReplyReady : kReplyInput;
  if (link->writeAsync(reply.data(), reply.size()) != platform::kOk) disconnect();
}

bool Receiver::handOver() {
  lastData.store(platform::services().timers->monotonic());
  platform::Strand* strand = audio.queue->strand();
  if (link->setDelegate(&input, strand) != platform::kOk) return false;
  // Frames that came in the handshake's chunk: the stream reads them where it reads the rest.
  if (!strand) {
    std::lock_guard lock(gate->mutex);
    readFrames();
    return true;
  }
  strand->async([gate = gate, identity = audio.identity] {
    std::lock_guard lock(gate->mutex);
    Receiver* receiver = gate->receiver;
    if (receiver && receiver->audio && receiver->audio.identity == identity && !receiver->reports.failure)
      receiver->readFrames();
  });
  return true;
}

void Receiver::StreamInput::rfcommChannelData(platform::RfcommChannel&, const std::uint8_t* data,
                                              std::uint64_t length) {
  // Only the current connection's channel delivers here: tearing down stops it before anything else.
  std::lock_guard lock(receiver_.gate->mutex);
  receiver_.streamData(data, length);
}

void Receiver::streamData(const std::uint8_t* data, std::uint64_t length) {
  if (!audio || !incoming || reports.failure) return;
  incoming->append(data, static_cast<std::size_t>(length));
  lastData.store(platform::services().timers->monotonic());
  readFrames();
}

// Microphone mode, gate->mutex held: complete frames, oldest first. A wrong tag ends it.
void Receiver::readFrames() {
  for (;;) {
    const Event event = incoming->next();
    if (event.kind == Event::Kind::None) return playArrived();
    if (event.kind != Event::Kind::Frame || !enqueue(event.payload)) return fail("interrupted");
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
  const bool hadAudio = bool(audio);
  disconnect();
  if (hadAudio) display("idle", false);
}

void Receiver::expired(platform::Timer*) {
  if (audio) {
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
    std::lock_guard lock(gate->mutex);
    // A stream that was opened (the phone was told "ready"), not one whose output failed to start.
    if (buffers && health.streaming) ended = FiguresOf(buffers->statistics(), frames);
    queue = std::move(audio.queue);
    audio = {};
    incoming.reset();
    buffers.reset();
    heard = 0;
    previous = 0;
    frames = 0;
    reports = {};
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
