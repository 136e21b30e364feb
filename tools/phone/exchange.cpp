#include "tools/phone/exchange.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/phone/frames.h"

namespace korvane::phone {
namespace {

constexpr std::string_view kPrefix = "korvane-phone: ";

std::string MessageText(const link::Message& m) { return std::string(m.begin(), m.end()); }

// %g drops trailing zeros: 1500 ms reads "1.5 s" and 2000 ms "2 s".
std::string Seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

std::string Milliseconds(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

std::string ErrorText(int error) { return error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool IsUtf8(std::span<const std::uint8_t> s) {
  // The lead byte gives the number of continuation bytes, the smallest code point that needs that
  // many, and the top bits of the value. Each continuation byte then adds six bits.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t extra;
    std::uint32_t min;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = b & 0x07;
    } else {
      // A continuation byte with no lead, such as 0x80, or a lead of 0xF8 and above.
      return false;
    }
    // The lead and its continuation bytes need extra + 1 bytes. E2 82 at the end leaves 2 with
    // extra 2, so the sequence is cut; this also keeps the reads below inside the span.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The bit patterns alone let these through: C0 80 decodes to 0, below the minimum of 0x80, and
    // ED A0 80 to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool Send(Session& s, std::span<const std::uint8_t> bytes, const std::string& shown, const char* what) {
  s.out << "> " << shown << std::endl;
  const WriteResult w = s.stream.WriteAll(bytes, s.stream.Now() + s.timeout);
  switch (w.status) {
    case IoStatus::kOk:
      return true;
    case IoStatus::kClosed:
      s.err << kPrefix << "channel closed by the computer while sending " << what << ErrorText(w.error) << std::endl;
      return false;
    case IoStatus::kTimeout:
      s.err << kPrefix << "the computer took nothing of " << what << " within " << Seconds(s.timeout) << std::endl;
      return false;
    case IoStatus::kWoken:
      return false;  // interrupted: the caller ends quietly
    case IoStatus::kError:
      break;
  }
  s.err << kPrefix << "sending " << what << " failed" << ErrorText(w.error) << std::endl;
  return false;
}

bool SendMessage(Session& s, const link::Message& m, const char* what) { return Send(s, m, MessageText(m), what); }

std::string Expected(std::initializer_list<link::Message> accepted) {
  std::string text;
  for (const link::Message& m : accepted) {
    if (!text.empty()) text += " or ";
    text += MessageText(m);
  }
  return text;
}

// Reports a reply that is not among the accepted ones; true when it is.
bool Check(Session& s, const Reply& r, std::initializer_list<link::Message> accepted) {
  const std::span<const std::uint8_t> got(r.bytes.data(), r.received);
  const std::string partial =
      r.received > 0 ? " (" + std::to_string(r.received) + " of its 8 bytes came: \"" + Printable(got) + "\")" : "";
  switch (r.status) {
    case ReplyStatus::kMatched:
      return true;
    case ReplyStatus::kUnexpected:
      s.err << kPrefix << "unexpected reply \"" << Printable(got) << "\", expected " << Expected(accepted) << std::endl;
      return false;
    case ReplyStatus::kClosed:
      s.err << kPrefix << "channel closed by the computer before the reply" << partial << ErrorText(r.error)
            << std::endl;
      return false;
    case ReplyStatus::kTimeout:
      s.err << kPrefix << "no reply from the computer within " << Seconds(s.timeout) << partial << std::endl;
      return false;
    case ReplyStatus::kInterrupted:
      return false;
    case ReplyStatus::kError:
      break;
  }
  s.err << kPrefix << "reading the reply failed" << ErrorText(r.error) << std::endl;
  return false;
}

}  // namespace

std::string Printable(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    // The backslash is escaped too, as \x5C, so that a literal "\x06" in the input cannot be
    // mistaken for the byte 6.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      text += hex;
    }
  }
  return text;
}

// Returns the reason for a refusal, or an empty string when the text can be sent.
std::string CheckText(std::span<const std::uint8_t> text) {
  if (text.empty()) return "the text is empty";
  if (text.size() > link::kMaxTextLength) {
    return "the text has " + std::to_string(text.size()) + " bytes, more than " + std::to_string(link::kMaxTextLength);
  }
  // Needs a check of its own, since a zero byte is valid UTF-8.
  if (std::find(text.begin(), text.end(), 0) != text.end()) return "the text holds a zero byte";
  if (!IsUtf8(text)) return "the text is not valid UTF-8";
  return {};
}

Reply ReadReply(Session& s, std::initializer_list<link::Message> accepted) {
  Reply r;
  const Clock::time_point deadline = s.stream.Now() + s.timeout;
  while (r.received < r.bytes.size()) {
    // Never more than the reply: whatever follows it (acknowledge bytes) belongs to the next reader.
    const ReadResult got = s.stream.ReadSome(std::span(r.bytes).subspan(r.received), deadline);
    switch (got.status) {
      case IoStatus::kOk:
        r.received += got.count;
        continue;
      case IoStatus::kClosed:
        r.status = ReplyStatus::kClosed;
        break;
      case IoStatus::kTimeout:
        r.status = ReplyStatus::kTimeout;
        break;
      case IoStatus::kError:
        r.status = ReplyStatus::kError;
        break;
      case IoStatus::kWoken:
        r.status = ReplyStatus::kInterrupted;
        break;
    }
    r.error = got.error;
    return r;
  }
  s.out << "< " << Printable(r.bytes) << std::endl;
  const bool known = std::find(accepted.begin(), accepted.end(), r.bytes) != accepted.end();
  r.status = known ? ReplyStatus::kMatched : ReplyStatus::kUnexpected;
  return r;
}

int RunText(Session& s, std::span<const std::uint8_t> text, std::optional<std::uint32_t> length_field) {
  if (!SendMessage(s, link::kHandshakeText, "the handshake")) return kExitFailure;
  if (!Check(s, ReadReply(s, {link::kReplyInput}), {link::kReplyInput})) return kExitFailure;

  // A given length_field replaces the real size in the header only; the text still goes out whole,
  // so the two can differ.
  const std::uint32_t length = length_field.value_or(static_cast<std::uint32_t>(text.size()));
  // Most significant byte first: 300 is sent as 00 00 01 2C.
  std::vector<std::uint8_t> request{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  request.insert(request.end(), text.begin(), text.end());
  std::string shown = "length " + std::to_string(length) + ", " + std::to_string(text.size()) + " bytes of text";
  if (!Send(s, request, shown, "the text")) return kExitFailure;

  if (!Check(s, ReadReply(s, {link::kReplyPasted}), {link::kReplyPasted})) return kExitFailure;
  return kExitOk;
}

int RunFunction(Session& s, std::uint8_t presses) {
  if (!SendMessage(s, link::kHandshakeFunction, "the handshake")) return kExitFailure;
  if (!Check(s, ReadReply(s, {link::kReplyInput}), {link::kReplyInput})) return kExitFailure;

  const std::array<std::uint8_t, 1> request{presses};
  if (!Send(s, request, "count " + std::to_string(presses), "the count")) return kExitFailure;

  // Both answers pass Check, so the reply is kept to tell them apart: a missing permission has its
  // own exit status and is not reported as a failure.
  const Reply r = ReadReply(s, {link::kReplyOk, link::kReplyAccess});
  if (!Check(s, r, {link::kReplyOk, link::kReplyAccess})) return kExitFailure;
  if (r.bytes == link::kReplyAccess) {
    s.out << "the computer may not press keys; it has asked the user for the permission" << std::endl;
    return kExitPermission;
  }
  return kExitOk;
}

MicrophoneSummary StreamMicrophone(Session& s, FrameSource& source, const MicrophoneOptions& options) {
  MicrophoneSummary summary;
  summary.frames_total = source.total().value_or(0);
  const int stop = s.interrupt != nullptr ? s.interrupt->fd() : -1;
  const auto interrupted = [&] { return s.interrupt != nullptr && s.interrupt->Check(); };
  s.stream.SetWake(stop, -1);

  const Clock::time_point asked = s.stream.Now();
  if (!SendMessage(s, link::kHandshakeMicrophone, "the handshake")) {
    if (interrupted()) summary.end = StreamEnd::kInterrupted;
    summary.status = summary.end == StreamEnd::kInterrupted ? kExitOk : kExitFailure;
    return summary;
  }
  const Reply ready = ReadReply(s, {link::kReplyReady});
  if (!Check(s, ready, {link::kReplyReady})) {
    summary.end = ready.status == ReplyStatus::kInterrupted  ? StreamEnd::kInterrupted
                  : ready.status == ReplyStatus::kUnexpected ? StreamEnd::kProtocol
                                                             : StreamEnd::kLinkLost;
    summary.status = summary.end == StreamEnd::kInterrupted ? kExitOk : kExitFailure;
    return summary;
  }
  summary.ready_after = s.stream.Now() - asked;

  AcknowledgeCounter acks;
  std::array<std::uint8_t, 64> chunk;
  enum class Received { kDone, kWoken, kFailed };
  // Counts acknowledges until the deadline, until `enough` of them have come or until a watched descriptor
  // is readable; kFailed (reported, summary.end set) when the stream broke.
  const auto receive = [&](Clock::time_point until, std::size_t enough) {
    while (acks.count() < enough) {
      const ReadResult got = s.stream.ReadSome(chunk, until);
      switch (got.status) {
        case IoStatus::kOk:
          if (!acks.Feed(std::span(chunk).first(got.count))) {
            const std::uint8_t bad = acks.unexpected();
            s.err << kPrefix << "unexpected byte \"" << Printable(std::span(&bad, 1))
                  << "\" from the computer while streaming, expected only acknowledge bytes \\x06" << std::endl;
            summary.end = StreamEnd::kProtocol;
            return Received::kFailed;
          }
          continue;
        case IoStatus::kTimeout:
          return Received::kDone;
        case IoStatus::kWoken:
          return Received::kWoken;
        case IoStatus::kClosed:
          s.err << kPrefix << "channel closed by the computer while streaming, after " << summary.frames_sent
                << " frames" << ErrorText(got.error) << std::endl;
          summary.end = StreamEnd::kLinkLost;
          return Received::kFailed;
        case IoStatus::kError:
          break;
      }
      s.err << kPrefix << "reading from the computer failed" << ErrorText(got.error) << std::endl;
      summary.end = StreamEnd::kLinkLost;
      return Received::kFailed;
    }
    return Received::kDone;
  };

  source.Restart(s.stream.Now());
  bool ok = true;
  for (;;) {
    Frame frame;
    const FrameSource::Next next = source.Pull(frame, s.stream.Now());
    if (next.kind == FrameSource::Next::kEnd) {
      summary.end = StreamEnd::kFinished;
      break;
    }
    if (next.kind == FrameSource::Next::kFailed) {
      s.err << kPrefix << source.error() << std::endl;
      summary.end = StreamEnd::kSourceFailed;
      ok = false;
      break;
    }
    // Until the frame is due (or has come), what the computer sends is counted; before each frame, what
    // it has sent so far.
    s.stream.SetWake(stop, next.kind == FrameSource::Next::kWait ? next.fd : -1);
    const Received r = receive(next.kind == FrameSource::Next::kWait ? next.until : s.stream.Now(), SIZE_MAX);
    s.stream.SetWake(stop, -1);
    if (r == Received::kFailed) {
      ok = false;
      break;
    }
    if (r == Received::kWoken && interrupted()) {
      summary.end = StreamEnd::kInterrupted;
      break;
    }
    if (next.kind == FrameSource::Next::kWait) continue;

    const Clock::time_point now = s.stream.Now();
    if (next.due != Clock::time_point::min() && (!summary.latest_send || now - next.due > *summary.latest_send)) {
      summary.latest_send = now - next.due;
      summary.latest_frame = summary.frames_sent;
    }
    const WriteResult w = s.stream.WriteAll(frame, now + s.timeout);
    if (w.status == IoStatus::kWoken && interrupted()) {
      summary.end = StreamEnd::kInterrupted;  // the computer drops the partial frame with the channel
      break;
    }
    if (w.status != IoStatus::kOk) {
      if (w.status == IoStatus::kClosed) {
        s.err << kPrefix << "channel closed by the computer while streaming, after " << summary.frames_sent << " frames"
              << ErrorText(w.error) << std::endl;
      } else if (w.status == IoStatus::kTimeout) {
        s.err << kPrefix << "the computer took no frame within " << Seconds(s.timeout) << ", after "
              << summary.frames_sent << " frames" << std::endl;
      } else {
        s.err << kPrefix << "sending a frame failed" << ErrorText(w.error) << std::endl;
      }
      summary.end = StreamEnd::kLinkLost;
      ok = false;
      break;
    }
    ++summary.frames_sent;
  }
  if (ok) {
    s.out << "> " << summary.frames_sent << " frames" << std::endl;
    // The last buffers are still on their way through the computer's output; their acknowledges follow.
    // A further signal ends the wait.
    ok = receive(s.stream.Now() + options.linger, summary.frames_sent / link::kAcknowledgeEvery) != Received::kFailed;
  }
  if (ok && summary.end == StreamEnd::kFinished && options.hold > options.hold.zero()) {
    ok = receive(s.stream.Now() + options.hold, SIZE_MAX) != Received::kFailed;
  }

  summary.acknowledges = acks.count();
  const std::size_t expected = (summary.frames_total > 0 ? summary.frames_total : summary.frames_sent);
  s.out << "frames sent: " << summary.frames_sent;
  if (summary.frames_total > 0) s.out << " of " << summary.frames_total;
  s.out << "\n";
  if (const auto dropped = source.dropped()) {
    s.out << "frames dropped: " << *dropped << " (the oldest, while the link could not take them)\n";
  }
  s.out << "acknowledges received: " << summary.acknowledges << " (expected about "
        << expected / link::kAcknowledgeEvery << ")\n"
        << "ready after: " << Milliseconds(*summary.ready_after) << std::endl;
  if (summary.latest_send) {
    s.out << "latest frame: " << Milliseconds(*summary.latest_send) << " after its time (frame " << summary.latest_frame
          << ")" << std::endl;
  }
  if (summary.end == StreamEnd::kInterrupted) s.out << "stopped by a signal; closing the channel" << std::endl;
  summary.status = ok ? kExitOk : kExitFailure;
  return summary;
}

MicrophoneSummary RunMicrophone(Session& s, std::span<const std::int16_t> samples, const MicrophoneOptions& options) {
  SamplesSource source(samples, options.burst);
  return StreamMicrophone(s, source, options);
}

}  // namespace korvane::phone
