#pragma once
// The input switch advisor's decisions, as functions of one snapshot of the device table and the
// advisor's own state. They touch nothing: the InputSwitch takes the snapshot, asks here what to do and
// does it (stores the prior UID, opens the prompt, switches, opens the Sound settings).
#include <optional>
#include <string>
#include <vector>

#include "devices/directory.h"

namespace korvane::advice {

// A prompt to open: the proposed device (0 for none) and the input UID it expects to find at the click.
struct Prompt {
  AudioDeviceID device = 0;
  std::optional<std::string> expected;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// What the prompt shows, as string keys: the restore text takes `restoreName` as its argument.
struct PromptView {
  std::string headline;  // "detected" while streaming, else "mic_off"
  std::string body;      // "switch_to", "restore" or "missing"
  std::optional<std::string> restoreName;
  std::string confirm;                     // "switch" when a device is proposed, else "sound"
  std::optional<std::string> destination;  // the proposed device's UID
  friend bool operator==(const PromptView&, const PromptView&) = default;
};

// What a click on the confirm button does.
struct Confirmation {
  bool acts = false;  // false: the default input changed since the prompt opened; only close it
  // Devices to make the default input, tried in order until one succeeds; the Sound settings open when
  // none is left.
  std::vector<AudioDeviceID> candidates;
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// The current input UID to store as the prior input: only while it exists and the loopback device
// exists and is not it.
std::optional<std::string> Remembered(const DeviceTable& table);
// At the first sound: the first loopback device that is not the current input, expecting the current
// input; none without a current input or such a device.
std::optional<Prompt> AtSound(const DeviceTable& table);
// At the end of a stream, only while the loopback device is the default input: the device with the prior
// UID, else the last built-in input, else none proposed; expecting the loopback device.
std::optional<Prompt> AtStop(const DeviceTable& table, const std::optional<std::string>& prior);
// The confirm button of a prompt that expected `expected` and proposed `destination`.
Confirmation AtConfirm(const DeviceTable& table, const std::optional<std::string>& expected,
                       const std::optional<std::string>& destination);
// The prompt again after a language change, while the current input is still `expected`: the device
// with the destination UID, else (only when not streaming) none proposed; none: it stays closed.
std::optional<Prompt> AtRefresh(const DeviceTable& table, const std::optional<std::string>& expected,
                                const std::optional<std::string>& destination, bool streaming);
// The prompt's texts for the proposed device (0 for none).
PromptView View(const DeviceTable& table, AudioDeviceID device, bool streaming);

}  // namespace korvane::advice
