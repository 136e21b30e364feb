#pragma once
// The audio device directory: questions about the system's audio devices, answered from one snapshot of
// the device table. A decision takes one snapshot (Devices()) and asks everything of it, so that all its
// answers describe the same moment and it costs the system one question at most; the forms without a
// table (LoopbackUID() and the rest) take a fresh snapshot of their own, so they ask the system afresh at
// every call. Decisions that must not wait for the system (while audio plays, or in answer to a change
// report) take the current snapshot instead: the table as the system last reported it, which its change
// notifications keep current (on Linux the sound server's subscription events). Every failure becomes a
// neutral answer (device 0, no string, an empty list, Transport::Unknown). Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/status.h"

namespace korvane {

using platform::AudioDeviceID;
using platform::Transport;
using DeviceTable = platform::AudioDeviceTable;

inline constexpr const char* kLoopbackName = "BlackHole 2ch";

// The device table, asked of the system now (Fresh) or as it last reported it (Current, which asks afresh
// only when the system holds no such table); empty when the device list cannot be read.
DeviceTable Devices(platform::Freshness freshness = platform::Freshness::Fresh);

// Devices with at least one input stream, in the platform's order.
std::vector<AudioDeviceID> inputs(const DeviceTable& table);
// The UID of the first input device named exactly "BlackHole 2ch"; the first match ends the search.
std::optional<std::string> LoopbackUID(const DeviceTable& table);
AudioDeviceID DefaultInputDevice(const DeviceTable& table);
std::optional<std::string> DeviceUID(const DeviceTable& table, AudioDeviceID device);
std::optional<std::string> DeviceName(const DeviceTable& table, AudioDeviceID device);
Transport DeviceTransport(const DeviceTable& table, AudioDeviceID device);
// DeviceUID of DefaultInputDevice: none without a readable default input.
std::optional<std::string> CurrentInputUID(const DeviceTable& table);

// The same questions, each on a fresh snapshot of its own.
std::vector<AudioDeviceID> inputs();
std::optional<std::string> LoopbackUID();
AudioDeviceID DefaultInputDevice();
std::optional<std::string> DeviceUID(AudioDeviceID device);
std::optional<std::string> DeviceName(AudioDeviceID device);
Transport DeviceTransport(AudioDeviceID device);
std::optional<std::string> CurrentInputUID();

// Makes the device the system default input; `done` receives kOk once the system reports it as the
// default, a failure status otherwise. It runs later, on the main thread.
void SetDefaultInputDevice(AudioDeviceID device, std::function<void(platform::Status)> done);

// UIDs compare exactly; a missing UID equals nothing, not even another missing one.
inline bool SameUID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

}  // namespace korvane
