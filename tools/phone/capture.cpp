/*
 * Records 16 kHz mono audio through libpulse's threaded main loop and hands it to the caller as
 * link frames. On the loop thread, Readable copies sound into the FrameQueue under the mutex and
 * bumps an eventfd; the caller polls that descriptor and takes frames with Pop. State changes wake
 * the waits in Start, and a failed or ended connection or stream is recorded by Fail, which
 * signals the same descriptor. Start builds the loop, context and stream in that order, and the
 * destructor takes down whatever part of them exists.
 */
#include "tools/phone/capture.h"

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvane::phone {

// Fills the partial frame first and emits a frame, tag then payload, whenever it is complete. With
// a 640-byte payload and 600 bytes waiting, a push of 100 takes 40 to finish a frame and keeps 60
// for the next call. At capacity the oldest frame makes room and is counted as dropped.
void FrameQueue::Push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), link::kFramePayload - partial_.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    bytes = bytes.subspan(take);
    if (partial_.size() < link::kFramePayload) return;
    Frame frame;
    std::copy(link::kFrameTag.begin(), link::kFrameTag.end(), frame.begin());
    std::copy(partial_.begin(), partial_.end(), frame.begin() + link::kFrameTag.size());
    partial_.clear();
    if (frames_.size() == capacity_) {
      frames_.pop_front();
      ++dropped_;
    }
    frames_.push_back(frame);
  }
}

std::optional<Frame> FrameQueue::Pop() {
  if (frames_.empty()) return std::nullopt;
  Frame frame = frames_.front();
  frames_.pop_front();
  return frame;
}

struct PulseCapture::Loop {
  PulseCapture* owner = nullptr;
  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool started = false;  // the loop thread runs

  // Loop thread, with the loop's lock held.
  static void ContextState(pa_context* c, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      loop->owner->Fail(std::string("the sound server connection ended: ") + pa_strerror(pa_context_errno(c)));
    }
    pa_threaded_mainloop_signal(loop->mainloop, 0);
  }
  static void StreamState(pa_stream* s, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      loop->owner->Fail(std::string("the recording stopped: ") +
                        pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(loop->mainloop, 0);
  }
  // A single callback may cover several fragments, so it reads until nothing is left. A null
  // pointer with a non-zero size marks a hole, which must be dropped like data or the read
  // position would not advance. The mutex is released before Signal, so a woken caller does not
  // have to wait for it.
  static void Readable(pa_stream* s, std::size_t, void* data) {
    auto* loop = static_cast<Loop*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &n) == 0 && n > 0) {
      {
        std::lock_guard lock(loop->owner->mutex_);
        if (bytes != nullptr) {
          loop->owner->queue_.Push(std::span(static_cast<const std::uint8_t*>(bytes), n));
        } else {
          // A hole in the recording: silence keeps the timing.
          const std::vector<std::uint8_t> silence(n, 0);
          loop->owner->queue_.Push(silence);
        }
      }
      pa_stream_drop(s);
      loop->owner->Signal();
    }
  }
};

PulseCapture::PulseCapture() : loop_(std::make_unique<Loop>()), event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  loop_->owner = this;
}

// Adds one to the eventfd's counter, which makes it readable. The write's result is ignored: the
// descriptor is non-blocking, and a write refused because the counter is full leaves it readable
// anyway.
void PulseCapture::Signal() {
  const std::uint64_t one = 1;
  (void)!write(event_.get(), &one, sizeof one);
}

// Keeps the first reason, so that follow-on failures, such as the stream ending after its
// connection, do not hide the cause. Signal comes after the reason is stored, so a caller that
// wakes up finds it.
void PulseCapture::Fail(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (failure_.empty()) failure_ = why;
  }
  Signal();
}

// On failure returns null with `error` set; dropping `capture` then runs the destructor, which
// handles a half-built loop. Error paths taken while the loop's lock is held must unlock it before
// returning, because the destructor stops the loop thread and that needs the lock free.
std::unique_ptr<PulseCapture> PulseCapture::Start(const std::string& source, std::string& error) {
  std::unique_ptr<PulseCapture> capture(new PulseCapture());
  Loop& loop = *capture->loop_;
  if (capture->event_.get() < 0) {
    error = "cannot create an event descriptor";
    return nullptr;
  }
  loop.mainloop = pa_threaded_mainloop_new();
  if (loop.mainloop == nullptr) {
    error = "cannot create the sound server's loop";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(loop.mainloop, "korvane-phone-capture");
  loop.context = pa_context_new(pa_threaded_mainloop_get_api(loop.mainloop), "korvane-phone");
  if (loop.context == nullptr) {
    error = "cannot create a sound server context";
    return nullptr;
  }
  pa_context_set_state_callback(loop.context, &Loop::ContextState, &loop);
  if (pa_context_connect(loop.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(loop.context));
    return nullptr;
  }
  // Taken before the thread starts, so the loop cannot change the context's state between a check
  // and the wait that follows. pa_threaded_mainloop_wait releases the lock while it sleeps and
  // holds it again on return.
  pa_threaded_mainloop_lock(loop.mainloop);
  if (pa_threaded_mainloop_start(loop.mainloop) < 0) {
    pa_threaded_mainloop_unlock(loop.mainloop);
    error = "cannot start the sound server's loop";
    return nullptr;
  }
  loop.started = true;
  // Every wait below ends: the state callbacks signal each change, and failure is a final state.
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(loop.context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      error = std::string("cannot reach the sound server: ") + pa_strerror(pa_context_errno(loop.context));
      pa_threaded_mainloop_unlock(loop.mainloop);
      return nullptr;
    }
    pa_threaded_mainloop_wait(loop.mainloop);
  }
  const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
  loop.stream = pa_stream_new(loop.context, "Microphone for Korvane", &format, nullptr);
  if (loop.stream == nullptr) {
    error = std::string("cannot create a recording stream: ") + pa_strerror(pa_context_errno(loop.context));
    pa_threaded_mainloop_unlock(loop.mainloop);
    return nullptr;
  }
  pa_stream_set_state_callback(loop.stream, &Loop::StreamState, &loop);
  pa_stream_set_read_callback(loop.stream, &Loop::Readable, &loop);
  // One frame per fragment: the server hands over each 20 ms as soon as it has it.
  pa_buffer_attr attr;
  // All bits set is (uint32_t)-1, by which libpulse leaves a buffer attribute to the server. Only
  // the fragment size is then chosen: 20 ms at 16000 samples a second and 2 bytes a sample is 640
  // bytes.
  std::memset(&attr, 0xFF, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(link::kFramePayload);
  // A named input is recorded or nothing: should it go away, the stream fails rather than being moved
  // to some other microphone. The default input follows the server's default.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_record(loop.stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
    error = std::string("cannot record: ") + pa_strerror(pa_context_errno(loop.context));
    pa_threaded_mainloop_unlock(loop.mainloop);
    return nullptr;
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(loop.stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      error = std::string("cannot record from ") + (source.empty() ? "the default input" : "\"" + source + "\"") +
              ": " + pa_strerror(pa_context_errno(loop.context));
      pa_threaded_mainloop_unlock(loop.mainloop);
      return nullptr;
    }
    pa_threaded_mainloop_wait(loop.mainloop);
  }
  const char* name = pa_stream_get_device_name(loop.stream);
  capture->source_name_ = name != nullptr ? name : source;
  pa_threaded_mainloop_unlock(loop.mainloop);
  return capture;
}

PulseCapture::~PulseCapture() {
  Loop& loop = *loop_;
  if (loop.mainloop == nullptr) return;
  // The lock is needed just when the loop thread runs. Callbacks are removed before disconnecting,
  // since the disconnect itself changes the state and would otherwise call Fail on an object being
  // destroyed. The stream goes before the context it belongs to.
  if (loop.started) pa_threaded_mainloop_lock(loop.mainloop);
  if (loop.stream != nullptr) {
    pa_stream_set_state_callback(loop.stream, nullptr, nullptr);
    pa_stream_set_read_callback(loop.stream, nullptr, nullptr);
    pa_stream_disconnect(loop.stream);
    pa_stream_unref(loop.stream);
  }
  if (loop.context != nullptr) {
    pa_context_set_state_callback(loop.context, nullptr, nullptr);
    pa_context_disconnect(loop.context);
    pa_context_unref(loop.context);
  }
  if (loop.started) {
    // The loop thread needs the lock to finish, so stopping it while holding the lock would
    // deadlock. The loop is freed last, once its thread has ended.
    pa_threaded_mainloop_unlock(loop.mainloop);
    pa_threaded_mainloop_stop(loop.mainloop);
  }
  pa_threaded_mainloop_free(loop.mainloop);
}

// The read resets the whole counter, however many signals it holds, while at most one frame is
// returned. A caller must therefore keep popping until it gets nothing before it polls again, or
// frames could wait unnoticed until the next signal.
std::optional<Frame> PulseCapture::Pop() {
  std::uint64_t count = 0;
  (void)!read(event_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return queue_.Pop();
}

void PulseCapture::Discard() {
  std::lock_guard lock(mutex_);
  queue_.Clear();
}

std::size_t PulseCapture::dropped() const {
  std::lock_guard lock(mutex_);
  return queue_.dropped();
}

std::string PulseCapture::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace korvane::phone
