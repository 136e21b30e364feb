// Drives link::Parser alone, without a Receiver, and holds it to a plain second reading of the protocol:
// a byte vector that is erased from the front, with every rule written out again. Without the fakes
// and the Receiver around it this reads several times as many streams per second as the link fuzzer
// (about 6000 against 1200 here), which is where the parser's own bookkeeping (the queue's compaction, a
// frame handed out in place and dropped at the next call, what may follow a request) is put to the test.
//
// Input: one byte k, then k chunk sizes (a byte b is a chunk of b + 1 bytes, used in turn, over and over),
// then the stream. The stream is fed in those chunks and once more in one piece; after every chunk each
// parser is read until it has nothing more, and its messages, what it holds and the payloads it hands
// out must be the reference's. A violation traps.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/reference.h"
#include "fuzz/require.h"
#include "link/parser.h"
#include "link/protocol.h"

namespace korvane::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A message as both sides must give it; a frame by its payload's bytes.
struct Message {
  Event::Kind kind = Event::Kind::None;
  Mode mode = Mode::Text;
  std::string text;
  int count = 0;
  Bytes payload;
  Fault fault = Fault::Handshake;
  bool operator==(const Message&) const = default;
};

Message Of(const Event& e) {
  Message m{.kind = e.kind};
  if (e.kind == Event::Kind::Handshake) m.mode = e.mode;
  if (e.kind == Event::Kind::Text) m.text = e.text;
  if (e.kind == Event::Kind::Count) m.count = e.count;
  if (e.kind == Event::Kind::Frame) m.payload.assign(e.payload, e.payload + kFramePayload);
  if (e.kind == Event::Kind::Error) m.fault = e.fault;
  return m;
}

// The protocol read plainly: what is held, in a vector, and where the stream stands.
class Reference {
 public:
  std::vector<Message> feed(const Bytes& chunk) {
    std::vector<Message> out;
    if (phase_ == Phase::Done) return out;
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    for (;;) {
      Message m = step();
      if (m.kind == Event::Kind::None) break;
      out.push_back(m);
      if (m.kind == Event::Kind::Error) break;
    }
    return out;
  }
  std::size_t held() const { return held_.size(); }

 private:
  enum class Phase { Handshake, Text, Function, Frames, Done };

  Message fail(Fault fault) {
    phase_ = Phase::Done;
    held_.clear();
    return {.kind = Event::Kind::Error, .fault = fault};
  }

  Message step() {
    switch (phase_) {
      case Phase::Handshake: {
        if (held_.size() < 8) return {};
        const std::string first(held_.begin(), held_.begin() + 8);
        held_.erase(held_.begin(), held_.begin() + 8);
        if (first == "KRV1TXT!")
          return phase_ = Phase::Text, Message{.kind = Event::Kind::Handshake, .mode = Mode::Text};
        if (first == "KRV1FUN!")
          return phase_ = Phase::Function, Message{.kind = Event::Kind::Handshake, .mode = Mode::Function};
        if (first == "KRV1MIC!")
          return phase_ = Phase::Frames, Message{.kind = Event::Kind::Handshake, .mode = Mode::Microphone};
        return fail(Fault::Handshake);
      }
      case Phase::Text: {
        if (held_.size() < 4) return {};
        const std::uint64_t length = std::uint64_t(held_[0]) << 24 | std::uint64_t(held_[1]) << 16 |
                                     std::uint64_t(held_[2]) << 8 | std::uint64_t(held_[3]);
        if (length < 1 || length > 16384) return fail(Fault::TextLength);
        if (held_.size() > 4 + length) return fail(Fault::Surplus);
        if (held_.size() < 4 + length) return {};
        const Bytes text(held_.begin() + 4, held_.end());
        if (!reference::WellFormedUtf8(text)) return fail(Fault::TextEncoding);
        if (std::count(text.begin(), text.end(), 0) > 0) return fail(Fault::ZeroByte);
        phase_ = Phase::Done;
        held_.clear();
        return {.kind = Event::Kind::Text, .text = std::string(text.begin(), text.end())};
      }
      case Phase::Function: {
        if (held_.empty()) return {};
        const int n = held_[0];
        if (held_.size() != 1 || n < 1 || n > 20) return fail(Fault::Count);
        phase_ = Phase::Done;
        held_.clear();
        return {.kind = Event::Kind::Count, .count = n};
      }
      case Phase::Frames: {
        if (held_.size() < 644) return {};
        if (!(held_[0] == 'P' && held_[1] == 'C' && held_[2] == 'M' && held_[3] == '!')) return fail(Fault::FrameTag);
        Message m{.kind = Event::Kind::Frame, .payload = Bytes(held_.begin() + 4, held_.begin() + 644)};
        held_.erase(held_.begin(), held_.begin() + 644);
        return m;
      }
      case Phase::Done:
        return {};
    }
    return {};
  }

  Bytes held_;
  Phase phase_ = Phase::Handshake;
};

void Run(const Bytes& stream, const std::vector<std::size_t>& sizes) {
  Parser parser;
  Reference reference;
  bool ended = false;
  for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
    const Bytes chunk(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(at + n));
    at += n;
    parser.append(chunk.data(), chunk.size());
    std::vector<Message> got;
    if (!ended) {
      for (Event e = parser.next(); e.kind != Event::Kind::None; e = parser.next()) {
        got.push_back(Of(e));
        if (e.kind == Event::Kind::Error) break;
      }
    }
    const std::vector<Message> expected = reference.feed(chunk);
    REQUIRE(got == expected);
    if (!got.empty() && got.back().kind == Event::Kind::Error) {
      ended = true;
      // An error is final: it is given again, and nothing is held.
      REQUIRE(parser.next().kind == Event::Kind::Error);
    }
    REQUIRE(parser.size() == reference.held());
    REQUIRE(parser.empty() == (parser.size() == 0));
    if (!parser.empty()) REQUIRE(std::memcmp(parser.data(), stream.data() + at - parser.size(), parser.size()) == 0);
  }
}

}  // namespace
}  // namespace korvane::link

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = std::min<std::size_t>(data[0], size - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < k; ++i) sizes.push_back(std::size_t(data[1 + i]) + 1);
  const korvane::link::Bytes stream(data + 1 + k, data + size);
  korvane::link::Run(stream, {stream.size() + 1});  // in one piece
  if (!sizes.empty()) korvane::link::Run(stream, sizes);
  return 0;
}
