// Drives the connection state machine on the fakes with what the input chooses: what the phone sends and
// in which chunks, what the platform answers, when the channel closes, when time passes, when the output
// plays, when the service restarts and when another phone connects. After every step the connection's
// invariants are checked; a violation traps.
//
// Two kinds of input (the first value decides):
//   session      a free sequence of events over one launched Receiver
//   equivalence  one connection's byte stream fed in two chunkings: replies and outcome must be the same,
//                and the same as the protocol's rules give for the way the stream was made
//
// The input layout is decoded with FuzzedDataProvider; fuzz/make_corpus.py encodes seeds in the same
// layout, so a change to the decoding here must be mirrored there.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/receiver.h"
#include "fuzz/reference.h"
#include "fuzz/require.h"
#include "link/protocol.h"
#include "tests/support/fakes.h"

namespace korvane::fakes {
namespace {

bool trace = false;

using link::kFrameLength;
using Provider = FuzzedDataProvider;

template <typename T>
T Pick(Provider& in, T lo, T hi) {
  return in.ConsumeIntegralInRange<T>(lo, hi);
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void Append(Bytes& out, const link::Message& m) { out.insert(out.end(), m.begin(), m.end()); }

Bytes BigEndian(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// How a phone stream was made, for working out what must come of it.
struct Plan {
  enum Mode { Text, Function, Microphone, Other } mode = Other;
  std::uint32_t length = 0;  // text: the announced length
  Bytes body;                // text: the bytes behind the length
  std::uint8_t count = 0;    // function: n
  struct Frame {
    bool tagged;
    std::int16_t last;  // the frame's last sample
  };
  std::vector<Frame> frames;  // microphone: the complete frames
};

// What one phone sends on one connection. With `clean`, nothing follows a complete valid request, so the
// outcome cannot depend on where the chunks break (a surplus byte counts as a fault only when it arrives
// together with the end of the request).
Bytes PhoneStream(Provider& in, bool clean, Plan* plan = nullptr) {
  Plan ignored;
  Plan& p = plan ? *plan : ignored;
  Bytes out;
  p.mode = Plan::Mode(Pick<std::uint8_t>(in, 0, 3));
  switch (p.mode) {
    case Plan::Text: {
      Append(out, link::kHandshakeText);
      std::uint32_t length = 0;
      switch (Pick<std::uint8_t>(in, 0, 4)) {
        case 0:
          length = Pick<std::uint16_t>(in, 1, 64);
          break;
        case 1:
          length = link::kMaxTextLength;
          break;
        case 2:
          length = link::kMaxTextLength + 1;
          break;
        case 3:
          length = 0;
          break;
        default:
          length = in.ConsumeIntegral<std::uint32_t>();
          break;
      }
      Append(out, BigEndian(length));
      p.length = length;
      const std::size_t bodyStart = out.size();
      const std::uint16_t most = std::uint16_t(std::min<std::uint32_t>(length, link::kMaxTextLength + 1));
      switch (Pick<std::uint8_t>(in, 0, 2)) {
        case 0:  // the whole text, printable
          for (std::uint32_t i = 0; i < most; ++i) out.push_back(std::uint8_t('a' + i % 26));
          break;
        case 1:  // bytes of the input, possibly fewer than announced
          Append(out, in.ConsumeBytes<std::uint8_t>(Pick<std::uint16_t>(in, 0, most)));
          break;
        default:  // a printable prefix: the text never completes
          for (std::uint32_t i = 0, n = Pick<std::uint16_t>(in, 0, most); i < n; ++i) out.push_back('a');
          break;
      }
      p.body.assign(out.begin() + std::ptrdiff_t(bodyStart), out.end());
      const Bytes trailing = in.ConsumeBytes<std::uint8_t>(Pick<std::uint8_t>(in, 0, 8));
      if (!clean) Append(out, trailing);
      break;
    }
    case Plan::Function: {
      Append(out, link::kHandshakeFunction);
      const std::uint8_t n = p.count = in.ConsumeIntegral<std::uint8_t>();
      out.push_back(n);
      const Bytes trailing = in.ConsumeBytes<std::uint8_t>(Pick<std::uint8_t>(in, 0, 4));
      // A valid count followed by more bytes is a fault only when they share its chunk.
      if (!clean || n < 1 || n > link::kMaxPresses) Append(out, trailing);
      break;
    }
    case Plan::Microphone: {
      Append(out, link::kHandshakeMicrophone);
      for (int f = 0, frames = Pick<std::uint8_t>(in, 0, 24); f < frames; ++f) {
        Bytes frame(link::kFrameTag.begin(), link::kFrameTag.end());
        if (Pick<std::uint8_t>(in, 0, 7) == 0) frame[Pick<std::uint8_t>(in, 0, 3)] ^= Pick<std::uint8_t>(in, 1, 255);
        switch (Pick<std::uint8_t>(in, 0, 2)) {
          case 0: {
            const std::uint16_t s = in.ConsumeIntegral<std::uint16_t>();
            for (std::size_t i = 0; i < link::kFrameSamples; ++i) frame.push_back(s & 0xFF), frame.push_back(s >> 8);
            break;
          }
          case 1: {
            Bytes payload = in.ConsumeBytes<std::uint8_t>(link::kFramePayload);
            payload.resize(link::kFramePayload);
            Append(frame, payload);
            break;
          }
          default: {
            std::uint16_t s = in.ConsumeIntegral<std::uint16_t>();
            const std::uint16_t step = in.ConsumeIntegral<std::uint16_t>();
            for (std::size_t i = 0; i < link::kFrameSamples; ++i, s = std::uint16_t(s + step))
              frame.push_back(s & 0xFF), frame.push_back(s >> 8);
            break;
          }
        }
        Append(out, frame);
        p.frames.push_back({std::equal(link::kFrameTag.begin(), link::kFrameTag.end(), frame.begin()),
                            std::int16_t(frame[kFrameLength - 2] | (frame[kFrameLength - 1] << 8))});
      }
      Bytes partial(link::kFrameTag.begin(), link::kFrameTag.end());
      partial.resize(kFrameLength);
      partial.resize(Pick<std::uint16_t>(in, 0, kFrameLength - 1));
      Append(out, partial);
      break;
    }
    case Plan::Other: {  // anything but a handshake
      Bytes hello = in.ConsumeBytes<std::uint8_t>(8);
      hello.resize(8, '?');
      for (const auto& h : {link::kHandshakeText, link::kHandshakeFunction, link::kHandshakeMicrophone})
        if (std::equal(h.begin(), h.end(), hello.begin())) hello[7] ^= 0x80;
      Append(out, hello);
      Append(out, in.ConsumeBytes<std::uint8_t>(Pick<std::uint8_t>(in, 0, 16)));
      break;
    }
  }
  return out;
}

struct Watched {
  std::shared_ptr<FakeChannel> channel;
  bool closed = false;
  int writesAtClose = 0;
};

// One launched Receiver on fakes, and every channel a phone ever opened to it.
struct World {
  FakeServices fake;
  FakeStrand strand;  // where the output calls back and the stream reads, when a session uses one
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  std::vector<Watched> channels;
  bool loopback = true;

  explicit World(bool withLoopback) {
    fake.typicalDevices();
    if (!withLoopback) setLoopback(false);
    receiver->applicationDidFinishLaunching();
  }
  ~World() {
    receiver->shutdown();
    fake.loop.runBackground();
    check();
    // Every output ever opened has been disposed of: none is left behind by any way a connection ends.
    for (const auto& q : fake.audioOutput.queues) REQUIRE(q->disposed);
  }

  void setLoopback(bool present) {
    if (present == loopback) return;
    loopback = present;
    if (present)
      fake.hardware.add({.id = 12, .name = "BlackHole 2ch", .uid = "blackhole-uid"});
    else
      fake.hardware.remove(12);
  }

  // A phone opens a channel on the live registration, as the Bluetooth stack would deliver it.
  std::shared_ptr<FakeChannel> connect(bool paired, bool delegateFails) {
    auto channel = std::make_shared<FakeChannel>();
    channel->paired = paired;
    channel->loop = &fake.loop;  // the main loop runs after each chunk, as the real one does
    if (delegateFails) channel->delegateStatus = platform::kFailed;
    channels.push_back({channel});
    for (auto it = fake.bluetooth.registrations.rbegin(); it != fake.bluetooth.registrations.rend(); ++it) {
      if ((*it)->unregistered == 0) {
        (*it)->opened(**it, channel);
        return channel;
      }
    }
    channel->closeChannel();  // nobody listens
    return channel;
  }

  void check() {
    // The fake output keeps a copy of every buffer it was given; nothing here reads them.
    for (auto& q : fake.audioOutput.queues) q->enqueued.clear();
    const Receiver& r = *receiver;
    REQUIRE(r.heard == 0 || r.heard == 1);
    REQUIRE(!r.audio || r.link);
    REQUIRE(!r.buffers || r.link);
    if (r.link) {
      REQUIRE(r.incoming.has_value());
      REQUIRE(r.timeout != nullptr);
      // The inactivity timer, and while a stream is open the health's once-a-second timer.
      REQUIRE(bool(r.healthTimer) == bool(r.audio));
      REQUIRE(fake.loop.liveTimers() == (r.healthTimer ? 2u : 1u));
      REQUIRE(r.link->isOpen());
      // At most one mode.
      REQUIRE(!r.audio || r.request == link::RequestNone);
      REQUIRE(!r.audio || r.buffers);
      REQUIRE(r.request >= link::RequestNone && r.request <= link::RequestAnswered);
      REQUIRE(!r.buffers || r.buffers->count() <= 8);
      REQUIRE(r.frames >= 0);
      // What may wait between chunks, by phase; on a strand, the handshake's chunk may hold frames that
      // wait for it.
      const std::size_t held = r.incoming->size();
      if (r.audio) {
        REQUIRE(held < kFrameLength || !strand.tasks.empty());
      } else if (r.request == link::RequestNone) {
        REQUIRE(held < link::kHandshakeLength);
      } else if (r.request == link::RequestText) {
        if (held >= 4) {
          const auto* b = r.incoming->data();
          const std::uint64_t length = (std::uint64_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
          REQUIRE(length >= 1 && length <= link::kMaxTextLength);
          REQUIRE(held < 4 + length);
        }
      } else {
        REQUIRE(held == 0);
      }
    } else {
      // Between connections.
      REQUIRE(!r.incoming.has_value());
      REQUIRE(r.timeout == nullptr);
      REQUIRE(!r.audio);
      REQUIRE(r.buffers == nullptr);
      REQUIRE(r.request == link::RequestNone);
      REQUIRE(r.heard == 0);
      REQUIRE(r.previous == 0);
      REQUIRE(r.frames == 0);
      REQUIRE(fake.loop.liveTimers() == 0);
    }
    for (auto& w : channels) {
      if (w.channel == r.link) {
        // The Receiver reads the link, or on a microphone connection the stream's own reader does.
        REQUIRE(w.channel->delegate != nullptr);
        REQUIRE(r.audio ? w.channel->delegate != receiver.get() : w.channel->delegate == receiver.get());
        REQUIRE(!w.closed);
        continue;
      }
      // A channel that is not the link is closed and hears nothing more; once closed it gets no bytes.
      REQUIRE(!w.channel->open);
      REQUIRE(w.channel->delegate == nullptr);
      if (!w.closed) w.closed = true, w.writesAtClose = w.channel->writes;
      REQUIRE(w.channel->writes == w.writesAtClose);
    }
  }
};

// ---- Free sequences of events

void Session(Provider& in) {
  World world(Pick<std::uint8_t>(in, 0, 1) == 0);
  auto& fake = world.fake;
  // The stream on a strand of its own, which runs before every other step: what was queued there in one
  // step meets the next one (a close, the time, a shutdown) still waiting.
  fake.audioOutput.strand = &world.strand;
  std::shared_ptr<FakeChannel> current;
  Bytes script;
  std::size_t sent = 0;
  static const std::array<const char*, 6> kSteps = {"", "new", "device", "allocate", "enqueue", "start"};

  for (int step = 0; step < 1000 && in.remaining_bytes() > 0; ++step) {
    const auto action = Pick<std::uint8_t>(in, 0, 13);
    if (trace) std::fprintf(stderr, "step %d action %d\n", step, action);
    if (step % 2 == 0) {
      world.strand.run();
      fake.loop.drain();
    }
    switch (action) {
      case 0: {  // a phone connects
        const auto how = Pick<std::uint8_t>(in, 0, 7);
        current = world.connect(how != 0, how == 1);
        script = PhoneStream(in, false);
        sent = 0;
        break;
      }
      case 1: {  // the next piece of the phone's stream
        const std::size_t n = std::min<std::size_t>(Pick<std::uint16_t>(in, 1, 4096), script.size() - sent);
        if (current && n > 0) current->send(Bytes(script.begin() + sent, script.begin() + sent + n));
        sent += n;
        break;
      }
      case 2: {  // bytes of the input as they come
        const Bytes raw = in.ConsumeBytes<std::uint8_t>(Pick<std::uint8_t>(in, 1, 64));
        if (current && !raw.empty()) current->send(raw);
        break;
      }
      case 3:
        if (current) current->peerClose();
        break;
      case 4:
        fake.loop.advance(std::chrono::milliseconds(Pick<std::uint16_t>(in, 0, 6000)));
        break;
      case 5:
        for (int i = 0, n = Pick<std::uint8_t>(in, 1, 16); i < n; ++i) fake.audioOutput.playOne();
        break;
      case 6: {  // a late callback of any queue, current or disposed of
        const auto index = Pick<std::uint8_t>(in, 0, 255);
        if (!fake.audioOutput.queues.empty()) fake.audioOutput.playOne(index % fake.audioOutput.queues.size());
        break;
      }
      case 7:
        world.receiver->listen();
        break;
      case 8:
        switch (Pick<std::uint8_t>(in, 0, 9)) {
          case 0:
            if (current) current->writeStatus = current->writeStatus ? platform::kOk : platform::kFailed;
            break;
          case 1:
            if (current) current->failWriteNumber = current->writes + Pick<std::uint8_t>(in, 1, 4);
            break;
          case 2:
            fake.pasteboard.refuse = !fake.pasteboard.refuse;
            break;
          case 3:
            fake.keyboard.permitted = !fake.keyboard.permitted;
            break;
          case 4:
            world.setLoopback(!world.loopback);
            break;
          case 5:
            fake.audioOutput.failEnqueue = !fake.audioOutput.failEnqueue;
            break;
          case 6:
            fake.audioOutput.failStep = kSteps[Pick<std::uint8_t>(in, 0, kSteps.size() - 1)];
            fake.audioOutput.failAt = Pick<std::uint8_t>(in, 1, 8);
            break;
          case 7:
            fake.bluetooth.publishFails = !fake.bluetooth.publishFails;
            break;
          case 8:
            fake.bluetooth.registerFails = !fake.bluetooth.registerFails;
            break;
          default:
            fake.bluetooth.channelStatus = fake.bluetooth.channelStatus ? platform::kOk : platform::kFailed;
            break;
        }
        break;
      case 9:
        fake.loop.runBackground();
        fake.loop.drain();
        break;
      case 10: {  // a chunk or a close notice from a channel that is not the link
        const auto index = Pick<std::uint8_t>(in, 0, 255);
        const bool close = Pick<std::uint8_t>(in, 0, 1);
        const Bytes raw = in.ConsumeBytes<std::uint8_t>(Pick<std::uint8_t>(in, 1, 16));
        if (world.channels.empty()) break;
        auto& other = *world.channels[index % world.channels.size()].channel;
        if (&other == world.receiver->link.get()) break;
        if (close)
          world.receiver->rfcommChannelClosed(other);
        else if (!raw.empty())
          world.receiver->rfcommChannelData(other, raw.data(), raw.size());
        break;
      }
      case 11: {  // a click on a button of the prompt on screen
        const auto index = Pick<std::uint8_t>(in, 0, 7);
        if (auto panel = fake.windows.open()) {
          std::vector<std::string> buttons;
          for (const auto& v : panel->views)
            if (v.button) buttons.push_back(v.text);
          if (!buttons.empty()) fake.windows.click(buttons[index % buttons.size()]);
        }
        break;
      }
      case 12:
        world.receiver->shutdown();
        break;
      default: {  // a burst of well-formed frames in one chunk
        const int n = Pick<std::uint8_t>(in, 1, 40);
        const std::uint16_t s = in.ConsumeIntegral<std::uint16_t>();
        Bytes burst;
        for (int f = 0; f < n; ++f) {
          burst.insert(burst.end(), link::kFrameTag.begin(), link::kFrameTag.end());
          for (std::size_t i = 0; i < link::kFrameSamples; ++i) burst.push_back(s & 0xFF), burst.push_back(s >> 8);
        }
        if (current) current->send(burst);
        break;
      }
    }
    world.check();
  }
  if (trace) {
    for (const auto& l : fake.log.lines) std::fprintf(stderr, " [%s]", l.c_str());
    std::fprintf(stderr, "\n");
  }
}

// ---- One stream, two chunkings

struct Outcome {
  Bytes written;
  int writes = 0;
  std::vector<std::string> log;
  std::optional<std::string> clipboard;
  int prepares = 0;
  std::size_t presses = 0;
  int requests = 0;
  bool linked = false, open = false;
  std::int32_t request = 0, previous = 0, frames = 0;
  std::vector<Bytes> waiting;  // the jitter queue's buffers, oldest first
  std::size_t outputs = 0;
  bool operator==(const Outcome&) const = default;
};

struct Settings {
  bool loopback, permitted, refuse;
  std::uint8_t failWrite;  // 0: none, else the n-th write fails
};

Outcome Feed(const Settings& s, const Bytes& stream, const std::vector<std::size_t>& chunks) {
  World world(s.loopback);
  world.fake.keyboard.permitted = s.permitted;
  world.fake.pasteboard.refuse = s.refuse;
  world.fake.log.lines.clear();
  auto channel = world.connect(true, false);
  if (s.failWrite) channel->failWriteNumber = s.failWrite;
  std::size_t at = 0;
  for (std::size_t n : chunks) {
    channel->send(Bytes(stream.begin() + at, stream.begin() + at + n));
    at += n;
    world.check();
  }
  world.fake.loop.drain();
  Outcome o;
  o.written = channel->written;
  o.writes = channel->writes;
  o.log = world.fake.log.lines;
  o.clipboard = world.fake.pasteboard.contents;
  o.prepares = world.fake.pasteboard.prepares;
  o.presses = world.fake.keyboard.presses.size();
  o.requests = world.fake.keyboard.requests;
  o.linked = world.receiver->link != nullptr;
  o.open = channel->open;
  o.request = world.receiver->request;
  o.previous = world.receiver->previous;
  o.frames = world.receiver->frames;
  o.outputs = world.fake.audioOutput.queues.size();
  if (world.receiver->buffers)
    while (auto b = world.receiver->buffers->removeFirst()) o.waiting.emplace_back(b.get(), b.get() + 3840);
  return o;
}

std::vector<std::size_t> Chunking(Provider& in, std::size_t total, std::size_t whenExhausted) {
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < total;) {
    std::size_t n = in.remaining_bytes() ? Pick<std::uint16_t>(in, 1, 4096) : whenExhausted;
    n = std::min(n, total - at);
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

// What the link protocol says must come of a clean stream, worked out from how it was made.
struct Expected {
  Bytes written;
  bool open = false;
  std::vector<std::string> statuses;
  std::optional<std::string> clipboard;
  std::size_t presses = 0;
  int requests = 0;
  std::size_t waiting = 0;
  std::int32_t previous = 0;
};

Expected Expect(const Plan& p, const Settings& s) {
  Expected e;
  int writes = 0;
  auto write = [&](const link::Message& m) {
    if (++writes == s.failWrite) return false;
    e.written.insert(e.written.end(), m.begin(), m.end());
    return true;
  };
  switch (p.mode) {
    case Plan::Other:
      return e;
    case Plan::Text: {
      if (!write(link::kReplyInput)) return e;
      if (p.length == 0 || p.length > link::kMaxTextLength) return e;
      if (p.body.size() < p.length) {
        e.open = true;
        return e;
      }
      if (!reference::WellFormedUtf8(p.body) || std::count(p.body.begin(), p.body.end(), 0)) return e;
      if (s.refuse) return e;
      e.clipboard = std::string(p.body.begin(), p.body.end());
      e.open = write(link::kReplyPasted);
      return e;
    }
    case Plan::Function: {
      if (!write(link::kReplyInput)) return e;
      if (p.count < 1 || p.count > link::kMaxPresses) return e;
      e.presses = s.permitted ? 1 : 0;  // the first at once, the rest later
      e.requests = s.permitted ? 0 : 1;
      e.open = write(s.permitted ? link::kReplyOk : link::kReplyAccess);
      return e;
    }
    case Plan::Microphone: {
      if (!s.loopback) {
        e.statuses = {"open_error"};
        return e;
      }
      if (!write(link::kReplyReady)) return e;
      std::size_t queued = 0;
      for (const auto& f : p.frames) {
        if (!f.tagged) {
          e.statuses = {"interrupted"};
          e.previous = 0;  // the connection is gone
          return e;
        }
        ++queued;
        e.previous = f.last;
      }
      e.waiting = std::min<std::size_t>(queued, 8);
      e.open = true;
      return e;
    }
  }
  return e;
}

void Equivalence(Provider& in) {
  Settings s;
  s.loopback = Pick<std::uint8_t>(in, 0, 1);
  s.permitted = Pick<std::uint8_t>(in, 0, 1);
  s.refuse = Pick<std::uint8_t>(in, 0, 1);
  s.failWrite = Pick<std::uint8_t>(in, 0, 3);
  Plan plan;
  const Bytes stream = PhoneStream(in, true, &plan);
  const auto first = Chunking(in, stream.size(), 1);
  const auto second = Chunking(in, stream.size(), stream.size());
  const Outcome a = Feed(s, stream, first);
  const Outcome b = Feed(s, stream, second);
  if (trace) {
    std::fprintf(stderr, "stream %zu bytes in %zu and %zu chunks; replies %zu bytes:", stream.size(), first.size(),
                 second.size(), a.written.size());
    for (auto c : a.written) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "; open %d; log:", a.linked);
    for (const auto& l : a.log) std::fprintf(stderr, " [%s]", l.c_str());
    std::fprintf(stderr, "; waiting %zu\n", a.waiting.size());
  }
  REQUIRE(a == b);

  // And it is what the protocol says.
  const Expected e = Expect(plan, s);
  std::vector<std::string> statuses;
  for (const auto& line : a.log)
    if (line.rfind("en:", 0) == 0) statuses.push_back(line.substr(3));
  REQUIRE(a.written == e.written);
  REQUIRE(a.linked == e.open);
  REQUIRE(a.open == e.open);
  REQUIRE(statuses == e.statuses);
  REQUIRE(a.clipboard == e.clipboard);
  REQUIRE(a.presses == e.presses);
  REQUIRE(a.requests == e.requests);
  REQUIRE(a.waiting.size() == e.waiting);
  REQUIRE(a.previous == e.previous);
}

}  // namespace
}  // namespace korvane::fakes

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::fakes::trace = std::getenv("KORVANE_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegralInRange<std::uint8_t>(0, 1) == 0)
    korvane::fakes::Session(in);
  else
    korvane::fakes::Equivalence(in);
  return 0;
}
