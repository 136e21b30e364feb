#include "platform/linux/pulse/pulse_audio_hardware.h"

#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <algorithm>

namespace korvane::pulse {

using platform::AudioDeviceID;
using platform::Freshness;
using platform::kFailed;
using platform::kOk;
using platform::Status;
using platform::Transport;

namespace {

AudioDeviceID toDeviceID(std::uint32_t sourceIndex) { return sourceIndex + 1; }

// How often a connection is tried while there is none.
constexpr pa_usec_t kRetryInterval = PA_USEC_PER_SEC;

// How long an accepted change of the default may go unconfirmed before the connection is made anew.
constexpr pa_usec_t kRenewAfter = PA_USEC_PER_SEC / 2;

// When a timer of the loop is due, as the loop's timers take it (the time of day).
struct DueTime {
  timeval at{};
  explicit DueTime(pa_usec_t after) { pa_timeval_add(pa_gettimeofday(&at), after); }
  const timeval* get() const { return &at; }
};
DueTime retryTime() { return DueTime(kRetryInterval); }

Transport transportOf(const queries::Source& source) {
  if (source.formFactor == "internal" || source.bus == "pci" || source.bus == "isa" || source.bus == "platform") {
    return Transport::BuiltIn;
  }
  if (source.bus == "usb") return Transport::USB;
  if (source.bus == "bluetooth" || source.api == "bluez") return Transport::Bluetooth;
  if (source.bus.empty()) return Transport::Virtual;
  return Transport::Other;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(std::shared_ptr<PulseContext> context, platform::MainQueue& mainQueue)
    : context_(std::move(context)), mainQueue_(mainQueue) {
  PulseContext::Lock lock(*context_);
  context_->setListenerLocked(this);
}

PulseAudioHardware::~PulseAudioHardware() {
  PulseContext::Lock lock(*context_);
  context_->setListenerLocked(nullptr);
  releaseLocked();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_->mainloop());
  for (PendingSet& set : pending_) {
    if (set.deadline != nullptr) api->time_free(set.deadline);
  }
  pending_.clear();  // nobody is told any more
  if (retry_ != nullptr) api->time_free(retry_);
  if (check_ != nullptr) api->time_free(check_);
}

// ---- On the main thread

Status PulseAudioHardware::snapshot(platform::AudioDeviceTable& table, Freshness freshness) {
  table = {};
  PulseContext::Lock lock(*context_);
  if (freshness == Freshness::Current) {
    if (connection_ != nullptr && sources_.known && server_.known) {
      tableLocked(table);
      return kOk;
    }
    // No table to give, and no waiting for one: it is reported as a change once there is.
    context_->connectSoonLocked();
    retryLaterLocked();
    return kFailed;
  }
  // A decision made while a change of the default is unconfirmed reads the table of a new connection.
  renewIfUnconfirmedLocked();
  const std::uint64_t askedBefore = sources_.asked;
  pa_context* c = context_->connectedLocked();
  if (c == nullptr) {
    retryLaterLocked();
    return kFailed;
  }
  if (c != connection_) connectionReady(c);
  // The source list as of now: a query sent during this call (the first of a new connection) will do;
  // one already in flight was sent too early, so one more follows it.
  std::uint64_t wanted = 0;
  if (sources_.asked > askedBefore) {
    wanted = sources_.asked;
  } else if (sources_.op != nullptr) {
    sources_.again = true;
    wanted = sources_.asked + 1;
  } else {
    askSourcesLocked();
    wanted = sources_.asked;
  }
  if (!server_.known && server_.op == nullptr) askServerLocked();
  // A report of a new default that arrived before the list's answer is waited for too.
  const bool answered =
      context_->waitLocked([&] { return connection_ == nullptr || (sources_.finished >= wanted && !server_.op); });
  if (!answered) {
    context_->serverStoppedAnsweringLocked();
    return kFailed;
  }
  if (connection_ == nullptr || !sources_.known) return kFailed;
  tableLocked(table);
  return kOk;
}

void PulseAudioHardware::setDefaultInputDevice(AudioDeviceID device, platform::DefaultInputSet done) {
  PulseContext::Lock lock(*context_);
  pending_.push_back(PendingSet{this, {}, std::move(done)});
  const auto set = std::prev(pending_.end());
  pa_context* c = connection_ != nullptr ? connection_ : context_->connectedLocked();
  if (c != nullptr && c != connection_) connectionReady(c);
  const auto source = std::find_if(sourceList_.begin(), sourceList_.end(),
                                   [device](const queries::Source& s) { return toDeviceID(s.index) == device; });
  if (c == nullptr || device == 0 || source == sourceList_.end() || source->name.empty()) {
    finishLocked(set, kFailed);
    return;
  }
  set->name = source->name;
  set->op = pa_context_set_default_source(c, set->name.c_str(), &PulseAudioHardware::onSetReply, &*set);
  if (set->op == nullptr) {
    finishLocked(set, kFailed);
    return;
  }
  const auto limit = std::max(context_->timeout(), context_->applyTimeout());
  set->deadline = pa_context_rttime_new(c, pa_rtclock_now() + pa_usec_t(limit.count()) * PA_USEC_PER_MSEC,
                                        &PulseAudioHardware::onDeadline, &*set);
}

void PulseAudioHardware::setDevicesChanged(std::function<void()> changed) { main_->changed = std::move(changed); }

// ---- Under the loop's lock

void PulseAudioHardware::connectionReady(pa_context* c) {
  releaseLocked();
  connection_ = c;
  pa_context_set_subscribe_callback(c, &PulseAudioHardware::onEvent, this);
  // Subscribed before the first queries: a change after their answers is always reported.
  if (pa_operation* op = pa_context_subscribe(
          c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr, nullptr))
    pa_operation_unref(op);
  askSourcesLocked();
  askServerLocked();
}

void PulseAudioHardware::connectionLost() {
  const bool hadTable = sources_.known;
  releaseLocked();
  if (renewing_) return;  // the new connection's answers report the table and settle the changes
  while (!pending_.empty()) finishLocked(pending_.begin(), kFailed);
  if (hadTable) tableChangedLocked();
  retryLaterLocked();
  context_->signal();
}

void PulseAudioHardware::checkLaterLocked() {
  if (check_ != nullptr || context_->mainloop() == nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_->mainloop());
  check_ = api->time_new(api, DueTime(kRenewAfter).get(), &PulseAudioHardware::onCheck, this);
}

void PulseAudioHardware::retryLaterLocked() {
  if (retry_ != nullptr || context_->mainloop() == nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_->mainloop());
  retry_ = api->time_new(api, retryTime().get(), &PulseAudioHardware::onRetry, this);
}

// Forgets the connection and everything asked of it; pending changes, and their deadlines, stay for the
// caller to finish.
void PulseAudioHardware::releaseLocked() {
  for (Answer* answer : {&sources_, &server_}) {
    if (answer->op != nullptr) {
      pa_operation_cancel(answer->op);
      pa_operation_unref(answer->op);
      ++answer->finished;  // it never will be answered
    }
    answer->op = nullptr;
    answer->again = false;
    answer->known = false;
  }
  changeToReport_ = false;
  for (PendingSet& set : pending_) {
    if (set.op != nullptr) {
      pa_operation_cancel(set.op);
      pa_operation_unref(set.op);
      set.op = nullptr;
    }
  }
  if (connection_ != nullptr) pa_context_set_subscribe_callback(connection_, nullptr, nullptr);
  connection_ = nullptr;
  sourceList_.clear();
  incoming_.clear();
  defaultSource_.clear();
}

void PulseAudioHardware::askSourcesLocked() {
  if (connection_ == nullptr) return;
  if (sources_.op != nullptr) {
    sources_.again = true;
    return;
  }
  incoming_.clear();
  sources_.op = pa_context_get_source_info_list(connection_, &PulseAudioHardware::onSource, this);
  if (sources_.op != nullptr) ++sources_.asked;
}

void PulseAudioHardware::askServerLocked() {
  if (connection_ == nullptr) return;
  if (server_.op != nullptr) {
    server_.again = true;
    return;
  }
  server_.op = pa_context_get_server_info(connection_, &PulseAudioHardware::onServer, this);
  if (server_.op != nullptr) ++server_.asked;
}

// A change is reported once no answer is outstanding, so that the table read then is whole.
void PulseAudioHardware::reportSettledLocked() {
  if (!changeToReport_ || sources_.op != nullptr || server_.op != nullptr) return;
  changeToReport_ = false;
  tableChangedLocked();
}

void PulseAudioHardware::tableChangedLocked() {
  // One notification waits on the main queue at most; it reads the table when it runs.
  if (main_->posted.exchange(true)) return;
  mainQueue_.async([weak = std::weak_ptr<MainSide>(main_)] {
    const std::shared_ptr<MainSide> side = weak.lock();
    if (!side) return;
    side->posted = false;
    if (side->changed) {
      const std::function<void()> changed = side->changed;
      changed();
    }
  });
}

// Confirms every accepted change whose source the server now reports as its default, and fails those past
// their deadline once the server has answered the question asked at the deadline.
void PulseAudioHardware::settleLocked() {
  for (auto set = pending_.begin(); set != pending_.end();) {
    const auto next = std::next(set);
    if (set->accepted && server_.known && server_.op == nullptr && defaultSource_ == set->name) {
      finishLocked(set, kOk);
    } else if (set->expired && server_.op == nullptr) {
      finishLocked(set, kFailed);
    }
    set = next;
  }
}

void PulseAudioHardware::finishLocked(std::list<PendingSet>::iterator set, Status status) {
  if (set->op != nullptr) {
    pa_operation_cancel(set->op);
    pa_operation_unref(set->op);
  }
  if (set->deadline != nullptr) pa_threaded_mainloop_get_api(context_->mainloop())->time_free(set->deadline);
  mainQueue_.async([weak = std::weak_ptr<MainSide>(main_), done = std::move(set->done), status] {
    if (weak.lock() && done) done(status);
  });
  pending_.erase(set);
}

void PulseAudioHardware::tableLocked(platform::AudioDeviceTable& table) const {
  table.devices.reserve(sourceList_.size());
  for (const queries::Source& s : sourceList_) {
    platform::AudioDevice d;
    d.id = toDeviceID(s.index);
    if (!s.name.empty()) d.uid = s.name;
    d.name = s.description;
    d.transport = transportOf(s);
    d.inputStreams = s.isMonitor ? 0 : 1;
    if (!defaultSource_.empty() && s.name == defaultSource_) table.defaultInput = d.id;
    table.devices.push_back(std::move(d));
  }
}

// ---- Callbacks on the loop thread (which holds the lock while it runs them)

void PulseAudioHardware::onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
  auto* self = static_cast<PulseAudioHardware*>(data);
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      self->askSourcesLocked();
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      self->askServerLocked();
      break;
    default:
      break;
  }
}

void PulseAudioHardware::onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* self = static_cast<PulseAudioHardware*>(data);
  Answer& answer = self->sources_;
  if (eol == 0) {
    if (info != nullptr) self->incoming_.push_back(queries::toSource(*info));
    return;
  }
  pa_operation_unref(answer.op);
  answer.op = nullptr;
  ++answer.finished;
  bool changed = false;
  if (eol > 0) {
    changed = !answer.known || self->incoming_ != self->sourceList_;
    self->sourceList_.swap(self->incoming_);
    answer.known = true;
  } else {
    changed = answer.known;
    answer.known = false;
    self->sourceList_.clear();
  }
  self->incoming_.clear();
  if (answer.again) {
    answer.again = false;
    self->askSourcesLocked();
  }
  self->changeToReport_ = self->changeToReport_ || changed;
  self->reportSettledLocked();
  self->context_->signal();
}

void PulseAudioHardware::onServer(pa_context*, const pa_server_info* info, void* data) {
  auto* self = static_cast<PulseAudioHardware*>(data);
  Answer& answer = self->server_;
  pa_operation_unref(answer.op);
  answer.op = nullptr;
  ++answer.finished;
  const std::string name = info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
  const bool changed = answer.known != (info != nullptr) || name != self->defaultSource_;
  answer.known = info != nullptr;
  self->defaultSource_ = name;
  if (answer.again) {
    answer.again = false;
    self->askServerLocked();
  }
  self->settleLocked();
  self->changeToReport_ = self->changeToReport_ || changed;
  self->reportSettledLocked();
  self->context_->signal();
}

void PulseAudioHardware::onSetReply(pa_context*, int success, void* data) {
  auto* set = static_cast<PendingSet*>(data);
  PulseAudioHardware* self = set->self;
  pa_operation_unref(set->op);
  set->op = nullptr;
  const auto it =
      std::find_if(self->pending_.begin(), self->pending_.end(), [set](const PendingSet& p) { return &p == set; });
  if (it == self->pending_.end()) return;
  if (!success) {
    self->finishLocked(it, kFailed);
    return;
  }
  set->accepted = true;
  self->checkLaterLocked();
  self->settleLocked();
}

void PulseAudioHardware::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
  auto* self = static_cast<PulseAudioHardware*>(data);
  if (self->connection_ != nullptr) {
    api->time_free(event);
    self->retry_ = nullptr;
    return;
  }
  self->context_->connectSoonLocked();  // connectionReady follows once the server answers
  api->time_restart(event, retryTime().get());
}

void PulseAudioHardware::onCheck(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
  auto* self = static_cast<PulseAudioHardware*>(data);
  api->time_free(event);
  self->check_ = nullptr;
  self->renewIfUnconfirmedLocked();
}

// Makes the connection anew, without waiting for it, when an accepted change is still unconfirmed on this
// one; once per change.
void PulseAudioHardware::renewIfUnconfirmedLocked() {
  bool renew = false;
  for (PendingSet& set : pending_) {
    if (set.accepted && !set.expired && !set.renewed && connection_ != nullptr) {
      set.renewed = true;
      renew = true;
    }
  }
  if (!renew) return;
  renewing_ = true;
  context_->reconnectLocked();  // connectionReady follows once the server answers
  renewing_ = false;
}

void PulseAudioHardware::onDeadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
  auto* set = static_cast<PendingSet*>(data);
  PulseAudioHardware* self = set->self;
  api->time_free(event);
  set->deadline = nullptr;
  const auto it =
      std::find_if(self->pending_.begin(), self->pending_.end(), [set](const PendingSet& p) { return &p == set; });
  if (it == self->pending_.end()) return;
  // The report of a new default can come late, or be folded into another (PipeWire's server reports it
  // once its session manager has acted): ask the server once more before calling the change failed.
  it->expired = true;
  self->askServerLocked();
  if (self->server_.op == nullptr) self->finishLocked(it, kFailed);  // nothing could be asked
}

}  // namespace korvane::pulse
