#pragma once
// The command line of korvane-phone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/phone/connect.h"
#include "tools/phone/exchange.h"

namespace korvane::phone {

enum class Command { kText, kFunction, kMicrophone };

struct Options {
  bool help = false;
  bool version = false;
  Command command = Command::kText;
  std::string argument;                     // TEXT, N, FILE.wav or "-" (mic: raw samples on standard input)
  std::optional<std::string> text_file;     // text: read the text from this file instead
  std::uint8_t presses = 0;                 // fn: N
  std::optional<int> fd;                    // --fd
  std::optional<BluetoothAddress> address;  // --address, with channel
  std::uint8_t channel = 0;
  std::optional<std::string> computer;  // --computer BDADDR|NAME: Korvane's service found through BlueZ
  bool live = false;                    // mic --live: the device's own microphone
  std::optional<std::string> source;    // mic --live --source NAME: that input instead of the default
  bool reconnect = false;               // mic: connect again when the link drops
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::chrono::milliseconds linger = kDefaultLinger;
  std::chrono::milliseconds hold{0};
  std::optional<std::uint32_t> raw_length;
  bool unchecked = false;
  bool burst = false;
  bool realtime = false;  // mic: pace from a real-time thread where the system allows it
};

struct ParsedArguments {
  std::optional<Options> options;  // set on success
  std::string error;               // otherwise: one line for the user
};

// The arguments after the program name.
ParsedArguments ParseArguments(std::span<const std::string_view> args);

extern const char kUsage[];
// "korvane-phone VERSION", the line --version prints.
extern const char kVersion[];

}  // namespace korvane::phone
