#pragma once
// Audio: the output queue that plays into a device, and the audio hardware layer (devices, default input).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace korvane::platform {

// Interleaved signed 16-bit little-endian PCM.
struct StreamFormat {
  double sampleRate = 48000.0;
  std::uint32_t channelsPerFrame = 2;
  std::uint32_t bitsPerChannel = 16;
  std::uint32_t bytesPerFrame = 4;

  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// A buffer owned by its output queue. `audioData` holds `capacity` writable bytes.
struct OutputBuffer {
  std::uint8_t* audioData = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t audioDataByteSize = 0;
};

class AudioOutputQueue {
 public:
  virtual ~AudioOutputQueue() = default;
  // Plays to the device with this UID.
  virtual Status setCurrentDevice(const std::string& uid) = 0;
  // A new buffer owned by the queue; `buffer` is set only on success.
  virtual Status allocateBuffer(std::uint32_t capacity, OutputBuffer*& buffer) = 0;
  // Plays the buffer's `audioDataByteSize` bytes after those already queued, then hands it back.
  virtual Status enqueueBuffer(OutputBuffer& buffer) = 0;
  virtual Status start() = 0;
  // Stops at once and frees the queue's resources. Safe to call from any thread; touches nothing of the
  // caller's. A callback already on its way to the main thread may still arrive afterwards.
  virtual void dispose() = 0;
};

// Called on the main thread each time the queue has finished playing a buffer.
using BufferPlayed = std::function<void(OutputBuffer& buffer)>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // A new, not yet started queue; `queue` is set only on success.
  virtual Status newOutput(const StreamFormat& format, BufferPlayed callback,
                           std::unique_ptr<AudioOutputQueue>& queue) = 0;
};

// Device IDs name devices within one query only; 0 is no device.
using AudioDeviceID = std::uint32_t;

// Four-character codes, first character in the most significant byte.
constexpr std::uint32_t FourCC(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
inline constexpr std::uint32_t kTransportBuiltIn = FourCC("bltn");

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  // Every audio device, in the platform's order.
  virtual Status devices(std::vector<AudioDeviceID>& ids) = 0;
  // How many input streams the device has (what a user could record from).
  virtual Status inputStreamCount(AudioDeviceID device, std::uint32_t& count) = 0;
  virtual Status deviceUID(AudioDeviceID device, std::string& uid) = 0;
  virtual Status deviceName(AudioDeviceID device, std::string& name) = 0;
  virtual Status transportType(AudioDeviceID device, std::uint32_t& transport) = 0;
  virtual Status defaultInputDevice(AudioDeviceID& device) = 0;
  // kOk when the system default input is now that device.
  virtual Status setDefaultInputDevice(AudioDeviceID device) = 0;
};

}  // namespace korvane::platform
