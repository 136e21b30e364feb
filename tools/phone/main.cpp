// korvane-phone: a reference peer that plays the phone's side of the link protocol.
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include "tools/phone/connect.h"
#include "tools/phone/exchange.h"
#include "tools/phone/options.h"
#include "tools/phone/wav.h"

namespace {

using namespace korvane::phone;

// Prints one line on standard error and hands back the usage status, for input turned down while
// no connection exists yet.
int Refuse(const std::string& why) {
  std::cerr << "korvane-phone: " << why << std::endl;
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes report a closed channel as a status; make sure no write ends the process instead.
  std::signal(SIGPIPE, SIG_IGN);

  // With argc 0 there is no program name to skip, so the range is simply empty.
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

  // Everything that can be refused locally is refused before connecting.
  std::vector<std::uint8_t> text;
  // Only the container that belongs to the chosen command gets filled; the other stays empty.
  std::vector<std::int16_t> samples;
  if (o.command == Command::kText) {
    if (o.text_file) {
      std::ifstream in(*o.text_file, std::ios::binary);
      if (!in) return Refuse(*o.text_file + ": cannot be opened");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return Refuse(*o.text_file + ": cannot be read");
    } else {
      text.assign(o.argument.begin(), o.argument.end());
    }
    // The check runs even with --unchecked, but its verdict then no longer stops the text.
    if (const std::string why = CheckText(text); !why.empty() && !o.unchecked) {
      return Refuse(why + " (--unchecked sends it anyway)");
    }
  } else if (o.command == Command::kMicrophone) {
    WavResult wav = ReadWavFile(o.argument);
    if (!wav.ok) return Refuse(wav.error);
    if (wav.samples.empty()) return Refuse(o.argument + ": the file holds no samples");
    samples = std::move(wav.samples);
  }

  // ParseArguments succeeds only with either a descriptor or an address plus channel, so the
  // address is present whenever fd is not.
  Connection connection = o.fd ? AdoptSocket(*o.fd) : ConnectRfcomm(*o.address, o.channel, o.timeout);
  if (!connection.stream) {
    std::cerr << "korvane-phone: " << connection.error << std::endl;
    return kExitFailure;
  }
  // The session only refers to the stream, so the connection has to outlive it; here both last
  // until main returns.
  Session session{*connection.stream, std::cout, std::cerr, o.timeout};
  switch (o.command) {
    case Command::kText:
      // Without --raw-length the optional is empty and the length field follows the text.
      return RunText(session, text, o.raw_length);
    case Command::kFunction:
      return RunFunction(session, o.presses);
    case Command::kMicrophone:
      // The braces fill MicrophoneOptions by position, so burst, linger and hold must stay in the
      // order of its fields.
      return RunMicrophone(session, samples, {o.burst, o.linger, o.hold}).status;
  }
  return kExitFailure;
}
