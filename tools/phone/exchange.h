#pragma once
// The phone's side of the three exchanges of the link protocol, over any ByteStream. Each run prints what
// it sends ("> ...") and every reply as it arrives ("< ...") on `out`, one line on `err` for a failure, and
// returns the process exit status.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "link/protocol.h"
#include "tools/phone/frames.h"
#include "tools/phone/interrupt.h"
#include "tools/phone/source.h"
#include "tools/phone/stream.h"

namespace korvane::phone {

enum ExitStatus : int {
  kExitOk = 0,          // the computer answered as the protocol says
  kExitUsage = 1,       // bad arguments, or input refused before connecting (text, WAV file)
  kExitFailure = 2,     // connection or protocol failure: closed channel, timeout, unexpected reply
  kExitPermission = 3,  // fn: the computer may not press keys and has asked the user for the permission
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultLinger{500};

struct Session {
  ByteStream& stream;
  std::ostream& out;
  std::ostream& err;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // for each reply, each write and the connection
  Interrupt* interrupt = nullptr;  // mic: a signal ends the stream cleanly (none: signals act as usual)
};

// Bytes as text: printable ASCII as it is, everything else as \xNN.
std::string Printable(std::span<const std::uint8_t> bytes);

// Why the text may not be sent as a text request, or empty when it may: empty, longer than 16384 bytes,
// holding a zero byte, or not UTF-8 — each of which makes the computer close the channel.
std::string CheckText(std::span<const std::uint8_t> text);

enum class ReplyStatus { kMatched, kUnexpected, kClosed, kTimeout, kError, kInterrupted };

struct Reply {
  ReplyStatus status = ReplyStatus::kError;
  link::Message bytes{};
  std::size_t received = 0;  // bytes of `bytes` that arrived
  int error = 0;
};

// Reads one 8-byte reply and nothing beyond it, within session.timeout; prints it once complete.
Reply ReadReply(Session& session, std::initializer_list<link::Message> accepted);

// "KRV1TXT!", "KRV1INP!", the length and the text, "KRV1PST!". The length field is the text's length
// unless `length_field` says otherwise (to test the computer's checks). The text is sent as given.
int RunText(Session& session, std::span<const std::uint8_t> text, std::optional<std::uint32_t> length_field = {});

// "KRV1FUN!", "KRV1INP!", the count, then "KRV1OK!!" (kExitOk) or "KRV1AX!!" (kExitPermission).
int RunFunction(Session& session, std::uint8_t presses);

struct MicrophoneOptions {
  bool burst = false;                                 // all frames at once instead of one every 20 ms
  std::chrono::milliseconds linger = kDefaultLinger;  // longest wait for acknowledges after the last frame
  std::chrono::milliseconds hold{0};  // then keep the channel open this long, still counting acknowledges
};

// How a microphone stream ended.
enum class StreamEnd {
  kFinished,      // the source ended and the computer answered as the protocol says
  kInterrupted,   // SIGINT or SIGTERM: the stream was ended cleanly
  kLinkLost,      // the channel closed, or the computer stopped answering: worth connecting again
  kProtocol,      // the computer answered what the protocol does not allow
  kSourceFailed,  // the samples could not be read or recorded any more
};

struct MicrophoneSummary {
  int status = kExitFailure;
  StreamEnd end = StreamEnd::kLinkLost;
  std::size_t frames_total = 0;
  std::size_t frames_sent = 0;
  std::size_t acknowledges = 0;
  std::optional<Clock::duration> ready_after;  // from the handshake sent to "KRV1RDY!" received
  // Of the paced frames: how long after its time the latest one was sent, and its index from 0.
  std::optional<Clock::duration> latest_send;
  std::size_t latest_frame = 0;
};

// "KRV1MIC!", "KRV1RDY!", then the source's frames, counting acknowledge bytes; prints a summary once the
// stream has started. With session.interrupt, a signal ends the stream as its end would: the last
// acknowledges awaited (up to the linger), then the channel closed.
MicrophoneSummary StreamMicrophone(Session& session, FrameSource& source, const MicrophoneOptions& options = {});

// The same for samples sent in real time (or at once with options.burst).
MicrophoneSummary RunMicrophone(Session& session, std::span<const std::int16_t> samples,
                                const MicrophoneOptions& options = {});

}  // namespace korvane::phone
