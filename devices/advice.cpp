/*
 * Device UIDs, not ids, carry a choice from one table snapshot to the next: a prompt records the
 * input UID it was based on, and later calls look ids up again in a fresh table. AtSound and
 * AtStop propose a device, View turns it into string keys, and AtConfirm and AtRefresh first check
 * that the expected input is still current. Device 0 means that nothing is proposed.
 */
#include "devices/advice.h"

namespace korvane::advice {

std::optional<std::string> Remembered(const DeviceTable& table) {
  const auto current = CurrentInputUID(table);
  const auto loopback = LoopbackUID(table);
  // Storing the loopback's own UID would be useless to AtStop, which skips the current input
  // before it compares with the prior one.
  if (current && loopback && *current != *loopback) return current;
  return std::nullopt;
}

std::optional<Prompt> AtSound(const DeviceTable& table) {
  const auto current = CurrentInputUID(table);
  if (!current) return std::nullopt;
  for (AudioDeviceID id : inputs(table)) {
    if (DeviceName(table, id) != kLoopbackName) continue;
    // A loopback device that is the current input already is passed over.
    if (!SameUID(DeviceUID(table, id), current)) return Prompt{id, current};
  }
  return std::nullopt;
}

std::optional<Prompt> AtStop(const DeviceTable& table, const std::optional<std::string>& prior) {
  const auto current = CurrentInputUID(table);
  if (!SameUID(current, LoopbackUID(table))) return std::nullopt;
  AudioDeviceID candidate = 0;
  for (AudioDeviceID id : inputs(table)) {
    const auto uid = DeviceUID(table, id);
    if (SameUID(uid, current)) continue;
    // The prior device wins over every built-in one, also over one met earlier.
    if (SameUID(uid, prior)) return Prompt{id, current};
    // The last built-in device in list order, not the first.
    if (DeviceTransport(table, id) == Transport::BuiltIn) candidate = id;
  }
  // With built-in inputs 5 and 9 and the prior device 7 between them, 7 is returned; without 7 the
  // result is 9, and with none of them 0.
  return Prompt{candidate, current};
}

Confirmation AtConfirm(const DeviceTable& table, const std::optional<std::string>& expected,
                       const std::optional<std::string>& destination) {
  Confirmation c;
  if (!SameUID(CurrentInputUID(table), expected)) return c;
  c.acts = true;
  // Acting with no candidates is a valid result, distinct from acts being false.
  if (!destination) return c;
  for (AudioDeviceID id : inputs(table))
    if (SameUID(DeviceUID(table, id), destination)) c.candidates.push_back(id);
  return c;
}

std::optional<Prompt> AtRefresh(const DeviceTable& table, const std::optional<std::string>& expected,
                                const std::optional<std::string>& destination, bool streaming) {
  if (!SameUID(CurrentInputUID(table), expected)) return std::nullopt;
  if (destination) {
    for (AudioDeviceID id : inputs(table))
      if (SameUID(DeviceUID(table, id), destination)) return Prompt{id, expected};
  }
  // View has no "missing" body while streaming, so a vanished destination yields no prompt here.
  if (streaming) return std::nullopt;
  return Prompt{0, expected};
}

PromptView View(const DeviceTable& table, AudioDeviceID device, bool streaming) {
  PromptView v;
  v.headline = streaming ? "detected" : "mic_off";
  if (streaming) {
    v.body = "switch_to";
  } else if (device) {
    v.body = "restore";
    v.restoreName = DeviceName(table, device);
  } else {
    v.body = "missing";
  }
  v.confirm = device ? "switch" : "sound";
  if (device) v.destination = DeviceUID(table, device);
  return v;
}

}  // namespace korvane::advice
