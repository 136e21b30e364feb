/*
 * Looks devices up in a device table and turns a failed lookup into a neutral value. Devices()
 * fetches the table from the audio hardware service, and the overloads that take a table only read
 * it. Each overload without one passes a table from Devices() to its counterpart, so two such
 * calls in a row may answer from different tables.
 */
#include "devices/directory.h"

#include "platform/services.h"

namespace korvane {

namespace {

// The result points into `table`, so it is valid only while that table lives unchanged; the
// callers copy a field out before they return. Id 0 stands for no device and matches nothing, even
// if an entry carries it.
const platform::AudioDevice* find(const DeviceTable& table, AudioDeviceID device) {
  if (device == 0) return nullptr;
  for (const platform::AudioDevice& d : table.devices)
    if (d.id == device) return &d;
  return nullptr;
}

}  // namespace

DeviceTable Devices(platform::Freshness freshness) {
  platform::AudioHardware& hardware = *platform::services().audioHardware;
  DeviceTable table;
  if (hardware.snapshot(table, freshness) == platform::kOk) return table;
  // No current table (the system went away and has not been found again): a decision does not go
  // without one, it asks afresh.
  if (freshness == platform::Freshness::Current &&
      hardware.snapshot(table, platform::Freshness::Fresh) == platform::kOk)
    return table;
  // A new empty table, so that nothing a failed snapshot may have written into `table` reaches the
  // caller.
  return {};
}

std::vector<AudioDeviceID> inputs(const DeviceTable& table) {
  std::vector<AudioDeviceID> result;
  for (const platform::AudioDevice& d : table.devices)
    if (d.id != 0 && d.inputStreams > 0) result.push_back(d.id);
  return result;
}

std::optional<std::string> LoopbackUID(const DeviceTable& table) {
  for (AudioDeviceID id : inputs(table)) {
    // A device without a name compares unequal here. A match without a UID still ends the search,
    // with no string as the answer.
    if (DeviceName(table, id) == kLoopbackName) return DeviceUID(table, id);
  }
  return std::nullopt;
}

AudioDeviceID DefaultInputDevice(const DeviceTable& table) { return table.defaultInput; }

std::optional<std::string> DeviceUID(const DeviceTable& table, AudioDeviceID device) {
  const platform::AudioDevice* d = find(table, device);
  return d ? d->uid : std::nullopt;
}

std::optional<std::string> DeviceName(const DeviceTable& table, AudioDeviceID device) {
  const platform::AudioDevice* d = find(table, device);
  return d ? d->name : std::nullopt;
}

Transport DeviceTransport(const DeviceTable& table, AudioDeviceID device) {
  const platform::AudioDevice* d = find(table, device);
  return d ? d->transport : Transport::Unknown;
}

std::optional<std::string> CurrentInputUID(const DeviceTable& table) {
  return DeviceUID(table, DefaultInputDevice(table));
}

std::vector<AudioDeviceID> inputs() { return inputs(Devices()); }
std::optional<std::string> LoopbackUID() { return LoopbackUID(Devices()); }
AudioDeviceID DefaultInputDevice() { return DefaultInputDevice(Devices()); }

std::optional<std::string> DeviceUID(AudioDeviceID device) {
  // Device 0 is answered here, without asking the system for a table.
  if (device == 0) return std::nullopt;
  return DeviceUID(Devices(), device);
}

std::optional<std::string> DeviceName(AudioDeviceID device) {
  if (device == 0) return std::nullopt;
  return DeviceName(Devices(), device);
}

Transport DeviceTransport(AudioDeviceID device) {
  if (device == 0) return Transport::Unknown;
  return DeviceTransport(Devices(), device);
}

std::optional<std::string> CurrentInputUID() { return CurrentInputUID(Devices()); }

void SetDefaultInputDevice(AudioDeviceID device, std::function<void(platform::Status)> done) {
  platform::services().audioHardware->setDefaultInputDevice(device, std::move(done));
}

}  // namespace korvane
