// A connection on the RFCOMM link: accepting a channel, the inactivity timer, parsing what the phone
// sends, the replies, and the tearing down. The wire format is documented in link/protocol.h.
#include <algorithm>
#include <cstring>

#include "app/receiver.h"
#include "devices/input_switch.h"
#include "keys/fn.h"
#include "link/protocol.h"
#include "link/utf8.h"

namespace korvane {

using namespace link;

namespace {

bool Starts(const ByteQueue& bytes, const Message& message) {
  return std::equal(message.begin(), message.end(), bytes.data());
}

}  // namespace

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
  if (request != RequestAnswered) incoming->append(data, static_cast<std::size_t>(length));
  timeout->setFireDate(kDeadlineAfterData);

  if (!audio && request == RequestNone) {
    if (incoming->size() < kHandshakeLength) return;
    if (Starts(*incoming, kHandshakeText)) {
      request = RequestText;
    } else if (Starts(*incoming, kHandshakeFunction)) {
      request = RequestFunction;
    } else if (Starts(*incoming, kHandshakeMicrophone)) {
      if (!prepareAudio()) {
        disconnect();
        display("open_error", false);
        return;
      }
    } else {
      disconnect();
      return;
    }
    if (audio) inputSwitch->start();
    incoming->consume(kHandshakeLength);
    const Message& reply = audio ? kReplyReady : kReplyInput;
    if (link->writeAsync(reply.data(), reply.size()) != platform::kOk) {
      disconnect();
      return;
    }
  }

  if (request != RequestNone) {
    readCommand();
    return;
  }
  readFrames();
}

// Microphone mode: complete frames, oldest first. There is no resynchronisation: a wrong tag ends it.
void Receiver::readFrames() {
  while (incoming->size() >= kFrameLength) {
    const std::uint8_t* frame = incoming->data();
    if (!std::equal(kFrameTag.begin(), kFrameTag.end(), frame) || !enqueue(frame + kFrameTag.size())) {
      disconnect();
      display("interrupted", false);
      return;
    }
    incoming->consume(kFrameLength);
  }
}

void Receiver::readCommand() {
  if (incoming->empty() || request == RequestAnswered) return;
  const Message* reply = nullptr;
  if (request == RequestText) {
    if (incoming->size() < 4) return;
    const std::uint8_t* b = incoming->data();
    const std::uint32_t length =
        (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    if (length == 0 || length > kMaxTextLength) return disconnect();
    // The text is complete only with its last byte, so anything beyond it is a broken request.
    if (incoming->size() > 4 + std::size_t(length)) return disconnect();
    if (incoming->size() < 4 + std::size_t(length)) return;
    const std::uint8_t* text = b + 4;
    if (!IsValidUtf8(text, length)) return disconnect();
    if (std::find(text, text + length, std::uint8_t{0}) != text + length) return disconnect();
    if (!stage(std::string(reinterpret_cast<const char*>(text), length))) return disconnect();
    reply = &kReplyPasted;
  } else if (request == RequestFunction) {
    const int n = incoming->data()[0];
    if (incoming->size() != 1 || n < 1 || n > kMaxPresses) return disconnect();
    auto& services = platform::services();
    if (services.keyboard->preflightPostEventAccess()) {
      sendFn(n);
      reply = &kReplyOk;
    } else {
      services.mainQueue->async([] { platform::services().keyboard->requestPostEventAccess(); });
      reply = &kReplyAccess;
    }
  } else {
    return;
  }
  request = RequestAnswered;
  incoming->clear();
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
