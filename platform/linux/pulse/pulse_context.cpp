#include "platform/linux/pulse/pulse_context.h"

#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>

namespace korvane::pulse {

namespace {

void signalLoop(pa_threaded_mainloop* mainloop) { pa_threaded_mainloop_signal(mainloop, 0); }

}  // namespace

// Tasks and watches on the loop's thread, through its main loop API. Without a loop (it could not be made)
// nothing runs and every watch is idle.
class PulseContext::LoopStrand final : public platform::FdStrand {
 public:
  explicit LoopStrand(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {}

  void async(std::function<void()> task) override {
    if (mainloop_ == nullptr) return;
    Held held(mainloop_);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(mainloop_),
        [](pa_mainloop_api*, void* data) {
          std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
          (*task)();
        },
        new std::function<void()>(std::move(task)));
  }

  std::unique_ptr<Watch> watchReadable(int fd, std::function<void(Watch&)> readable) override {
    return std::make_unique<IoWatch>(mainloop_, fd, std::move(readable));
  }

  bool onStrand() const override { return mainloop_ != nullptr && pa_threaded_mainloop_in_thread(mainloop_); }

 private:
  // The loop's lock, but on its own thread, which holds it while it runs callbacks.
  struct Held {
    explicit Held(pa_threaded_mainloop* m) : mainloop(m && !pa_threaded_mainloop_in_thread(m) ? m : nullptr) {
      if (mainloop) pa_threaded_mainloop_lock(mainloop);
    }
    ~Held() {
      if (mainloop) pa_threaded_mainloop_unlock(mainloop);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    pa_threaded_mainloop* mainloop;
  };

  class IoWatch final : public Watch {
   public:
    IoWatch(pa_threaded_mainloop* mainloop, int fd, std::function<void(Watch&)> readable)
        : mainloop_(mainloop), readable_(std::move(readable)) {
      if (mainloop_ == nullptr) return;
      Held held(mainloop_);
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
      event_ = api->io_new(
          api, fd, PA_IO_EVENT_INPUT,
          [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
            auto* watch = static_cast<IoWatch*>(self);
            watch->readable_(*watch);
          },
          this);
    }
    ~IoWatch() override {
      if (event_ == nullptr) return;
      Held held(mainloop_);
      pa_threaded_mainloop_get_api(mainloop_)->io_free(event_);
    }
    // The event goes: a descriptor that has ended would be reported however few events it is asked for.
    void pause() override {
      if (event_ != nullptr) pa_threaded_mainloop_get_api(mainloop_)->io_free(event_);
      event_ = nullptr;
    }

   private:
    pa_threaded_mainloop* mainloop_;
    std::function<void(Watch&)> readable_;
    pa_io_event* event_ = nullptr;
  };

  pa_threaded_mainloop* mainloop_;
};

PulseContext::PulseContext() : PulseContext(Options{}) {}

PulseContext::PulseContext(Options options) : options_(std::move(options)) {
  mainloop_ = pa_threaded_mainloop_new();
  strand_ = std::make_unique<LoopStrand>(nullptr);
  if (mainloop_ == nullptr) return;
  pa_threaded_mainloop_set_name(mainloop_, options_.threadName.c_str());
  // No heap allocation per message from the server (io_event_reuse.h).
  ioEvents_ = std::make_unique<IoEventReuse>(pa_threaded_mainloop_get_api(mainloop_));
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    ioEvents_.reset();
    return;
  }
  strand_ = std::make_unique<LoopStrand>(mainloop_);
  // Asked through the strand: libpulse 16's pa_threaded_mainloop_once_unlocked aborted here on an
  // assertion of its own (a defer event freed before it was done with it).
  std::promise<pid_t> id;
  std::future<pid_t> told = id.get_future();
  strand_->async([&id] { id.set_value(gettid()); });
  threadId_ = told.get();
}

PulseContext::~PulseContext() {
  if (mainloop_ == nullptr) return;
  {
    Lock lock(*this);
    dropContextLocked();
  }
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
  ioEvents_.reset();
}

platform::FdStrand& PulseContext::strand() { return *strand_; }

PulseContext::Lock::Lock(PulseContext& context)
    : mainloop_(context.mainloop_ && !pa_threaded_mainloop_in_thread(context.mainloop_) ? context.mainloop_ : nullptr) {
  if (mainloop_ != nullptr) pa_threaded_mainloop_lock(mainloop_);
}

PulseContext::Lock::~Lock() {
  if (mainloop_ != nullptr) pa_threaded_mainloop_unlock(mainloop_);
}

void PulseContext::signal() {
  if (mainloop_ != nullptr) signalLoop(mainloop_);
}

bool PulseContext::startLocked() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options_.applicationName.c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
  // Audio goes inside the connection's messages, not through shared memory. PulseAudio's server hands each
  // block written through shared memory back once it has played it, a message of its own that wakes the
  // loop thread once more per block: a third of that thread's wake-ups while a stream plays, and nearly a
  // third of the process's CPU (bench/NOTES.md). Copying a 3840-byte block into the socket costs far
  // less. PipeWire's server offers no shared memory to clients, so nothing changes there.
  pa_proplist_sets(properties, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), options_.applicationName.c_str(),
                                          properties);
  pa_proplist_free(properties);
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseContext::onState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContextLocked();
    return false;
  }
  return true;
}

pa_context* PulseContext::connectedLocked() {
  if (mainloop_ == nullptr) return nullptr;
  if (context_ != nullptr) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return context_;
    if (!PA_CONTEXT_IS_GOOD(state)) dropContextLocked();
  }
  if (context_ == nullptr) {
    if (std::chrono::steady_clock::now() < quietUntil_) return nullptr;
    if (!startLocked()) return nullptr;
  }
  // The connection may also be dropped by another lock holder while this thread waits.
  const bool settled = waitLocked([this] {
    if (context_ == nullptr) return true;
    const pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (context_ == nullptr) return nullptr;
  if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  if (settled) {
    dropContextLocked();  // refused: no server there
  } else {
    serverStoppedAnsweringLocked();
  }
  return nullptr;
}

void PulseContext::connectSoonLocked() {
  if (mainloop_ == nullptr) return;
  if (context_ != nullptr) {
    // Ready, or on its way: a server that was stopped completes the handshake once it runs again.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
    dropContextLocked();
  }
  if (std::chrono::steady_clock::now() < quietUntil_) return;
  startLocked();
}

std::uint64_t PulseContext::whenConnectedLocked(std::function<void(pa_context*)> ready) {
  connectSoonLocked();
  if (pa_context* c = readyLocked()) {
    ready(c);
    return 0;
  }
  if (context_ == nullptr) {
    ready(nullptr);
    return 0;
  }
  waiters_.emplace_back(++lastWaiter_, std::move(ready));
  return lastWaiter_;
}

void PulseContext::forgetLocked(std::uint64_t handle) {
  const auto same = [handle](const auto& waiter) { return waiter.first == handle; };
  std::erase_if(waiters_, same);
  std::erase_if(telling_, same);
}

void PulseContext::tellWaitersLocked(pa_context* ready) {
  // Those waiting now: one told may wait again (for the next attempt) or withdraw another.
  telling_.insert(telling_.end(), std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
  waiters_.clear();
  while (!telling_.empty()) {
    auto tell = std::move(telling_.front().second);
    telling_.erase(telling_.begin());
    tell(ready);
  }
}

void PulseContext::reconnectLocked() {
  if (mainloop_ == nullptr) return;
  dropContextLocked();
  startLocked();
}

bool PulseContext::waitLocked(const std::function<bool()>& done) { return waitLocked(done, options_.timeout); }

bool PulseContext::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  if (mainloop_ == nullptr || context_ == nullptr) return false;
  struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool expired = false;
  } deadline{mainloop_};
  const pa_usec_t at =
      pa_rtclock_now() + pa_usec_t(std::chrono::microseconds(std::min(limit, options_.timeout)).count());
  pa_time_event* event = pa_context_rttime_new(
      context_, at,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* d = static_cast<Deadline*>(data);
        d->expired = true;
        signalLoop(d->mainloop);
      },
      &deadline);
  if (event == nullptr) return false;
  // Another lock holder may drop the connection while this thread waits; the reference keeps the
  // context, and so the event, valid until the event is freed.
  pa_context* owner = pa_context_ref(context_);
  while (!done() && !deadline.expired) pa_threaded_mainloop_wait(mainloop_);
  pa_threaded_mainloop_get_api(mainloop_)->time_free(event);
  pa_context_unref(owner);
  return done();
}

bool PulseContext::awaitLocked(pa_operation* op, const bool& done) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, mainloop_);
  const bool finished = waitLocked([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!finished) {
    pa_operation_cancel(op);
    pa_operation_unref(op);
    serverStoppedAnsweringLocked();
    return false;
  }
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return done;
}

pa_context* PulseContext::readyLocked() const {
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
}

void PulseContext::setListenerLocked(Listener* listener) {
  listener_ = listener;
  announced_ = false;
  if (listener_ != nullptr && readyLocked() != nullptr) {
    announced_ = true;
    listener_->connectionReady(context_);
  }
}

void PulseContext::onState(pa_context* context, void* data) {
  auto* self = static_cast<PulseContext*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (context == self->context_ && self->listener_ != nullptr) {
    if (state == PA_CONTEXT_READY && !self->announced_) {
      self->announced_ = true;
      self->listener_->connectionReady(context);
    } else if (!PA_CONTEXT_IS_GOOD(state) && self->announced_) {
      self->announced_ = false;
      self->listener_->connectionLost();
    }
  }
  if (context == self->context_ && (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)))
    self->tellWaitersLocked(state == PA_CONTEXT_READY ? context : nullptr);
  signalLoop(self->mainloop_);
}

void PulseContext::dropContextLocked() {
  if (context_ == nullptr) return;
  if (announced_) {
    announced_ = false;
    if (listener_ != nullptr) listener_->connectionLost();
  }
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  tellWaitersLocked(nullptr);
}

void PulseContext::serverStoppedAnsweringLocked() {
  dropContextLocked();
  quietUntil_ = std::chrono::steady_clock::now() + 2 * options_.timeout;
}

}  // namespace korvane::pulse
