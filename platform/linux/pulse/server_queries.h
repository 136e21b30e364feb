#pragma once
// Synchronous, bounded questions to the sound server, for the output queues.
// Every function requires the PulseContext lock and connects first when needed; a failure or a timeout
// gives false or nullopt.
#include <cstdint>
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

bool sources(PulseContext& context, std::vector<Source>& out);
std::optional<Source> sourceByIndex(PulseContext& context, std::uint32_t index);
std::optional<Source> sourceByName(PulseContext& context, const std::string& name);
bool sourceOutputs(PulseContext& context, std::vector<SourceOutput>& out);
std::optional<std::string> sinkNameByIndex(PulseContext& context, std::uint32_t index);
bool sinkExists(PulseContext& context, const std::string& name);

// The sink whose audio the source with this name records: the sink itself for a monitor source, the
// master's sink for a remap source (device.master_device on PulseAudio; on PipeWire's server the
// source-output of the same node.link-group). nullopt when no sink feeds it.
std::optional<std::string> sinkFeeding(PulseContext& context, const std::string& sourceName);

}  // namespace korvane::pulse::queries
