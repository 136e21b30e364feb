#include "tools/phone/options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvane::phone {

const char kUsage[] = R"(Usage: korvane-phone COMMAND [OPTIONS]
Plays the phone's side of the Korvane link protocol against a computer.

Commands:
  text TEXT           send TEXT (UTF-8, 1 to 16384 bytes, no zero byte); expects KRV1INP! then KRV1PST!
  text --text-file F  the same with the text read from file F
  fn N                ask for N presses of the Fn key (1 to 20); expects KRV1INP! then KRV1OK!! or KRV1AX!!
  mic FILE.wav        stream a 16 kHz mono 16-bit PCM WAV file as PCM frames in real time (one 20 ms
                      frame every 20 ms), counting the acknowledge bytes; expects KRV1RDY!
  mic -               the same with raw 16 kHz mono s16le samples read from standard input, sent as
                      they come (no faster than real time) until its end
  mic --live          stream this device's microphone (its default input, or --source NAME) until
                      interrupted (SIGINT or SIGTERM end the stream cleanly)

Connection (one of):
  --computer BDADDR|NAME     Korvane's service on that computer, by its address or the alias of a paired
                             device, connected through this device's BlueZ (no channel needed)
  --address BDADDR --channel C
                             an RFCOMM connection to device BDADDR (XX:XX:XX:XX:XX:XX) on channel C (1-30)
  --fd N                     an already connected stream socket (it is closed at the end)

Options:
  --timeout SECONDS   longest wait for each reply, each write and the connection (default 10)
  --burst             mic: send all frames at once instead of in real time
  --realtime          mic: send from a real-time (SCHED_FIFO) thread where the system allows it (root,
                      or a real-time priority limit), so that a busy machine does not delay the frames
  --linger SECONDS    mic: longest wait for outstanding acknowledges after the last frame (default 0.5)
  --hold SECONDS      mic: then keep the channel open this long before closing (default 0)
  --source NAME       mic --live: record from this input (a PulseAudio or PipeWire source name)
  --reconnect         mic: when the link drops or the computer restarts its service, connect again
                      (after 1 s, doubling up to 30 s; one line per attempt) and go on streaming
  --raw-length N      text: send N as the length field whatever the text's length (protocol testing)
  --unchecked         text, fn: send what is given even when the computer must refuse it (an empty,
                      overlong or non-UTF-8 text; a count outside 1 to 20, up to 255)
  --help              show this help
  --version           show the version

Options may come before or after the command; put -- before a TEXT that starts with --.
Each message sent is printed as "> ...", each reply as it arrives as "< ..." (\xNN for other bytes);
failures are one line on standard error.

Exit status:
  0  the computer answered as the protocol says
  1  usage error, or the text or WAV file was refused before connecting
  2  connection or protocol failure: the channel closed before the reply, no reply within the timeout,
     an unexpected reply or byte, the connection could not be made, or the recording failed
  3  fn: the computer may not press keys and has asked the user for the permission (reply KRV1AX!!)
)";

const char kVersion[] = "korvane-phone " KORVANE_VERSION;

namespace {

// Accepts only a text that is a decimal number from end to end and within low to high. "12x" fails
// because parsing stops before the x, and a number too big for T fails through the error code.
// from_chars also takes no leading space or plus sign.
template <typename T>
std::optional<T> Integer(std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Reads seconds, fractions included, and rounds to whole milliseconds: "2.5" gives 2500.
// from_chars also understands "inf" and "nan"; the finite test is needed because a NaN compares
// false with both bounds and would otherwise pass. The upper bound is one hour.
std::optional<std::chrono::milliseconds> Duration(std::string_view text, double low_seconds) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < low_seconds || seconds > 3600) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<long>(std::llround(seconds * 1000)));
}

// Leaves the options empty, which is how the caller tells failure from success.
ParsedArguments Fail(std::string error) { return {std::nullopt, std::move(error)}; }

}  // namespace

ParsedArguments ParseArguments(std::span<const std::string_view> args) {
  Options o;
  std::optional<std::string_view> command;
  std::optional<std::string_view> argument;
  bool have_channel = false;
  bool have_linger = false;
  bool options_done = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_done || !arg.starts_with("--")) {
      if (!command) {
        command = arg;
      } else if (!argument) {
        argument = arg;
      } else {
        return Fail("unexpected argument \"" + std::string(arg) + "\"");
      }
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      o.help = true;
      return {o, {}};
    }
    if (arg == "--version") {
      o.version = true;
      return {o, {}};
    }
    if (arg == "--live") {
      o.live = true;
      continue;
    }
    if (arg == "--reconnect") {
      o.reconnect = true;
      continue;
    }
    if (arg == "--unchecked") {
      o.unchecked = true;
      continue;
    }
    if (arg == "--burst") {
      o.burst = true;
      continue;
    }
    if (arg == "--realtime") {
      o.realtime = true;
      continue;
    }

    // Options with a value, as "--name value" or "--name=value".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--fd" && name != "--address" && name != "--channel" && name != "--timeout" && name != "--linger" &&
        name != "--hold" && name != "--raw-length" && name != "--text-file" && name != "--computer" &&
        name != "--source") {
      return Fail("unknown option " + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(std::string(name) + " needs a value");
      value = args[++i];
    }
    const std::string bad = "invalid value \"" + std::string(*value) + "\" for " + std::string(name);
    if (name == "--fd") {
      o.fd = Integer<int>(*value, 0, std::numeric_limits<int>::max());
      if (!o.fd) return Fail(bad);
    } else if (name == "--address") {
      o.address = ParseBluetoothAddress(*value);
      if (!o.address) return Fail(bad + " (expected XX:XX:XX:XX:XX:XX)");
    } else if (name == "--channel") {
      const auto c = Integer<int>(*value, kMinChannel, kMaxChannel);
      if (!c) return Fail(bad + " (expected 1 to 30)");
      o.channel = static_cast<std::uint8_t>(*c);
      have_channel = true;
    } else if (name == "--timeout") {
      const auto t = Duration(*value, 0.001);
      if (!t) return Fail(bad + " (expected seconds, 0.001 to 3600)");
      o.timeout = *t;
    } else if (name == "--linger") {
      const auto t = Duration(*value, 0);
      if (!t) return Fail(bad + " (expected seconds, 0 to 3600)");
      o.linger = *t;
      have_linger = true;
    } else if (name == "--hold") {
      const auto t = Duration(*value, 0);
      if (!t) return Fail(bad + " (expected seconds, 0 to 3600)");
      o.hold = *t;
      have_linger = true;
    } else if (name == "--computer") {
      if (value->empty()) return Fail(bad + " (expected an address or a device's name)");
      o.computer = std::string(*value);
    } else if (name == "--source") {
      if (value->empty()) return Fail(bad);
      o.source = std::string(*value);
    } else if (name == "--raw-length") {
      o.raw_length = Integer<std::uint32_t>(*value, 0, std::numeric_limits<std::uint32_t>::max());
      if (!o.raw_length) return Fail(bad);
    } else {
      o.text_file = std::string(*value);
    }
  }

  if (!command) return Fail("no command given");
  if (*command == "text") {
    o.command = Command::kText;
    if (o.text_file && argument) return Fail("text takes TEXT or --text-file, not both");
    if (!o.text_file && !argument) return Fail("text needs TEXT or --text-file FILE");
  } else if (*command == "fn") {
    o.command = Command::kFunction;
    if (!argument) return Fail("fn needs N, the number of presses");
    const auto n = Integer<int>(*argument, 0, 255);
    if (!n) return Fail("invalid count \"" + std::string(*argument) + "\" (expected 1 to 20)");
    if (!o.unchecked && (*n < 1 || *n > link::kMaxPresses)) {
      return Fail("count " + std::to_string(*n) + " outside 1 to 20 (--unchecked sends it anyway)");
    }
    o.presses = static_cast<std::uint8_t>(*n);
  } else if (*command == "mic") {
    o.command = Command::kMicrophone;
    if (o.live && argument) return Fail("mic takes FILE.wav, - or --live, not more than one");
    if (!o.live && !argument) return Fail("mic needs FILE.wav, - (standard input) or --live");
  } else {
    return Fail("unknown command \"" + std::string(*command) + "\"");
  }
  if (argument) o.argument = std::string(*argument);

  if (o.command != Command::kText && (o.raw_length || o.text_file)) {
    return Fail("--raw-length and --text-file belong to the text command");
  }
  if (o.command != Command::kMicrophone && (o.burst || o.realtime || have_linger)) {
    return Fail("--burst, --realtime, --linger and --hold belong to the mic command");
  }
  if (o.command == Command::kMicrophone && o.unchecked) return Fail("--unchecked belongs to text and fn");
  if (o.command != Command::kMicrophone && (o.live || o.reconnect)) {
    return Fail("--live and --reconnect belong to the mic command");
  }
  if (o.source && !o.live) return Fail("--source belongs to mic --live");
  if (o.live && o.burst) return Fail("--burst does not go with --live: the microphone sets the pace");
  const int connections = (o.fd ? 1 : 0) + (o.address || have_channel ? 1 : 0) + (o.computer ? 1 : 0);
  if (connections > 1) return Fail("give one connection, not both: --computer, --address with --channel, or --fd");
  if (connections == 0) {
    return Fail("no connection given (--computer BDADDR|NAME, --address BDADDR --channel C, or --fd N)");
  }
  if ((o.address || have_channel) && !(o.address && have_channel)) {
    return Fail("--address and --channel go together");
  }
  if (o.reconnect && o.fd)
    return Fail("--reconnect needs --computer or --address: a descriptor cannot be opened again");
  return {o, {}};
}

}  // namespace korvane::phone
