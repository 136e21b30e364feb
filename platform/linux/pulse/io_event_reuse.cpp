#include "platform/linux/pulse/io_event_reuse.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace korvane::pulse {

// What libpulse holds as a pa_io_event: the loop's event and whom to tell of it.
struct IoEventReuse::Event {
  IoEventReuse* owner;
  pa_io_event* inner;  // the loop's
  int fd;
  pa_io_event_cb_t callback;  // null while kept
  void* userdata;
  pa_io_event_destroy_cb_t destroy;
};

namespace {

using Event = IoEventReuse::Event;

// libpulse's pa_io_event is opaque to its users: ours stand in for the loop's.
Event* eventOf(pa_io_event* event) { return reinterpret_cast<Event*>(event); }
pa_io_event* handleOf(Event* event) { return reinterpret_cast<pa_io_event*>(event); }

// Which reuse belongs to which loop interface: io_new is told only the interface. A few loops at a time
// (one per sound-server connection); set before a loop runs.
struct Owner {
  std::atomic<pa_mainloop_api*> api{nullptr};
  std::atomic<IoEventReuse*> reuse{nullptr};
};
std::array<Owner, 16> owners;

IoEventReuse* ownerOf(pa_mainloop_api* api) {
  for (Owner& o : owners) {
    if (o.api.load(std::memory_order_acquire) == api) return o.reuse.load(std::memory_order_acquire);
  }
  return nullptr;
}

}  // namespace

IoEventReuse::IoEventReuse(pa_mainloop_api* loop) : api_(loop), loop_(*loop) {
  for (Owner& o : owners) {
    pa_mainloop_api* expected = nullptr;
    if (o.api.compare_exchange_strong(expected, api_)) {
      o.reuse.store(this, std::memory_order_release);
      api_->io_new = &IoEventReuse::ioNew;
      api_->io_enable = &IoEventReuse::ioEnable;
      api_->io_free = &IoEventReuse::ioFree;
      api_->io_set_destroy = &IoEventReuse::ioSetDestroy;
      return;
    }
  }
  // More loops than places: this one keeps the loop's own entries.
}

// The loop, and with it every event registered with it, was freed.
IoEventReuse::~IoEventReuse() {
  for (Owner& o : owners) {
    if (o.reuse.load(std::memory_order_acquire) == this) {
      o.reuse.store(nullptr, std::memory_order_release);
      o.api.store(nullptr, std::memory_order_release);
    }
  }
}

pa_io_event* IoEventReuse::ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                                 void* userdata) {
  IoEventReuse* self = ownerOf(api);
  const auto kept = std::find_if(self->events_.begin(), self->events_.end(), [fd](const std::unique_ptr<Event>& e) {
    return e->callback == nullptr && e->fd == fd;
  });
  if (kept != self->events_.end()) {
    Event* event = kept->get();
    event->callback = callback;
    event->userdata = userdata;
    if (self->dispatching_ == 0) {
      // Asked from outside the loop's io callbacks, maybe from another thread while the loop sleeps in a
      // poll begun before the descriptor was closed and its number given to a new one: that poll would
      // wait on the old one. A change of what the event listens for wakes the loop to poll anew.
      self->loop_.io_enable(event->inner, events == PA_IO_EVENT_NULL ? PA_IO_EVENT_INPUT : PA_IO_EVENT_NULL);
    }
    self->loop_.io_enable(event->inner, events);  // costs nothing when it listens for that already
    return handleOf(event);
  }
  auto event = std::make_unique<Event>(Event{self, nullptr, fd, callback, userdata, nullptr});
  event->inner = self->loop_.io_new(api, fd, events, &IoEventReuse::onIo, event.get());
  if (event->inner == nullptr) return nullptr;
  self->events_.push_back(std::move(event));
  return handleOf(self->events_.back().get());
}

void IoEventReuse::ioEnable(pa_io_event* handle, pa_io_event_flags_t events) {
  Event* event = eventOf(handle);
  event->owner->loop_.io_enable(event->inner, events);
}

// Kept for the next ioNew on its descriptor, listening on as it did.
void IoEventReuse::ioFree(pa_io_event* handle) {
  Event* event = eventOf(handle);
  IoEventReuse* self = event->owner;
  const pa_io_event_destroy_cb_t destroy = event->destroy;
  void* userdata = event->userdata;
  event->callback = nullptr;
  event->userdata = nullptr;
  event->destroy = nullptr;
  if (destroy != nullptr) destroy(self->api_, handle, userdata);
  // One kept event per descriptor is enough.
  const bool another =
      std::any_of(self->events_.begin(), self->events_.end(), [event](const std::unique_ptr<Event>& e) {
        return e.get() != event && e->callback == nullptr && e->fd == event->fd;
      });
  if (another) self->release(event);
}

void IoEventReuse::ioSetDestroy(pa_io_event* handle, pa_io_event_destroy_cb_t destroy) {
  eventOf(handle)->destroy = destroy;
}

void IoEventReuse::onIo(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t events, void* userdata) {
  auto* event = static_cast<Event*>(userdata);
  if (event->callback != nullptr) {
    IoEventReuse* self = event->owner;
    ++self->dispatching_;
    event->callback(api, handleOf(event), fd, events, event->userdata);  // may release the event
    --self->dispatching_;
    return;
  }
  // Kept, and not taken back: silenced while its descriptor is usable, freed once it is not (for a
  // closed descriptor the loop reports no flag at all).
  IoEventReuse* self = event->owner;
  if ((events & (PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR)) != 0 ||
      (events & (PA_IO_EVENT_INPUT | PA_IO_EVENT_OUTPUT)) == 0) {
    self->release(event);
  } else {
    self->loop_.io_enable(event->inner, PA_IO_EVENT_NULL);
  }
}

void IoEventReuse::release(Event* event) {
  loop_.io_free(event->inner);
  std::erase_if(events_, [event](const std::unique_ptr<Event>& e) { return e.get() == event; });
}

}  // namespace korvane::pulse
