#include "platform/linux/pulse/pulse_audio_hardware.h"

#include <pulse/def.h>

#include "platform/linux/pulse/server_queries.h"

namespace korvane::pulse {

using platform::AudioDeviceID;
using platform::kFailed;
using platform::kOk;
using platform::Status;

namespace {

AudioDeviceID toDeviceID(std::uint32_t sourceIndex) { return sourceIndex + 1; }

// The source a device ID names, asked afresh.
std::optional<queries::Source> sourceFor(PulseContext& context, AudioDeviceID device) {
  if (device == 0) return std::nullopt;
  return queries::sourceByIndex(context, device - 1);
}

std::uint32_t transportOf(const queries::Source& source) {
  if (source.formFactor == "internal" || source.bus == "pci" || source.bus == "isa" || source.bus == "platform") {
    return platform::kTransportBuiltIn;
  }
  if (source.bus == "usb") return kTransportUSB;
  if (source.bus == "bluetooth" || source.api == "bluez") return kTransportBluetooth;
  if (source.bus.empty()) return kTransportVirtual;
  return kTransportOther;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseContext> context) : context_(std::move(context)) {}

Status PulseAudioHardware::devices(std::vector<AudioDeviceID>& ids) {
  ids.clear();
  PulseContext::Lock lock(*context_);
  std::vector<queries::Source> list;
  if (!queries::sources(*context_, list)) return kFailed;
  for (const queries::Source& source : list) {
    if (!source.isMonitor) ids.push_back(toDeviceID(source.index));
  }
  return kOk;
}

Status PulseAudioHardware::inputStreamCount(AudioDeviceID device, std::uint32_t& count) {
  PulseContext::Lock lock(*context_);
  const std::optional<queries::Source> source = sourceFor(*context_, device);
  if (!source) return kFailed;
  count = source->isMonitor ? 0 : 1;
  return kOk;
}

Status PulseAudioHardware::deviceUID(AudioDeviceID device, std::string& uid) {
  PulseContext::Lock lock(*context_);
  const std::optional<queries::Source> source = sourceFor(*context_, device);
  if (!source || source->name.empty()) return kFailed;
  uid = source->name;
  return kOk;
}

Status PulseAudioHardware::deviceName(AudioDeviceID device, std::string& name) {
  PulseContext::Lock lock(*context_);
  const std::optional<queries::Source> source = sourceFor(*context_, device);
  if (!source) return kFailed;
  name = source->description;
  return kOk;
}

Status PulseAudioHardware::transportType(AudioDeviceID device, std::uint32_t& transport) {
  PulseContext::Lock lock(*context_);
  const std::optional<queries::Source> source = sourceFor(*context_, device);
  if (!source) return kFailed;
  transport = transportOf(*source);
  return kOk;
}

Status PulseAudioHardware::defaultInputDevice(AudioDeviceID& device) {
  PulseContext::Lock lock(*context_);
  const std::optional<std::string> name = queries::defaultSourceName(*context_);
  if (!name) return kFailed;
  const std::optional<queries::Source> source = queries::sourceByName(*context_, *name);
  if (!source) return kFailed;
  device = toDeviceID(source->index);
  return kOk;
}

Status PulseAudioHardware::setDefaultInputDevice(AudioDeviceID device) {
  PulseContext::Lock lock(*context_);
  const std::optional<queries::Source> source = sourceFor(*context_, device);
  if (!source || !queries::setDefaultSource(*context_, source->name)) return kFailed;
  return kOk;
}

}  // namespace korvane::pulse
