#include "devices/directory.h"

#include "platform/services.h"

namespace korvane {

namespace {
platform::AudioHardware& hardware() { return *platform::services().audioHardware; }
}  // namespace

std::vector<AudioDeviceID> inputs() {
  std::vector<AudioDeviceID> all;
  if (hardware().devices(all) != platform::kOk) return {};
  std::vector<AudioDeviceID> result;
  for (AudioDeviceID id : all) {
    std::uint32_t streams = 0;
    if (hardware().inputStreamCount(id, streams) == platform::kOk && streams > 0) result.push_back(id);
  }
  return result;
}

std::optional<std::string> LoopbackUID() {
  for (AudioDeviceID id : inputs()) {
    if (DeviceName(id) == kLoopbackName) return DeviceUID(id);
  }
  return std::nullopt;
}

AudioDeviceID DefaultInputDevice() {
  AudioDeviceID id = 0;
  return hardware().defaultInputDevice(id) == platform::kOk ? id : 0;
}

std::optional<std::string> DeviceUID(AudioDeviceID device) {
  std::string uid;
  if (device == 0 || hardware().deviceUID(device, uid) != platform::kOk) return std::nullopt;
  return uid;
}

std::optional<std::string> DeviceName(AudioDeviceID device) {
  std::string name;
  if (device == 0 || hardware().deviceName(device, name) != platform::kOk) return std::nullopt;
  return name;
}

std::uint32_t DeviceTransport(AudioDeviceID device) {
  std::uint32_t transport = 0;
  if (device == 0 || hardware().transportType(device, transport) != platform::kOk) return 0;
  return transport;
}

platform::Status SetDefaultInputDevice(AudioDeviceID device) { return hardware().setDefaultInputDevice(device); }

std::optional<std::string> CurrentInputUID() { return DeviceUID(DefaultInputDevice()); }

}  // namespace korvane
