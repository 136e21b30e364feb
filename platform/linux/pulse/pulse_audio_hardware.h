#pragma once
// The audio hardware layer on the sound server's sources (its input devices).
//
// - devices(): every source except the monitors of sinks, in the server's order. A monitor replays what
//   a sink plays; it is not an input a user would record from, so it counts as a device without input
//   streams (inputStreamCount gives 0 for it, 1 for every other source).
// - Device ID = source index + 1: the server numbers sources from 0, and 0 means no device here.
// - UID = the source's name (stable across restarts), name = its description.
// - Transport: kTransportBuiltIn when the source's device properties say built-in hardware
//   (device.form_factor "internal", or device.bus "pci", "isa" or "platform"); else 'usb ' (bus usb),
//   'blue' (bus bluetooth or the bluez API), 'virt' (no bus: null, remap and other virtual sources) or
//   'othr' (any other bus).
// - Default input = the server's default source.
// Every question is asked afresh, bounded by the context's timeout; nothing is cached.
//
// Threads: any thread but the PulseContext's loop thread; the core calls it on the main thread.
#include <memory>

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_context.h"

namespace korvane::pulse {

inline constexpr std::uint32_t kTransportUSB = platform::FourCC("usb ");
inline constexpr std::uint32_t kTransportBluetooth = platform::FourCC("blue");
inline constexpr std::uint32_t kTransportVirtual = platform::FourCC("virt");
inline constexpr std::uint32_t kTransportOther = platform::FourCC("othr");

class PulseAudioHardware final : public platform::AudioHardware {
 public:
  explicit PulseAudioHardware(std::shared_ptr<PulseContext> context);

  platform::Status devices(std::vector<platform::AudioDeviceID>& ids) override;
  platform::Status inputStreamCount(platform::AudioDeviceID device, std::uint32_t& count) override;
  platform::Status deviceUID(platform::AudioDeviceID device, std::string& uid) override;
  platform::Status deviceName(platform::AudioDeviceID device, std::string& name) override;
  platform::Status transportType(platform::AudioDeviceID device, std::uint32_t& transport) override;
  platform::Status defaultInputDevice(platform::AudioDeviceID& device) override;
  platform::Status setDefaultInputDevice(platform::AudioDeviceID device) override;

 private:
  std::shared_ptr<PulseContext> context_;
};

}  // namespace korvane::pulse
