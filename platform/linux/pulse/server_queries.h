#pragma once
// Questions to the sound server for the output queues, asked without waiting (SinkLookup), and what is
// read of the server's answers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pulse/introspect.h>

#include "platform/linux/pulse/pulse_context.h"

namespace korvane::pulse::queries {

// What we read of a source (an input device on the server).
struct Source {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::uint32_t monitorOfSink = 0;  // PA_INVALID_INDEX unless this is a sink's monitor
  bool isMonitor = false;
  // Device properties.
  std::string bus;           // device.bus
  std::string formFactor;    // device.form_factor
  std::string api;           // device.api
  std::string deviceClass;   // device.class
  std::string masterDevice;  // device.master_device (filter sources such as module-remap-source)
  std::string linkGroup;     // node.link-group (PipeWire's server)

  friend bool operator==(const Source&, const Source&) = default;
};

// What we read of a source, from the server's answer.
Source toSource(const pa_source_info& info);

// A recording stream (source-output); PipeWire's remap sources are a source-output plus a source.
struct SourceOutput {
  std::uint32_t index = 0;
  std::uint32_t source = 0;   // the source it reads
  std::string linkGroup;      // node.link-group
  std::string target;         // target.object or node.target
  bool capturesSink = false;  // stream.capture.sink = true: the target is a sink
};

// The sink whose audio the source with this name records: the sink itself for a monitor source, the
// master's sink for a remap source (device.master_device on PulseAudio; on PipeWire's server the
// source-output of the same node.link-group), found without waiting: each question is sent to the server
// and the next one follows from its answer, on the loop thread, a few steps at most (filters may be
// stacked, and the bound stops any loop). `done` runs once with the answer (nullopt when no sink feeds
// the source or a question fails), on the loop thread, or inside begin when the first question cannot be
// sent.
// Destroying the lookup cancels the question in flight, and `done` does not run then. Construction,
// begin and destruction with the loop's lock held; the connection outlives the lookup.
class SinkLookup {
 public:
  using Done = std::function<void(std::optional<std::string>)>;
  SinkLookup(pa_context* connection, std::string sourceName, Done done);
  ~SinkLookup();
  SinkLookup(const SinkLookup&) = delete;
  SinkLookup& operator=(const SinkLookup&) = delete;
  void begin();

 private:
  struct Reply {
    virtual ~Reply() = default;
  };
  template <typename Item>
  struct ListOf;
  template <typename Info, typename Item, Item (*convert)(const Info&)>
  static void onItem(pa_context*, const Info* info, int eol, void* data);
  template <typename Info, typename Item, Item (*convert)(const Info&), typename Issue>
  void ask(Issue issue, std::function<void(std::vector<Item>)> then);
  void askSource(const std::string& name);
  void askSourceByIndex(std::uint32_t index);
  void follow(Source source);
  void followCapture(const Source& source, const SourceOutput& capture);
  void finish(std::optional<std::string> sink);

  pa_context* const connection_;
  const std::string sourceName_;
  Done done_;
  int steps_ = 0;
  pa_operation* op_ = nullptr;    // the question in flight
  std::unique_ptr<Reply> reply_;  // its answer so far
};

}  // namespace korvane::pulse::queries
