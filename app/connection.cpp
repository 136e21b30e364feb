// A connection on the RFCOMM link: accepting a channel, the inactivity timer, what each message of the
// phone leads to, the replies, and the tearing down. link::Parser reads the messages (link/protocol.h).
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
  }
  if (request != RequestNone) {
    readCommand();
    return;
  }
  readFrames();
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
  if (audio) inputSwitch->start();
  const Message& reply = audio ? kReplyReady : kReplyInput;
  if (link->writeAsync(reply.data(), reply.size()) != platform::kOk) disconnect();
}

// Microphone mode: complete frames, oldest first. A wrong tag ends it.
void Receiver::readFrames() {
  for (;;) {
    const Event event = incoming->next();
    if (event.kind == Event::Kind::None) return playArrived();
    if (event.kind != Event::Kind::Frame || !enqueue(event.payload)) {
      disconnect();
      display("interrupted", false);
      return;
    }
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
  disconnect();
  display("timeout", false);
}

void Receiver::disconnect() {
  if (timeout) {
    timeout->invalidate();
    timeout.reset();
  }
  std::shared_ptr<platform::RfcommChannel> channel = std::move(link);
  link.reset();
  if (channel) {
    channel->setDelegate(nullptr);
    if (channel->isOpen()) channel->closeChannel();
  }
  incoming.reset();
  if (audio) {
    // Disposal may take a while; it runs elsewhere and touches nothing of ours.
    std::shared_ptr<platform::AudioOutputQueue> queue = std::move(audio.queue);
    audio = {};
    platform::services().background->async([queue] { queue->dispose(); });
  }
  if (inputSwitch) inputSwitch->stop();
  request = RequestNone;
  heard = 0;
  buffers.reset();
  previous = 0;
  frames = 0;
  channel.reset();
}

}  // namespace korvane
