#pragma once
// The phone's side of the link protocol as a parser: chunks in, messages out. It owns the rules of
// link/protocol.h (which handshakes exist, the bounds of a request, what may follow it, the frame tag)
// and nothing else; what a message leads to is the caller's. Not thread-safe; one parser per connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/byte_queue.h"

namespace korvane::link {

enum class Mode { Text, Function, Microphone };

// The rule a phone broke. After it the parser reads nothing more.
enum class Fault {
  Handshake,     // the first 8 bytes are none of the three handshakes
  TextLength,    // L is 0 or above kMaxTextLength
  Surplus,       // bytes beyond 4 + L arrived with the end of the text
  TextEncoding,  // the text is not valid UTF-8
  ZeroByte,      // the text holds a zero byte
  Count,         // the function request is not exactly one byte of 1 to kMaxPresses
  FrameTag,      // a frame does not start with "PCM!"
};

struct Event {
  enum class Kind {
    None,       // nothing complete: more bytes are needed (or nothing more is read)
    Handshake,  // `mode`
    Text,       // `text`: 1 to kMaxTextLength bytes of valid UTF-8 without a zero byte; the request is read
    Count,      // `count`: 1 to kMaxPresses; the request is read
    Frame,      // `payload`: the kFramePayload bytes behind the tag, valid until the parser is next used
    Error,      // `fault`
  };
  Kind kind = Kind::None;
  Mode mode = Mode::Text;
  std::string text;
  int count = 0;
  const std::uint8_t* payload = nullptr;
  Fault fault = Fault::Handshake;
};

class Parser {
 public:
  // Appends a chunk. Once a request has been read or a rule broken, chunks are discarded.
  void append(const std::uint8_t* data, std::size_t length);
  // The next message of what is held: one handshake, then either one request or frames, oldest first.
  // An Error is final: the parser keeps answering it and holds nothing.
  Event next();

  // The bytes held and not yet read.
  std::size_t size() const { return bytes_.size() - read_; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return bytes_.data() + read_; }

 private:
  enum class Phase { Handshake, Text, Function, Frames, Answered, Broken };
  Event fail(Fault fault);
  Event frame();
  Event text();
  Event count();

  ByteQueue bytes_;
  std::size_t read_ = 0;  // the frame handed out last, dropped when the parser is next used
  Phase phase_ = Phase::Handshake;
  Fault fault_ = Fault::Handshake;
};

}  // namespace korvane::link
