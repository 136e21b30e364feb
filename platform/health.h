#pragma once
// The link's health where users and scripts can read it: the status, whether a microphone stream is open,
// and the stream's figures. Read-only for everyone else; the core publishes, the backend shows.
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::platform {

// What a microphone stream has done so far, in the units its users read.
struct StreamFigures {
  std::optional<double> delayMs;         // the last block's delay from its arrival to the output; none before one
  std::optional<double> driftPpm;        // how far the phone's clock runs from the output's; none until measured
  std::optional<std::uint64_t> hiccups;  // late or stalled moments the playout caught up on; none until counted
  double droppedMs = 0;                  // audio dropped because too much was waiting
  double compressedMs = 0;               // audio compressed away or slipped in to steer the delay
  std::uint64_t acknowledges = 0;        // acknowledge bytes sent to the phone
  bool operator==(const StreamFigures&) const = default;
};

struct LinkHealth {
  std::string statusKey;   // the status shown; empty before the first
  bool streaming = false;  // a microphone connection has its output open
  StreamFigures figures;   // the current stream's, or the last one's once it ended
  bool operator==(const LinkHealth&) const = default;
};

// Main thread only.
class HealthBoard {
 public:
  virtual ~HealthBoard() = default;
  // The current health; the board decides when readers learn of a change.
  virtual void publish(const LinkHealth& health) = 0;
};

}  // namespace korvane::platform
