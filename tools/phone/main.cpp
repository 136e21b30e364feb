// korvane-phone: a reference peer that plays the phone's side of the link protocol.
#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/phone/bluez.h"
#include "tools/phone/capture.h"
#include "tools/phone/connect.h"
#include "tools/phone/exchange.h"
#include "tools/phone/interrupt.h"
#include "tools/phone/options.h"
#include "tools/phone/reconnect.h"
#include "tools/phone/source.h"
#include "tools/phone/wav.h"

namespace {

using namespace korvane::phone;

constexpr std::size_t kLiveUnsentFrames = 4;

// Prints one line on standard error and hands back the usage status, for input turned down while
// no connection exists yet.
int Refuse(const std::string& why) {
  std::cerr << "korvane-phone: " << why << std::endl;
  return kExitUsage;
}

// The channel to the computer, as the options give it. `interrupted` is set when a signal ended the wait.
Connection Open(const Options& o, const Interrupt* interrupt, bool& interrupted) {
  interrupted = false;
  if (o.fd) return AdoptSocket(*o.fd);
  if (o.address) return ConnectRfcomm(*o.address, o.channel, o.timeout);
  ProfileConnection p =
      ConnectProfile(*o.computer, kServiceUuid, Clock::now() + o.timeout, interrupt != nullptr ? interrupt->fd() : -1);
  interrupted = p.interrupted;
  Connection c{std::move(p.stream), std::move(p.error)};
  c.bus = std::move(p.bus);
  return c;
}

// Waits out the delay; false when a signal came first.
bool Sleep(Clock::duration delay, Interrupt& interrupt) {
  const Clock::time_point until = Clock::now() + delay;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{interrupt.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left, 60'000))) > 0 && interrupt.Check()) return false;
  }
}

// --realtime: this thread, which paces and sends the frames, runs under SCHED_FIFO at a low real-time
// priority, above every ordinary process, so that a busy machine does not hold a frame back. Where the
// system does not allow it, the stream goes on at the usual priority, and says so.
void TakeRealtimePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    std::cerr << "korvane-phone: sending from a real-time thread (SCHED_FIFO " << param.sched_priority << ")"
              << std::endl;
  } else {
    std::cerr << "korvane-phone: no real-time scheduling here (" << std::strerror(errno)
              << "); sending at the usual priority" << std::endl;
  }
}

int RunMicrophoneCommand(const Options& o) {
  // Signals become an event before any thread starts (the capture's loop thread inherits the mask).
  Interrupt interrupt;
  if (!interrupt.Install()) return Refuse("cannot take SIGINT and SIGTERM");

  std::vector<std::int16_t> samples;
  std::unique_ptr<FrameSource> source;
  if (o.live) {
    std::string error;
    auto capture = PulseCapture::Start(o.source.value_or(""), error);
    if (!capture) return Refuse(error);
    std::cerr << "korvane-phone: recording from " << capture->source_name() << std::endl;
    source = std::make_unique<LiveSource>(std::move(capture));
  } else if (o.argument == "-") {
    source = std::make_unique<RawSource>(0, o.burst);
  } else {
    WavResult wav = ReadWavFile(o.argument);
    if (!wav.ok) return Refuse(wav.error);
    if (wav.samples.empty()) return Refuse(o.argument + ": the file holds no samples");
    samples = std::move(wav.samples);
    source = std::make_unique<SamplesSource>(samples, o.burst);
  }

  if (o.realtime) TakeRealtimePriority();
  Backoff backoff;
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    Connection connection = Open(o, &interrupt, interrupted);
    if (interrupted) return kExitOk;
    std::chrono::seconds delay{};
    if (connection.stream) {
      // A live stream's frames wait in the capture's bounded queue, where the oldest are dropped, not in
      // the socket: it holds a few frames at most.
      if (o.live) connection.stream->LimitSendBuffer(static_cast<int>(kLiveUnsentFrames * korvane::link::kFrameLength));
      if (attempt > 1) std::cerr << "korvane-phone: attempt " << attempt << ": connected" << std::endl;
      Session session{*connection.stream, std::cout, std::cerr, o.timeout, &interrupt};
      const MicrophoneSummary summary = StreamMicrophone(session, *source, {o.burst, o.linger, o.hold});
      if (!o.reconnect || summary.end != StreamEnd::kLinkLost) return summary.status;
      if (summary.ready_after) backoff.Reset();  // the stream ran: the next wait starts from 1 s again
      delay = backoff.Next();
      std::cerr << "korvane-phone: the link was lost; connecting again in " << delay.count() << " s" << std::endl;
    } else {
      if (!o.reconnect) {
        std::cerr << "korvane-phone: " << connection.error << std::endl;
        return kExitFailure;
      }
      delay = backoff.Next();
      std::cerr << "korvane-phone: attempt " << attempt << " failed: " << connection.error << "; connecting again in "
                << delay.count() << " s" << std::endl;
    }
    connection = {};  // closed before the wait: the computer sees the end at once
    if (!Sleep(delay, interrupt)) return kExitOk;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes report a closed channel as a status; make sure no write ends the process instead.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedArguments parsed = ParseArguments(args);
  if (!parsed.options) {
    std::cerr << "korvane-phone: " << parsed.error << "\nTry 'korvane-phone --help'." << std::endl;
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  if (o.help) {
    std::cout << kUsage;
    return kExitOk;
  }
  if (o.version) {
    std::cout << kVersion << std::endl;
    return kExitOk;
  }
  if (o.command == Command::kMicrophone) return RunMicrophoneCommand(o);

  // Everything that can be refused locally is refused before connecting.
  std::vector<std::uint8_t> text;
  if (o.command == Command::kText) {
    if (o.text_file) {
      std::ifstream in(*o.text_file, std::ios::binary);
      if (!in) return Refuse(*o.text_file + ": cannot be opened");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return Refuse(*o.text_file + ": cannot be read");
    } else {
      text.assign(o.argument.begin(), o.argument.end());
    }
    if (const std::string why = CheckText(text); !why.empty() && !o.unchecked) {
      return Refuse(why + " (--unchecked sends it anyway)");
    }
  }

  bool interrupted = false;
  Connection connection = Open(o, nullptr, interrupted);
  if (!connection.stream) {
    std::cerr << "korvane-phone: " << connection.error << std::endl;
    return kExitFailure;
  }
  Session session{*connection.stream, std::cout, std::cerr, o.timeout};
  if (o.command == Command::kText) return RunText(session, text, o.raw_length);
  return RunFunction(session, o.presses);
}
