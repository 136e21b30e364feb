#include "platform/linux/pulse/pulse_audio_output.h"

#include <pulse/channelmap.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/pulse/server_queries.h"

namespace korvane::pulse {

using platform::kFailed;
using platform::kOk;
using platform::OutputBuffer;
using platform::Status;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrameBytes = 4;
constexpr std::uint32_t kPeriodBytes = kRate / 50 * kFrameBytes;  // 20 ms, one playback buffer
constexpr std::uint32_t kMaxBufferBytes = 1u << 20;

// Buffering asked of the server, and when a buffer goes back to its owner.
//
// A buffer is handed back ("played") once its bytes are written and the server holds, together with all
// that is on its way (bytes queued here, buffers being refilled by the owner), no more than the lead of
// 10 ms: the time the owner's thread has to refill and enqueue it before the server runs dry. So the owner
// fills each buffer just before the server needs it, from the freshest audio it has, and the only audio
// ahead of it is the lead. Handing buffers back as soon as they were written kept all three filled ahead of
// the server: 40 to 60 ms of delay on top of the server's own.
//
// The lead, not the target length, sets the delay: the server is kept near the lead, well below its target
// length. The target length asked for is 60 ms with a 5 ms minimum request (both servers grant about
// 35 ms under PA_STREAM_ADJUST_LATENCY); with (tlength - 2 minreq) / 2 as
// its node latency, PipeWire's PulseAudio server runs its graph in 1024-frame (21.3 ms) cycles; shorter
// cycles (asked for 30 ms: 512 frames) let a late wake-up of the server's stream node cost a cycle of
// samples on a loaded machine. The latency measured with either was the same (bench/NOTES.md).
constexpr std::uint32_t kTargetLength = 3 * kPeriodBytes;
constexpr std::uint32_t kLeadBytes = kPeriodBytes / 2;
constexpr std::uint32_t kBytesPerMillisecond = kRate / 1000 * kFrameBytes;
constexpr std::uint32_t kMinimumRequest = kPeriodBytes / 4;
constexpr std::uint32_t kPrebuffer = kPeriodBytes;

// A buffer handed out by allocateBuffer. Shared between the queue and the callbacks posted for it, so its
// storage stays valid until the last of them has run or been dropped.
struct Slot {
  explicit Slot(std::uint32_t capacity) : storage(new std::uint8_t[capacity]()) {
    buffer.audioData = storage.get();
    buffer.capacity = capacity;
  }
  std::unique_ptr<std::uint8_t[]> storage;
  OutputBuffer buffer;
  bool queued = false;  // guarded by the loop's lock
  bool silent() const {
    return std::all_of(storage.get(), storage.get() + buffer.audioDataByteSize, [](auto b) { return b == 0; });
  }
};

// What the main thread's side needs. `alive` turns false at dispose; a callback that runs afterwards does
// nothing. Buffers handed back wait in `returned` until the wake-up runs on the main thread; both lists
// keep their reserved room, so handing a buffer back allocates nothing.
struct Shared {
  explicit Shared(platform::BufferPlayed played) : callback(std::move(played)) {
    returned.reserve(kMaxSlots);
    delivering.reserve(kMaxSlots);
  }
  static constexpr std::size_t kMaxSlots = 16;
  std::atomic<bool> alive{true};
  platform::BufferPlayed callback;
  std::mutex mutex;
  std::vector<std::shared_ptr<Slot>> returned;    // guarded by mutex
  std::vector<std::shared_ptr<Slot>> delivering;  // main thread

  // Main thread: delivers every buffer handed back so far, in order.
  void deliver() {
    {
      std::lock_guard lock(mutex);
      delivering.swap(returned);
    }
    for (const auto& slot : delivering)
      if (alive.load()) callback(slot->buffer);
    delivering.clear();
  }
};

class Queue final : public PulseOutputQueue {
 public:
  Queue(std::shared_ptr<PulseContext> context, platform::MainQueue& mainQueue, platform::BufferPlayed callback)
      : context_(std::move(context)),
        mainQueue_(mainQueue),
        shared_(std::make_shared<Shared>(std::move(callback))),
        wakeup_(mainQueue_.wakeup([shared = shared_] { shared->deliver(); })) {}

  ~Queue() override { dispose(); }

  Status setCurrentDevice(const std::string& uid) override {
    PulseContext::Lock lock(*context_);
    if (disposed_ || stream_ != nullptr) return kFailed;
    std::optional<std::string> sink = queries::sinkFeeding(*context_, uid);
    if (!sink) return kFailed;
    sink_ = std::move(*sink);
    return kOk;
  }

  Status allocateBuffer(std::uint32_t capacity, OutputBuffer*& buffer) override {
    if (capacity == 0 || capacity > kMaxBufferBytes) return kFailed;
    auto slot = std::make_shared<Slot>(capacity);
    PulseContext::Lock lock(*context_);
    if (disposed_ || slots_.size() == Shared::kMaxSlots) return kFailed;
    slots_.push_back(slot);
    buffer = &slot->buffer;
    return kOk;
  }

  Status enqueueBuffer(OutputBuffer& buffer) override {
    PulseContext::Lock lock(*context_);
    if (disposed_ || failed_) return kFailed;
    if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      failLocked();
      return kFailed;
    }
    auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return &s->buffer == &buffer; });
    if (found == slots_.end()) return kFailed;
    Slot& slot = **found;
    if (slot.queued || buffer.audioDataByteSize > buffer.capacity || buffer.audioDataByteSize % kFrameBytes != 0 ||
        buffer.audioData != slot.storage.get()) {
      return kFailed;
    }
    slot.queued = true;
    if (withOwner_ > 0) --withOwner_;
    // The watchdog measures from when bytes began to wait, not from the last request before an idle spell.
    if (pending_.empty()) lastProgress_ = pa_rtclock_now();
    pending_.push_back(Pending{*found, 0, buffer.audioDataByteSize});
    writeLocked();
    handBackDueLocked();
    return kOk;
  }

  Status start() override {
    PulseContext::Lock lock(*context_);
    if (disposed_ || failed_) return kFailed;
    if (stream_ != nullptr) return running_ ? kOk : kFailed;
    pa_context* context = context_->connectedLocked();
    if (context == nullptr) return failStartLocked();

    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Phone microphone");
    stream_ = pa_stream_new_with_proplist(context, "Phone microphone", &sampleFormat, &map, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr) return failStartLocked();
    pa_stream_set_state_callback(stream_, &Queue::onState, this);
    pa_stream_set_write_callback(stream_, &Queue::onWrite, this);

    pa_buffer_attr attributes;
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = kTargetLength;
    attributes.prebuf = kPrebuffer;
    attributes.minreq = kMinimumRequest;
    attributes.fragsize = std::uint32_t(-1);
    // Full volume, set by us so that no restored per-stream volume or mute alters the samples; the stream
    // stays on the sink that feeds the loopback source.
    pa_cvolume volume;
    pa_cvolume_set(&volume, kChannels, PA_VOLUME_NORM);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attributes, flags, &volume,
                                   nullptr) < 0) {
      return failStartLocked();
    }
    context_->waitLocked([this] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failStartLocked();
    running_ = true;
    lastProgress_ = pa_rtclock_now();
    watchdog_ = pa_context_rttime_new(context, lastProgress_ + watchdogPeriod(), &Queue::onWatchdog, this);
    recheck_ = pa_context_rttime_new(context, PA_USEC_INVALID, &Queue::onRecheck, this);
    heldAt_ = lastProgress_;
    noteRequestLocked();
    writeLocked();  // in case the first request came before running_ was set
    // Primed silence that the server did not take at once would only delay what follows it: it is not
    // played, and its buffers wait for the server's demand like played ones.
    while (!pending_.empty() && pending_.back().offset == 0 && pending_.back().slot->silent()) {
      idle_.push_front(std::move(pending_.back().slot));
      pending_.pop_back();
    }
    handBackDueLocked();
    return kOk;
  }

  void dispose() override {
    // Before the lock: a callback that reaches the main thread from now on does nothing.
    shared_->alive.store(false);
    PulseContext::Lock lock(*context_);
    if (disposed_) return;
    disposed_ = true;
    closeStreamLocked();
    pending_.clear();
    idle_.clear();
    slots_.clear();
  }

  std::optional<StreamTiming> timing() override {
    PulseContext::Lock lock(*context_);
    if (stream_ == nullptr || !running_ || failed_) return std::nullopt;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (granted == nullptr) return std::nullopt;
    StreamTiming timing{granted->maxlength, granted->tlength, granted->prebuf, granted->minreq, std::nullopt};
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
      timing.latencyMicroseconds = negative ? -std::int64_t(latency) : std::int64_t(latency);
    }
    return timing;
  }

 private:
  struct Pending {
    std::shared_ptr<Slot> slot;
    std::uint32_t offset;  // bytes already written into the stream
    std::uint32_t size;
  };

  // Loop thread (or a lock holder): the server asks for bytes.
  static void onWrite(pa_stream*, size_t, void* self) {
    auto* queue = static_cast<Queue*>(self);
    queue->lastProgress_ = pa_rtclock_now();
    queue->noteRequestLocked();
    queue->writeLocked();
    queue->handBackDueLocked();
  }

  pa_usec_t watchdogPeriod() const { return pa_usec_t(std::chrono::microseconds(context_->timeout()).count()) / 2; }

  // Loop thread, every half timeout while running: a server that stopped asking for bytes while buffers
  // wait (it stopped answering) fails the stream, as a server that went away does.
  static void onWatchdog(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* queue = static_cast<Queue*>(self);
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t limit = pa_usec_t(std::chrono::microseconds(queue->context_->timeout()).count());
    const bool waiting = !queue->pending_.empty() || !queue->idle_.empty();
    if (!queue->failed_ && waiting && now - queue->lastProgress_ > limit) queue->failLocked();
    if (queue->failed_) {
      api->time_free(event);
      queue->watchdog_ = nullptr;
      return;
    }
    pa_context_rttime_restart(pa_stream_get_context(queue->stream_), event, now + queue->watchdogPeriod());
  }

  // Loop thread (or a lock holder, during a disconnect of the context).
  static void onState(pa_stream* stream, void* self) {
    auto* queue = static_cast<Queue*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && queue->running_) queue->failLocked();
    queue->context_->signal();
  }

  // Writes queued bytes, as many as the server asks for, and posts the callback of every buffer written
  // in full.
  void writeLocked() {
    if (!running_ || failed_ || stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    size_t writable = pa_stream_writable_size(stream_);
    if (writable == size_t(-1)) {
      failLocked();
      return;
    }
    writable -= writable % kFrameBytes;
    while (!pending_.empty()) {
      Pending& head = pending_.front();
      if (head.offset < head.size) {
        if (writable == 0) return;
        size_t length = std::min<size_t>(writable, head.size - head.offset);
        void* data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &length) < 0 || data == nullptr) {
          failLocked();
          return;
        }
        length = std::min<size_t>(length, head.size - head.offset);
        length -= length % kFrameBytes;
        if (length == 0) {
          pa_stream_cancel_write(stream_);
          return;
        }
        std::memcpy(data, head.slot->storage.get() + head.offset, length);
        if (pa_stream_write(stream_, data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
          failLocked();
          return;
        }
        head.offset += std::uint32_t(length);
        lastProgress_ = pa_rtclock_now();
        heldBytes_ = heldLocked(lastProgress_) + length;
        heldAt_ = lastProgress_;
        writable -= length;
      }
      if (head.offset == head.size) {
        idle_.push_back(std::move(head.slot));
        pending_.pop_front();
      }
    }
  }

  // Hands written buffers back while what the server holds, with all that is on its way, is at most the
  // lead: the time the owner has to refill a buffer before the server runs dry. What the server holds is
  // estimated from its last request and what was written since, less what it has played at 48 kHz since
  // then: PipeWire's server sends no further request while one is left unanswered, so the requests alone
  // cannot tell when to hand back. A timer on the loop looks again when the estimate reaches the lead.
  void handBackDueLocked() {
    if (!running_ || failed_ || stream_ == nullptr || idle_.empty()) return;
    const pa_usec_t now = pa_rtclock_now();
    const size_t held = heldLocked(now);
    size_t coming = size_t(withOwner_) * kPeriodBytes;
    for (const Pending& p : pending_) coming += p.size - p.offset;
    while (!idle_.empty() && held + coming <= kLeadBytes) {
      coming += kPeriodBytes;
      ++withOwner_;
      handBackLocked(std::move(idle_.front()));
      idle_.pop_front();
    }
    if (idle_.empty() || recheck_ == nullptr) return;
    const pa_usec_t wait = pa_usec_t(held + coming - kLeadBytes) * 1000 / kBytesPerMillisecond;
    pa_context_rttime_restart(pa_stream_get_context(stream_), recheck_, now + std::max<pa_usec_t>(wait, 500));
  }

  // The bytes the server holds now, by the estimate described above.
  size_t heldLocked(pa_usec_t now) const {
    const pa_usec_t played = (now - heldAt_) * kBytesPerMillisecond / 1000 / kFrameBytes * kFrameBytes;
    return heldBytes_ > played ? heldBytes_ - size_t(played) : 0;
  }

  // What the server told of its room: the estimate starts again from there.
  void noteRequestLocked() {
    const size_t writable = pa_stream_writable_size(stream_);
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (writable == size_t(-1) || granted == nullptr) return;
    heldBytes_ = granted->tlength > writable ? granted->tlength - writable : 0;
    heldAt_ = pa_rtclock_now();
  }

  static void onRecheck(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Queue*>(self)->handBackDueLocked();
  }

  void handBackLocked(std::shared_ptr<Slot> slot) {
    slot->queued = false;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->returned.push_back(std::move(slot));
    }
    wakeup_->signal();
  }

  // The stream is gone: every queued buffer goes back to the caller, whose next enqueue then fails.
  void failLocked() {
    if (failed_) return;
    failed_ = true;
    while (!pending_.empty()) {
      handBackLocked(std::move(pending_.front().slot));
      pending_.pop_front();
    }
    while (!idle_.empty()) {
      handBackLocked(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  Status failStartLocked() {
    closeStreamLocked();
    failed_ = true;
    return kFailed;
  }

  void closeStreamLocked() {
    if (watchdog_ != nullptr) {
      pa_threaded_mainloop_get_api(context_->mainloop())->time_free(watchdog_);
      watchdog_ = nullptr;
    }
    if (recheck_ != nullptr) {
      pa_threaded_mainloop_get_api(context_->mainloop())->time_free(recheck_);
      recheck_ = nullptr;
    }
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    running_ = false;
  }

  const std::shared_ptr<PulseContext> context_;
  platform::MainQueue& mainQueue_;
  const std::shared_ptr<Shared> shared_;
  const std::unique_ptr<platform::Wakeup> wakeup_;

  // Guarded by the loop's lock.
  std::vector<std::shared_ptr<Slot>> slots_;
  std::deque<Pending> pending_;             // filled, not yet written in full
  std::deque<std::shared_ptr<Slot>> idle_;  // written, waiting for the server's demand
  int withOwner_ = 0;                       // handed back and not yet enqueued again
  std::string sink_;                        // empty: the server's default sink
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool failed_ = false;
  bool disposed_ = false;
  pa_time_event* watchdog_ = nullptr;
  pa_time_event* recheck_ = nullptr;  // looks again when the server should be down to the lead
  size_t heldBytes_ = 0;              // what the server held at heldAt_, by the estimate
  pa_usec_t heldAt_ = 0;
  pa_usec_t lastProgress_ = 0;  // when the server last asked for or took bytes, or bytes began to wait
};

}  // namespace

PulseAudioOutput::PulseAudioOutput(std::shared_ptr<PulseContext> context, platform::MainQueue& mainQueue)
    : context_(std::move(context)), mainQueue_(mainQueue) {}

Status PulseAudioOutput::newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                                   std::unique_ptr<platform::AudioOutputQueue>& queue) {
  const platform::StreamFormat supported{double(kRate), kChannels, 16, kFrameBytes};
  if (!(format == supported) || !callback) return kFailed;
  {
    PulseContext::Lock lock(*context_);
    if (context_->connectedLocked() == nullptr) return kFailed;
  }
  queue = std::make_unique<Queue>(context_, mainQueue_, std::move(callback));
  return kOk;
}

}  // namespace korvane::pulse
