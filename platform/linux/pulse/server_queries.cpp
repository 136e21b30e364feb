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

template <typename Item>
struct SinkLookup::ListOf final : SinkLookup::Reply {
  SinkLookup* lookup = nullptr;
  std::vector<Item> items;
  std::function<void(std::vector<Item>)> then;
};

SinkLookup::SinkLookup(pa_context* connection, std::string sourceName, Done done)
    : connection_(connection), sourceName_(std::move(sourceName)), done_(std::move(done)) {}

SinkLookup::~SinkLookup() {
  // A cancelled operation calls nothing back, so its reply is ours to free.
  if (op_ == nullptr) return;
  pa_operation_cancel(op_);
  pa_operation_unref(op_);
}

void SinkLookup::begin() {
  if (sourceName_.empty()) return finish(std::nullopt);
  askSource(sourceName_);
}

template <typename Info, typename Item, Item (*convert)(const Info&)>
void SinkLookup::onItem(pa_context*, const Info* info, int eol, void* data) {
  auto* reply = static_cast<ListOf<Item>*>(data);
  if (eol == 0) {
    if (info != nullptr) reply->items.push_back(convert(*info));
    return;
  }
  SinkLookup* self = reply->lookup;
  // The step is over: the next may send a question of its own, or finish, after which the owner may
  // destroy the lookup; the reply lives on here until the step has returned.
  const std::unique_ptr<Reply> owned = std::move(self->reply_);
  pa_operation_unref(self->op_);
  self->op_ = nullptr;
  if (eol < 0) return self->finish(std::nullopt);
  const auto then = std::move(reply->then);
  then(std::move(reply->items));
}

template <typename Info, typename Item, Item (*convert)(const Info&), typename Issue>
void SinkLookup::ask(Issue issue, std::function<void(std::vector<Item>)> then) {
  auto reply = std::make_unique<ListOf<Item>>();
  reply->lookup = this;
  reply->then = std::move(then);
  pa_operation* op = issue(&SinkLookup::onItem<Info, Item, convert>, reply.get());
  if (op == nullptr) return finish(std::nullopt);
  op_ = op;
  reply_ = std::move(reply);
}

void SinkLookup::askSource(const std::string& name) {
  ask<pa_source_info, Source, toSource>(
      [&](pa_source_info_cb_t cb, void* data) {
        return pa_context_get_source_info_by_name(connection_, name.c_str(), cb, data);
      },
      [this, name](std::vector<Source> found) {
        // Only an exact name is this source (the server also resolves "@DEFAULT_SOURCE@" and indexes).
        if (found.empty() || found.front().name != name) return finish(std::nullopt);
        follow(std::move(found.front()));
      });
}

void SinkLookup::askSourceByIndex(std::uint32_t index) {
  if (index == PA_INVALID_INDEX) return finish(std::nullopt);
  ask<pa_source_info, Source, toSource>(
      [&](pa_source_info_cb_t cb, void* data) {
        return pa_context_get_source_info_by_index(connection_, index, cb, data);
      },
      [this](std::vector<Source> found) {
        if (found.empty()) return finish(std::nullopt);
        follow(std::move(found.front()));
      });
}

void SinkLookup::follow(Source source) {
  // Filters may be stacked (a remap of a remap); a few steps are plenty and stop any loop.
  if (steps_++ == 4) return finish(std::nullopt);
  if (source.isMonitor) {
    if (source.monitorOfSink == PA_INVALID_INDEX) return finish(std::nullopt);
    return ask<pa_sink_info, std::string, sinkName>(
        [&](pa_sink_info_cb_t cb, void* data) {
          return pa_context_get_sink_info_by_index(connection_, source.monitorOfSink, cb, data);
        },
        [this](std::vector<std::string> names) {
          if (names.empty() || names.front().empty()) return finish(std::nullopt);
          finish(std::move(names.front()));
        });
  }
  if (!source.masterDevice.empty()) return askSource(source.masterDevice);
  if (source.linkGroup.empty()) return finish(std::nullopt);
  ask<pa_source_output_info, SourceOutput, toSourceOutput>(
      [&](pa_source_output_info_cb_t cb, void* data) {
        return pa_context_get_source_output_info_list(connection_, cb, data);
      },
      [this, source](std::vector<SourceOutput> outputs) {
        for (const SourceOutput& o : outputs)
          if (o.linkGroup == source.linkGroup) return followCapture(source, o);
        finish(std::nullopt);
      });
}

void SinkLookup::followCapture(const Source& source, const SourceOutput& capture) {
  // What the capture half reads when its target is no sink: the source it records, or the one it names.
  auto otherwise = [this, sourceIndex = source.index, capture] {
    if (capture.source != PA_INVALID_INDEX && capture.source != sourceIndex) return askSourceByIndex(capture.source);
    if (capture.target.empty()) return finish(std::nullopt);
    askSource(capture.target);
  };
  const bool mayBeSink =
      capture.capturesSink ||
      (!capture.target.empty() && (capture.source == PA_INVALID_INDEX || capture.source == source.index));
  if (!mayBeSink || capture.target.empty()) return otherwise();
  ask<pa_sink_info, std::string, sinkName>(
      [&](pa_sink_info_cb_t cb, void* data) {
        return pa_context_get_sink_info_by_name(connection_, capture.target.c_str(), cb, data);
      },
      [this, target = capture.target, otherwise](std::vector<std::string> names) {
        if (!names.empty() && names.front() == target) return finish(target);
        otherwise();
      });
}

void SinkLookup::finish(std::optional<std::string> sink) {
  // The owner may destroy the lookup inside `done`: nothing of it is touched afterwards.
  const Done done = std::move(done_);
  if (done) done(std::move(sink));
}

}  // namespace korvane::pulse::queries
