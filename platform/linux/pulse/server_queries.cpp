/*
 * Turns libpulse's callback-driven introspection calls into blocking ones that return plain
 * values. Each query takes a connection from the context, starts an operation that fills a reply
 * object on the query's own stack, and waits in finish while onListItem converts the server's
 * items on the loop thread. sinkFeeding chains these queries to walk from a source back to the
 * sink behind it. The wait gives up the loop's lock so that the answer can arrive, which is why
 * none of this can run on the loop thread itself.
 */
#include "platform/linux/pulse/server_queries.h"

#include <pulse/introspect.h>
#include <pulse/proplist.h>

namespace korvane::pulse::queries {

namespace {

// A null list, a missing key and an unreadable value all become an empty string, so callers test
// only for empty.
std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

// A list answer: items until eol, eol < 0 on failure.
template <typename Item>
struct ListReply {
  PulseContext* context;
  std::vector<Item> items;
  // awaitLocked watches this by reference; it stays false when the operation ends without an
  // answer, for instance because the connection dropped.
  bool done = false;
  bool failed = false;
};

// The converter is a template argument, so each instantiation is a plain function that fits
// libpulse's C callback type. It must copy what it needs, because info is valid only during the
// call.
template <typename Info, typename Item, Item (*convert)(const Info&)>
void onListItem(pa_context*, const Info* info, int eol, void* data) {
  auto* reply = static_cast<ListReply<Item>*>(data);
  if (eol != 0) {
    // An error also sets done, so the waiter wakes at once instead of running into the timeout;
    // failed then tells the two endings apart.
    reply->failed = eol < 0;
    reply->done = true;
    reply->context->signal();
    return;
  }
  if (info != nullptr) reply->items.push_back(convert(*info));
}

// Once this returns, the last callback has run or the operation was cancelled, so nothing writes
// to the caller's reply afterwards.
template <typename Item>
bool finish(PulseContext& context, pa_operation* op, ListReply<Item>& reply) {
  return context.awaitLocked(op, reply.done) && !reply.failed;
}

SourceOutput toSourceOutput(const pa_source_output_info& info) {
  SourceOutput o;
  o.index = info.index;
  o.source = info.source;
  o.linkGroup = property(info.proplist, "node.link-group");
  o.target = property(info.proplist, "target.object");
  // target.object wins; node.target is read only when the first is absent or empty.
  if (o.target.empty()) o.target = property(info.proplist, "node.target");
  o.capturesSink = property(info.proplist, "stream.capture.sink") == "true";
  return o;
}

std::string sinkName(const pa_sink_info& info) { return info.name ? info.name : ""; }

std::optional<Source> single(std::vector<Source>&& list) {
  if (list.empty()) return std::nullopt;
  return std::move(list.front());
}

}  // namespace

Source toSource(const pa_source_info& info) {
  Source s;
  s.index = info.index;
  s.name = info.name ? info.name : "";
  s.description = info.description ? info.description : "";
  s.monitorOfSink = info.monitor_of_sink;
  // Compared with PA_INVALID_INDEX, not zero: index 0 is a valid sink, and its monitor counts as
  // one.
  s.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  s.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
  s.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
  s.api = property(info.proplist, PA_PROP_DEVICE_API);
  s.deviceClass = property(info.proplist, PA_PROP_DEVICE_CLASS);
  s.masterDevice = property(info.proplist, PA_PROP_DEVICE_MASTER_DEVICE);
  s.linkGroup = property(info.proplist, "node.link-group");
  return s;
}

// The list is cleared first, so a failure leaves it empty, not stale; true with an empty list
// means the server has no sources.
bool sources(PulseContext& context, std::vector<Source>& out) {
  out.clear();
  pa_context* c = context.connectedLocked();
  if (c == nullptr) return false;
  ListReply<Source> reply{&context, {}, false, false};
  pa_operation* op = pa_context_get_source_info_list(c, onListItem<pa_source_info, Source, toSource>, &reply);
  if (!finish(context, op, reply)) return false;
  out = std::move(reply.items);
  return true;
}

std::optional<Source> sourceByIndex(PulseContext& context, std::uint32_t index) {
  pa_context* c = context.connectedLocked();
  if (c == nullptr || index == PA_INVALID_INDEX) return std::nullopt;
  ListReply<Source> reply{&context, {}, false, false};
  pa_operation* op =
      pa_context_get_source_info_by_index(c, index, onListItem<pa_source_info, Source, toSource>, &reply);
  if (!finish(context, op, reply)) return std::nullopt;
  return single(std::move(reply.items));
}

std::optional<Source> sourceByName(PulseContext& context, const std::string& name) {
  pa_context* c = context.connectedLocked();
  if (c == nullptr || name.empty()) return std::nullopt;
  ListReply<Source> reply{&context, {}, false, false};
  pa_operation* op =
      pa_context_get_source_info_by_name(c, name.c_str(), onListItem<pa_source_info, Source, toSource>, &reply);
  if (!finish(context, op, reply)) return std::nullopt;
  // The server also resolves "@DEFAULT_SOURCE@" and index strings; only an exact name is this source.
  if (!reply.items.empty() && reply.items.front().name != name) return std::nullopt;
  return single(std::move(reply.items));
}

bool sourceOutputs(PulseContext& context, std::vector<SourceOutput>& out) {
  out.clear();
  pa_context* c = context.connectedLocked();
  if (c == nullptr) return false;
  ListReply<SourceOutput> reply{&context, {}, false, false};
  pa_operation* op = pa_context_get_source_output_info_list(
      c, onListItem<pa_source_output_info, SourceOutput, toSourceOutput>, &reply);
  if (!finish(context, op, reply)) return false;
  out = std::move(reply.items);
  return true;
}

std::optional<std::string> sinkNameByIndex(PulseContext& context, std::uint32_t index) {
  pa_context* c = context.connectedLocked();
  if (c == nullptr || index == PA_INVALID_INDEX) return std::nullopt;
  ListReply<std::string> reply{&context, {}, false, false};
  pa_operation* op =
      pa_context_get_sink_info_by_index(c, index, onListItem<pa_sink_info, std::string, sinkName>, &reply);
  // sinkName turns a null name into an empty one, which counts here as no sink.
  if (!finish(context, op, reply) || reply.items.empty() || reply.items.front().empty()) return std::nullopt;
  return reply.items.front();
}

bool sinkExists(PulseContext& context, const std::string& name) {
  pa_context* c = context.connectedLocked();
  if (c == nullptr || name.empty()) return false;
  ListReply<std::string> reply{&context, {}, false, false};
  pa_operation* op =
      pa_context_get_sink_info_by_name(c, name.c_str(), onListItem<pa_sink_info, std::string, sinkName>, &reply);
  // The name is compared because the server also resolves aliases such as "@DEFAULT_SINK@". False
  // may equally mean that the query failed.
  return finish(context, op, reply) && !reply.items.empty() && reply.items.front() == name;
}

// Examines up to four sources, the named one included. For a remap of a remap of a monitor, steps
// 0 and 1 follow masterDevice and step 2 returns the monitor's sink. A lookup that fails empties
// source and ends the loop.
std::optional<std::string> sinkFeeding(PulseContext& context, const std::string& sourceName) {
  std::optional<Source> source = sourceByName(context, sourceName);
  // Filters may be stacked (a remap of a remap); a few steps are plenty and stop any loop.
  for (int step = 0; step < 4 && source; ++step) {
    if (source->isMonitor) return sinkNameByIndex(context, source->monitorOfSink);
    if (!source->masterDevice.empty()) {
      source = sourceByName(context, source->masterDevice);
      continue;
    }
    if (source->linkGroup.empty()) return std::nullopt;
    // PipeWire's server: the filter's capture half is a source-output in the same link group.
    std::vector<SourceOutput> outputs;
    if (!sourceOutputs(context, outputs)) return std::nullopt;
    const SourceOutput* capture = nullptr;
    for (const SourceOutput& o : outputs) {
      if (o.linkGroup == source->linkGroup) {
        capture = &o;
        break;
      }
    }
    if (capture == nullptr) return std::nullopt;
    if (capture->capturesSink && sinkExists(context, capture->target)) return capture->target;
    // A capture that reads the source being examined would lead straight back to it, so its target
    // is tried instead.
    if (capture->source != PA_INVALID_INDEX && capture->source != source->index) {
      source = sourceByIndex(context, capture->source);
    } else if (!capture->target.empty()) {
      // Without the capture flag the target may name a sink or a source; the sink is tried first,
      // as it ends the walk.
      if (sinkExists(context, capture->target)) return capture->target;
      source = sourceByName(context, capture->target);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace korvane::pulse::queries
