#pragma once
// The audio hardware layer on the sound server's sources (its input devices).
//
// - The device table: every source in the server's order. A sink's monitor replays what the sink plays;
//   it is not an input a user would record from, so it has no input stream; every other source has one.
// - Device ID = source index + 1: the server numbers sources from 0, and 0 means no device here.
// - UID = the source's name (stable across restarts), name = its description.
// - Transport: BuiltIn when the source's device properties say built-in hardware (device.form_factor
//   "internal", or device.bus "pci", "isa" or "platform"); else USB (bus usb), Bluetooth (bus bluetooth or
//   the bluez API), Virtual (no bus: null, remap and other virtual sources) or Other (any other bus).
// - Default input = the server's default source.
//
// The table is kept by subscription: once connected, the server reports every change of a source or of
// its defaults, and each report (or burst of them) costs one source-list or server-info query on the
// loop thread. A Fresh snapshot asks for the source list once more and waits for that answer (bounded by
// the context's timeout), which also shows that the server answers; a Current snapshot copies the kept
// table without waiting. A new default source is confirmed once the server reports it, within the
// context's apply timeout (PipeWire's session manager applies the choice on its own schedule). A change
// still unconfirmed after half a second, or at a Fresh snapshot, makes the connection anew, once:
// PipeWire (0.3.65, and its module-metadata as of this writing) stops passing changes of its "default"
// metadata, where the default source lives, to every client bound to it once a client bound it and went
// away before the session manager answered that bind (a count of binds in progress is never lowered for
// it; a short-lived `pactl` on a busy machine does it). A client that binds afterwards is still given the
// current values, so a new connection's first answers confirm the change, and the snapshot reads them.
// A change of the default made by another program stays unseen in that state until the next new
// connection. The connection is the layer's own (not the output's), so that making it anew never
// touches a playing stream. Without a
// connection (the server went away, or was not there yet) a new one is tried every second on the loop
// thread, so that a server that comes back is reported as a change without anybody asking.
//
// Threads: the interface is called on the main thread, never on the PulseContext's loop thread; change
// notifications and the outcomes of a default-source change are posted to the main queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse/pulse_context.h"
#include "platform/linux/pulse/server_queries.h"
#include "platform/loop.h"

namespace korvane::pulse {

class PulseAudioHardware final : public platform::AudioHardware, private PulseContext::Listener {
 public:
  PulseAudioHardware(std::shared_ptr<PulseContext> context, platform::MainQueue& mainQueue);
  ~PulseAudioHardware() override;
  PulseAudioHardware(const PulseAudioHardware&) = delete;
  PulseAudioHardware& operator=(const PulseAudioHardware&) = delete;

  platform::Status snapshot(platform::AudioDeviceTable& table, platform::Freshness freshness) override;
  void setDefaultInputDevice(platform::AudioDeviceID device, platform::DefaultInputSet done) override;
  void setDevicesChanged(std::function<void()> changed) override;

 private:
  // One kind of answer the server keeps current: the source list, or the server info (default source).
  struct Answer {
    pa_operation* op = nullptr;  // the query in flight
    bool again = false;          // another report arrived while it was in flight: ask once more
    bool known = false;          // the last answer succeeded
    std::uint64_t asked = 0;     // queries sent, and those answered or given up, over every connection
    std::uint64_t finished = 0;
  };
  // A change of the default source waiting for its confirmation.
  struct PendingSet {
    PulseAudioHardware* self;
    std::string name;
    platform::DefaultInputSet done;
    pa_operation* op = nullptr;
    pa_time_event* deadline = nullptr;
    bool accepted = false;
    bool renewed = false;  // the connection was made anew for it
    bool expired = false;  // past its deadline: decided by the answer to one last question to the server
  };
  // What posted tasks reach on the main thread; they hold it weakly, so none runs after destruction.
  struct MainSide {
    std::function<void()> changed;
    std::atomic<bool> posted{false};
  };

  // PulseContext::Listener
  void connectionReady(pa_context* context) override;
  void connectionLost() override;

  // The following run under the loop's lock.
  void askSourcesLocked();
  void askServerLocked();
  void tableChangedLocked();
  void reportSettledLocked();
  void settleLocked();
  void finishLocked(std::list<PendingSet>::iterator set, platform::Status status);
  void releaseLocked();
  void retryLaterLocked();
  void checkLaterLocked();
  void renewIfUnconfirmedLocked();
  void tableLocked(platform::AudioDeviceTable& table) const;

  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void onSource(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void onServer(pa_context* context, const pa_server_info* info, void* self);
  static void onSetReply(pa_context* context, int success, void* set);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
  static void onDeadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* set);
  static void onCheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

  std::shared_ptr<PulseContext> context_;
  platform::MainQueue& mainQueue_;
  const std::shared_ptr<MainSide> main_ = std::make_shared<MainSide>();

  // Guarded by the loop's lock.
  pa_context* connection_ = nullptr;  // the subscribed connection
  Answer sources_, server_;
  std::vector<queries::Source> sourceList_, incoming_;
  std::string defaultSource_;
  bool changeToReport_ = false;  // an answer changed the table; reported once none is outstanding
  std::list<PendingSet> pending_;
  pa_time_event* retry_ = nullptr;  // armed while there is no connection
  pa_time_event* check_ = nullptr;  // armed while an accepted change waits: makes the connection anew
  bool renewing_ = false;           // the connection is being made anew: pending changes stay
};

}  // namespace korvane::pulse
