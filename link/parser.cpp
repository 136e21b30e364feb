/*
 * Turns the held bytes into one event per call of next(). phase_ picks the reader: a handshake
 * leads to text(), count() or frame(), and the two request readers end in Answered. A reader short
 * of bytes returns None and leaves them held, so the caller appends more and asks again. A broken
 * rule goes through fail(), which empties the queue and makes the fault permanent.
 */
#include "link/parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "link/protocol.h"
#include "link/utf8.h"

namespace korvane::link {

namespace {

// The caller must hold at least N bytes, since std::equal may read that many.
template <std::size_t N>
bool Starts(const std::uint8_t* bytes, const std::array<std::uint8_t, N>& prefix) {
  return std::equal(prefix.begin(), prefix.end(), bytes);
}

}  // namespace

void Parser::append(const std::uint8_t* data, std::size_t length) {
  // The frame handed out goes first, even when the chunk is then discarded; exchange zeroes read_
  // so it is dropped once.
  bytes_.consume(std::exchange(read_, 0));
  if (phase_ == Phase::Answered || phase_ == Phase::Broken) return;
  bytes_.append(data, length);
}

Event Parser::next() {
  bytes_.consume(std::exchange(read_, 0));
  switch (phase_) {
    case Phase::Handshake: {
      if (bytes_.size() < kHandshakeLength) return {};
      Event event{.kind = Event::Kind::Handshake};
      if (Starts(bytes_.data(), kHandshakeText)) {
        event.mode = Mode::Text, phase_ = Phase::Text;
      } else if (Starts(bytes_.data(), kHandshakeFunction)) {
        event.mode = Mode::Function, phase_ = Phase::Function;
      } else if (Starts(bytes_.data(), kHandshakeMicrophone)) {
        event.mode = Mode::Microphone, phase_ = Phase::Frames;
      } else {
        return fail(Fault::Handshake);
      }
      // Bytes behind the handshake stay held, so a request from the same chunk is found by the
      // next call.
      bytes_.consume(kHandshakeLength);
      return event;
    }
    case Phase::Text:
      return text();
    case Phase::Function:
      return count();
    case Phase::Frames:
      return frame();
    case Phase::Answered:
      return {};
    case Phase::Broken:
      return {.kind = Event::Kind::Error, .fault = fault_};
  }
  return {};
}

Event Parser::fail(Fault fault) {
  phase_ = Phase::Broken;
  fault_ = fault;
  bytes_.clear();
  return {.kind = Event::Kind::Error, .fault = fault};
}

Event Parser::text() {
  const std::size_t held = bytes_.size();
  if (held < 4) return {};
  const std::uint8_t* b = bytes_.data();
  const std::uint32_t length =
      (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
  // Judged on four bytes alone, so an excessive length fails at once instead of waiting for its
  // text.
  if (length == 0 || length > kMaxTextLength) return fail(Fault::TextLength);
  // The text is complete only with its last byte, so anything beyond it is a broken request.
  if (held > 4 + std::size_t(length)) return fail(Fault::Surplus);
  // With length 5, 8 held bytes wait, 9 complete the request and 10 are already a surplus.
  if (held < 4 + std::size_t(length)) return {};
  const std::uint8_t* text = b + 4;
  if (!IsValidUtf8(text, length)) return fail(Fault::TextEncoding);
  if (std::find(text, text + length, std::uint8_t{0}) != text + length) return fail(Fault::ZeroByte);
  Event event{.kind = Event::Kind::Text, .text = std::string(reinterpret_cast<const char*>(text), length)};
  phase_ = Phase::Answered;
  bytes_.clear();
  return event;
}

Event Parser::count() {
  if (bytes_.empty()) return {};
  const int n = bytes_.data()[0];
  // A second byte breaks the request only if it is held by now; after the answer append() discards
  // it.
  if (bytes_.size() != 1 || n < 1 || n > kMaxPresses) return fail(Fault::Count);
  phase_ = Phase::Answered;
  bytes_.clear();
  return {.kind = Event::Kind::Count, .count = n};
}

// There is no resynchronisation: frames follow each other exactly, and a wrong tag ends the stream.
Event Parser::frame() {
  if (bytes_.size() < kFrameLength) return {};
  const std::uint8_t* frame = bytes_.data();
  if (!Starts(frame, kFrameTag)) return fail(Fault::FrameTag);
  // Only marked, not consumed: payload points into the queue, while size() already leaves the
  // frame out.
  read_ = kFrameLength;
  return {.kind = Event::Kind::Frame, .payload = frame + kFrameTag.size()};
}

}  // namespace korvane::link
