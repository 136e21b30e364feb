#pragma once
// The audio device directory: stateless questions to the audio hardware layer. Every call asks afresh;
// every failure becomes a neutral answer (device 0, no string, an empty list).
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/status.h"

namespace korvane {

using platform::AudioDeviceID;

inline constexpr const char* kLoopbackName = "BlackHole 2ch";

// Devices with at least one input stream, in the platform's order.
std::vector<AudioDeviceID> inputs();
// The UID of the first input device named exactly "BlackHole 2ch"; the first match ends the search.
std::optional<std::string> LoopbackUID();
AudioDeviceID DefaultInputDevice();
std::optional<std::string> DeviceUID(AudioDeviceID device);
std::optional<std::string> DeviceName(AudioDeviceID device);
std::uint32_t DeviceTransport(AudioDeviceID device);
platform::Status SetDefaultInputDevice(AudioDeviceID device);

// DeviceUID of DefaultInputDevice: none without a readable default input.
std::optional<std::string> CurrentInputUID();

}  // namespace korvane

namespace korvane {
// UIDs compare exactly; a missing UID equals nothing, not even another missing one.
inline bool SameUID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}
}  // namespace korvane
