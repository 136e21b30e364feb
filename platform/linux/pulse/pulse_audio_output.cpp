#include "platform/linux/pulse/pulse_audio_output.h"

#include <pulse/channelmap.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <pulse/volume.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/pulse/held_estimate.h"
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
// Audio is written into the stream the moment it is enqueued, and its buffer goes back to the owner once
// written and within kHandBackAt (below): the server's own buffer is where the audio waits, and how much it
// holds ahead of each new block is the delay, which the owner's playout controller steers
// (audio/jitter_queue.h). Standby buffers
// (silence the owner had nothing better for) are held back: they are written only in pieces of kPiece,
// when what the server holds is down to kGuard, so that the server never runs dry while the phone's next
// frame is late, and a standby buffer is given back unplayed when audio comes to take its place. Audio
// after such silence begins with the server holding a lead, topped up with silence, so that the next
// frame has a margin: the owner's target (setLead), or kGapLead without one. A stream's first audio is
// such audio too, and its start settles first, so that the lead alone suffices and the owner's
// controller finds nothing to drain at matching clocks: from ready, the queue keeps kSettleLead of
// silence in the server until the server's first request, lets that play down to kGuard, and only then
// reports the start's success (audio enqueued before waits until then). Until its first request the
// server has told nothing of what it holds, and it moves by then: a sink may take on the stream's latency
// and read that much further ahead at once, a server may begin consuming the stream well after ready
// (bench/NOTES.md). The first request comes once the server has taken kMinimumRequest, and from it on
// the estimate below is what the server holds. 20 ms: the latency the stream asks of its sink (below),
// the most the sink reads ahead at once, so that the server does not run dry while it settles.
//
// What the server holds is estimated from its last request plus what was written since, less 48 kHz of
// playing since then (held_estimate.h; once the start has settled, a request that tells of more waits for
// the next to confirm it); PipeWire's server sends no further request while one is unanswered, so requests
// alone cannot tell when the guard is due, and a time event on the loop looks again when the estimate
// reaches the guard.
//
// The target length asked for is 200 ms with an 80 ms minimum request: one request per four buffers played,
// where each request wakes the loop thread, where the stream runs (with the frame's own wake-up, about 1.3
// sleeps a frame, against 1.5 with 40 ms requests and 2 with 20 ms: bench/NOTES.md), and room for a whole buffer at
// each frame's arrival beyond what the server holds (the rest of a buffer that does not fit waits for the server's next
// request, on the loop thread). Neither sets the delay (bench/NOTES.md): the estimate and the guard do. Between two
// requests the estimate is off only by what the server's clock drifts from ours in 80 ms (microseconds), besides the
// delay of the last request on its way, which longer intervals do not make larger. The two set the latency the server
// asks of its sink, (target - 2 x minimum request) / 2: 20 ms here, as with 80/20 and 120/40 before; 80 ms with 40 ms
// requests asked for none and gave silence inside the audio. On PipeWire's server that is the stream's node latency, so
// that the graph runs in cycles of at most 512 frames when no other client asks for less (with 80/10 it was 30 ms,
// 1024-frame cycles, longer than the controller's band); a cycle that finds less than its size queued plays silence and
// delays the rest (bench/NOTES.md). Pre-buffering is one frame: the stream plays from the first bytes, and after
// running dry it resumes with the next ones, dropping nothing.
//
// Once the start has settled, the stream asks for 400 ms with 180 ms requests instead: the same 20 ms of sink
// latency, and one request per nine buffers, a tenth fewer sleeps of the loop thread while audio flows
// (bench/NOTES.md). Not from the start: the start waits for the server's first request, which comes once the
// server has played a minimum request. The estimate is not re-based on a request while the server has not
// confirmed the change (it may count room against a target the queue does not know yet), nor on the first
// after: that one the change itself brings, between two of the sink's reads, where what the server holds is
// not what it holds when the sink's own requests come (it put the estimate 10 ms high: bench/NOTES.md).
constexpr std::uint32_t kTargetLength = 10 * kPeriodBytes;
constexpr std::uint32_t kBytesPerMillisecond = kRate / 1000 * kFrameBytes;
constexpr std::uint32_t kMinimumRequest = 4 * kPeriodBytes;
constexpr std::uint32_t kSteadyTargetLength = 20 * kPeriodBytes;
constexpr std::uint32_t kSteadyMinimumRequest = 9 * kPeriodBytes;
constexpr std::uint32_t kPrebuffer = kFrameBytes;
constexpr std::uint32_t kGuard = 2 * kBytesPerMillisecond;
constexpr std::uint32_t kPiece = 2 * kBytesPerMillisecond;
constexpr std::uint32_t kSettleLead = 20 * kBytesPerMillisecond;
constexpr std::uint32_t kGapLead = 12 * kBytesPerMillisecond;
// What the queue holds ahead of new audio (what the server holds plus what waits to be written) never
// exceeds 60 ms, three buffers: a written buffer goes back to its owner only while what is held, and the
// buffers already lent out (each may come back with 20 ms of audio), stay within kHandBackAt. So a burst
// of the phone's frames waits in the owner's jitter queue, whose bound and controller apply to it, not in
// the server's 200 ms of room; and an acknowledged block plays out within 60 ms of being enqueued. (A
// buffer the owner lengthened, to raise its delay by a pitch period or to carry two packed blocks, holds
// up to 10 ms more: the blocks behind such a buffer then wait up to 70 ms.)
constexpr std::uint32_t kHandBackAt = 2 * kPeriodBytes;

// The playback stream's buffering: the server's own maximum, pre-buffering of one frame (above).
pa_buffer_attr BufferAttributes(std::uint32_t targetLength, std::uint32_t minimumRequest) {
  pa_buffer_attr attributes;
  attributes.maxlength = std::uint32_t(-1);
  attributes.tlength = targetLength;
  attributes.prebuf = kPrebuffer;
  attributes.minreq = minimumRequest;
  attributes.fragsize = std::uint32_t(-1);
  return attributes;
}

// A buffer handed out by allocateBuffer. Shared between the queue and the callbacks posted for it, so its
// storage stays valid until the last of them has run or been dropped.
struct Slot {
  explicit Slot(std::uint32_t capacity) : storage(new std::uint8_t[capacity]()) {
    buffer.audioData = storage.get();
    buffer.capacity = capacity;
  }
  std::unique_ptr<std::uint8_t[]> storage;
  OutputBuffer buffer;
  bool queued = false;  // guarded by the queue's state mutex
};

// What the callbacks need. `alive` turns false at dispose; a callback that runs afterwards does nothing.
// Buffers handed back wait in `returned` until the delivery runs on the loop thread; both lists keep their
// reserved room, so handing a buffer back allocates nothing.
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
  std::vector<std::shared_ptr<Slot>> delivering;  // loop thread

  // Loop thread: delivers every buffer handed back so far, in order.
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

// Two locks: the loop's lock (PulseContext::Lock) for everything that touches the stream, and the queue's
// own state mutex for what its owner needs on every frame without the stream (queueing and taking back
// standby buffers, the estimate of what the server holds). The loop's lock is taken first when both are
// needed. The owner runs on the loop thread once the queue has started (its callbacks come there), so
// writing a frame's audio takes no lock it does not hold already and wakes no other thread.
class Queue final : public PulseOutputQueue {
 public:
  Queue(std::shared_ptr<PulseContext> context, platform::BufferPlayed callback)
      : context_(std::move(context)), shared_(std::make_shared<Shared>(std::move(callback))) {
    // So that queueing allocates nothing.
    pending_.reserve(Shared::kMaxSlots);
    standby_.reserve(Shared::kMaxSlots);
    written_.reserve(Shared::kMaxSlots);
    // Buffers go back from a deferred event on the loop thread, never inside the call that wrote them: the
    // owner's callback may enqueue again, and it holds its own locks while it does.
    PulseContext::Lock lock(*context_);
    if (context_->mainloop() == nullptr) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_->mainloop());
    delivery_ = api->defer_new(
        api,
        [](pa_mainloop_api* api, pa_defer_event* event, void* data) {
          api->defer_enable(event, 0);
          static_cast<Shared*>(data)->deliver();
        },
        shared_.get());
    if (delivery_ != nullptr) api->defer_enable(delivery_, 0);
  }

  ~Queue() override { dispose(); }

  // The sink is looked up at start, on the loop thread: a source that no sink feeds fails the start.
  Status setCurrentDevice(const std::string& uid) override {
    PulseContext::Lock lock(*context_);
    if (disposed_ || startAsked_) return kFailed;
    device_ = uid;
    return kOk;
  }

  Status allocateBuffer(std::uint32_t capacity, OutputBuffer*& buffer) override {
    if (capacity == 0 || capacity > kMaxBufferBytes) return kFailed;
    auto slot = std::make_shared<Slot>(capacity);
    std::lock_guard state(state_);
    if (disposed_ || slots_.size() == Shared::kMaxSlots) return kFailed;
    slots_.push_back(slot);
    buffer = &slot->buffer;
    return kOk;
  }

  Status enqueueBuffer(OutputBuffer& buffer) override {
    if (buffer.standby) {
      {
        std::lock_guard state(state_);
        std::shared_ptr<Slot>* slot = acceptLocked(buffer);
        if (slot == nullptr) return kFailed;
        standby_.push_back(Standby{*slot, 0});
        returnedLocked();
      }
      // A buffer back from the owner may let a written one go; on the loop thread, which holds the loop's
      // lock already. Elsewhere the guard's next look does it.
      if (context_->strand().onStrand()) releaseLocked();
      return kOk;
    }
    PulseContext::Lock lock(*context_);
    if (stream_ != nullptr && !failed_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) failLocked();
    {
      std::lock_guard state(state_);
      std::shared_ptr<Slot>* slot = acceptLocked(buffer);
      if (slot == nullptr) return kFailed;
      // The watchdog measures from when bytes began to wait, not from the last request before an idle
      // spell.
      if (pending_.empty()) lastProgress_ = pa_rtclock_now();
      pending_.push_back(Pending{*slot, 0, buffer.audioDataByteSize});
      pendingBytes_ += buffer.audioDataByteSize;
      returnedLocked();
    }
    writeAudioLocked();
    // What was written moves the guard's next look later; on the loop thread, where the stream runs, so
    // that it does not wake the thread for nothing. From another thread it would wake it.
    if (context_->strand().onStrand()) guardLocked();
    return kOk;
  }

  OutputBuffer* takeStandby() override {
    std::lock_guard state(state_);
    if (disposed_ || failed_ || standby_.empty() || !mayLendLocked(pa_rtclock_now())) return nullptr;
    ++lent_;
    Slot& slot = *standby_.front().slot;
    slot.queued = false;
    standby_.erase(standby_.begin());
    return &slot.buffer;
  }

  void setLead(std::chrono::nanoseconds lead) override {
    const auto frames =
        std::clamp<std::int64_t>(lead.count() * kRate / 1'000'000'000, 0, kPeriodBytes / kFrameBytes * 3);
    std::lock_guard state(state_);
    leadBytes_ = std::uint32_t(frames) * kFrameBytes;
  }

  std::optional<std::chrono::nanoseconds> ahead() override {
    std::lock_guard state(state_);
    if (!running_ || failed_) return std::nullopt;
    const size_t bytes = heldLocked(pa_rtclock_now()) + pendingBytes_;
    return std::chrono::nanoseconds(std::int64_t(bytes) * 1'000'000 / kBytesPerMillisecond);
  }

  // Nothing here waits for the server: the connection, the sink's lookup and the stream each answer on the
  // loop thread, and the next step follows from there (onConnectedLocked, the lookup's answer, onState).
  // One time limit covers them all.
  void start(platform::StartDone done) override {
    PulseContext::Lock lock(*context_);
    if (disposed_ || failed_ || startAsked_) return postOutcomeLocked(std::move(done), kFailed);
    startAsked_ = true;
    starting_ = std::move(done);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(context_->mainloop());
    timeval at{};
    pa_timeval_add(pa_gettimeofday(&at), pa_usec_t(std::chrono::microseconds(context_->timeout()).count()));
    startLimit_ = api->time_new(api, &at, &Queue::onStartLimit, this);
    connecting_ = context_->whenConnectedLocked([this](pa_context* context) {
      connecting_ = 0;
      onConnectedLocked(context);
    });
  }

  platform::FdStrand* strand() override { return &context_->strand(); }

  void dispose() override {
    // Before the lock: a callback from now on does nothing. Once the lock is held none runs.
    shared_->alive.store(false);
    PulseContext::Lock lock(*context_);
    if (disposed_) return;
    closeStreamLocked();
    if (delivery_ != nullptr) {
      pa_threaded_mainloop_get_api(context_->mainloop())->defer_free(delivery_);
      delivery_ = nullptr;
    }
    std::lock_guard state(state_);
    disposed_ = true;
    written_.clear();
    pending_.clear();
    standby_.clear();
    slots_.clear();
  }

  std::optional<StreamTiming> timing() override {
    PulseContext::Lock lock(*context_);
    if (stream_ == nullptr || !running_ || failed_) return std::nullopt;
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (granted == nullptr) return std::nullopt;
    StreamTiming timing{granted->maxlength, granted->tlength, granted->prebuf, granted->minreq, std::nullopt};
    bool updated = false;
    pa_operation* update = pa_stream_update_timing_info(
        stream_, [](pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; }, &updated);
    pa_usec_t latency = 0;
    int negative = 0;
    if (context_->awaitLocked(update, updated) && pa_stream_get_latency(stream_, &latency, &negative) == 0) {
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
  struct Standby {
    std::shared_ptr<Slot> slot;
    std::uint32_t played;  // bytes of silence the guard wrote in its place
  };

  // State mutex held: the slot of a buffer that may be queued now, marked queued; null when refused.
  std::shared_ptr<Slot>* acceptLocked(OutputBuffer& buffer) {
    if (disposed_ || failed_) return nullptr;
    auto found = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return &s->buffer == &buffer; });
    if (found == slots_.end()) return nullptr;
    Slot& slot = **found;
    if (slot.queued || buffer.audioDataByteSize > buffer.capacity || buffer.audioDataByteSize % kFrameBytes != 0 ||
        buffer.audioData != slot.storage.get()) {
      return nullptr;
    }
    slot.queued = true;
    return &*found;
  }

  // Loop thread (or a lock holder): the server asks for bytes.
  static void onWrite(pa_stream*, size_t, void* self) {
    auto* queue = static_cast<Queue*>(self);
    queue->noteRequestLocked();
    queue->writeAudioLocked();
    queue->guardLocked();
  }

  // Loop's lock held: whether the server has granted room since the last write, which only a request of
  // its own does. None counts before the first write, so the first is the server's first request for
  // what it has played: from then on the estimate rests on what the server holds.
  bool requestedLocked() const {
    const size_t writable = pa_stream_writable_size(stream_);
    return writable != size_t(-1) && writable > writableAfterWrite_;
  }

  pa_usec_t watchdogLimit() const { return pa_usec_t(std::chrono::microseconds(context_->timeout()).count()); }

  // Loop thread, while running: a server that stopped asking for bytes while buffers wait (it stopped
  // answering) fails the stream, as a server that went away does. It looks again when the limit would be
  // passed since the last progress (once a timeout while audio flows, as each frame's write is progress),
  // and every half timeout while nothing waits, so that a wait that begins is looked at in time.
  static void onWatchdog(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* queue = static_cast<Queue*>(self);
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t limit = queue->watchdogLimit();
    bool stalled = false;
    pa_usec_t next = now + limit / 2;
    {
      std::lock_guard state(queue->state_);
      const bool waiting = !queue->pending_.empty() || !queue->standby_.empty() || !queue->written_.empty();
      stalled = !queue->failed_ && waiting && now - queue->lastProgress_ > limit;
      // Just past the limit: the test above is strict.
      if (waiting) next = std::max(queue->lastProgress_ + limit + 1000, now + 1000);
    }
    if (stalled) queue->failLocked();
    if (queue->failed_) {
      api->time_free(event);
      queue->watchdog_ = nullptr;
      return;
    }
    pa_context_rttime_restart(pa_stream_get_context(queue->stream_), event, next);
  }

  // Loop thread (or a lock holder, during a disconnect of the context).
  static void onState(pa_stream* stream, void* self) {
    auto* queue = static_cast<Queue*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (queue->starting_) {
      if (state == PA_STREAM_READY) {
        queue->runLocked();
      } else if (!PA_STREAM_IS_GOOD(state)) {
        queue->failStartLocked(std::move(queue->starting_));
      }
      queue->context_->signal();
      return;
    }
    if (!PA_STREAM_IS_GOOD(state) && queue->running_) queue->failLocked();
    queue->context_->signal();
  }

  // Loop's lock held: the connection for the start, or null when there is none.
  void onConnectedLocked(pa_context* context) {
    if (!starting_) return;
    if (context == nullptr) return failStartLocked(std::move(starting_));
    if (!device_) return connectStreamLocked(context);  // the server's default sink
    lookup_ =
        std::make_unique<queries::SinkLookup>(context, *device_, [this, context](std::optional<std::string> sink) {
          if (!starting_) return;
          if (!sink) return failStartLocked(std::move(starting_));
          sink_ = std::move(*sink);
          connectStreamLocked(context);
        });
    lookup_->begin();
  }

  // Loop's lock held: the playback stream, on its way to ready.
  void connectStreamLocked(pa_context* context) {
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, kChannels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "Phone microphone");
    stream_ = pa_stream_new_with_proplist(context, "Phone microphone", &sampleFormat, &map, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr) return failStartLocked(std::move(starting_));
    pa_stream_set_state_callback(stream_, &Queue::onState, this);
    pa_stream_set_write_callback(stream_, &Queue::onWrite, this);

    pa_buffer_attr attributes = BufferAttributes(kTargetLength, kMinimumRequest);
    // Full volume, set by us so that no restored per-stream volume or mute alters the samples; the stream
    // stays on the sink that feeds the loopback source. No automatic timing updates: the estimate above
    // needs none, and each would be a request to the server and its reply per write.
    pa_cvolume volume;
    pa_cvolume_set(&volume, kChannels, PA_VOLUME_NORM);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED);
    if (pa_stream_connect_playback(stream_, sink_.empty() ? nullptr : sink_.c_str(), &attributes, flags, &volume,
                                   nullptr) < 0) {
      return failStartLocked(std::move(starting_));
    }
    // The stream becomes ready on the loop thread (onState); nobody waits for it.
  }

  // Loop thread: the start did not finish in time. A server that has not answered the connection or the
  // lookup by then has stopped answering, as a synchronous question would find.
  static void onStartLimit(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self) {
    auto* queue = static_cast<Queue*>(self);
    api->time_free(event);
    queue->startLimit_ = nullptr;
    if (!queue->starting_) return;
    const bool silent = queue->stream_ == nullptr;
    queue->failStartLocked(std::move(queue->starting_));
    if (silent) queue->context_->serverStoppedAnsweringLocked();
  }

  // Loop thread: the stream is ready. It plays silence from here on until the server has settled
  // (guardLocked), and the start succeeds then; the start's time limit still applies.
  void runLocked() {
    {
      std::lock_guard state(state_);
      running_ = true;
      lastProgress_ = pa_rtclock_now();
      held_.restart(lastProgress_);
    }
    writableAfterWrite_ = size_t(-1);  // no request counts before the first write
    pa_context* context = pa_stream_get_context(stream_);
    watchdog_ = pa_context_rttime_new(context, lastProgress_ + watchdogLimit() / 2, &Queue::onWatchdog, this);
    guard_ = pa_context_rttime_new(context, PA_USEC_INVALID, &Queue::onGuard, this);
    noteRequestLocked();
    guardLocked();
  }

  // Loop's lock held, while the start settles: keeps the server at kSettleLead of silence until its first
  // request, then lets that drain to the guard, and then ends the start; true while it has not ended.
  bool settleLocked(pa_usec_t now) {
    if (settle_ == Settle::kDone) return false;
    size_t held = 0;
    {
      std::lock_guard state(state_);
      held = heldLocked(now);
    }
    if (settle_ == Settle::kWaiting && requestedLocked()) settle_ = Settle::kDraining;
    if (settle_ == Settle::kWaiting) {
      if (held + kPiece <= kSettleLead && !writeBytesLocked(nullptr, kSettleLead - held)) return false;
      // Looked at again when it is down by a piece.
      pa_context_rttime_restart(pa_stream_get_context(stream_), guard_,
                                now + pa_usec_t(kPiece) * 1000 / kBytesPerMillisecond);
      return true;
    }
    if (held > kGuard) {
      pa_context_rttime_restart(pa_stream_get_context(stream_), guard_,
                                now + std::max<pa_usec_t>(pa_usec_t(held - kGuard) * 1000 / kBytesPerMillisecond, 500));
      return true;
    }
    settle_ = Settle::kDone;
    steadyRequestsLocked();
    freeStartLimitLocked();
    finishStartLocked(std::move(starting_), kOk);
    writeAudioLocked();
    return false;
  }

  // Loop's lock held: the steady stream's buffering (above). Should the server not take it, the start's stays.
  void steadyRequestsLocked() {
    pa_buffer_attr attributes = BufferAttributes(kSteadyTargetLength, kSteadyMinimumRequest);
    // Kept until the server confirms, and cancelled when the stream closes first, so that the callback never
    // outlives the queue.
    bufferChange_ = pa_stream_set_buffer_attr(
        stream_, &attributes,
        [](pa_stream*, int, void* self) {
          auto* queue = static_cast<Queue*>(self);
          queue->skipRequest_ = true;
          pa_operation_unref(std::exchange(queue->bufferChange_, nullptr));
        },
        this);
  }

  // Loop's lock held: `done` hears the outcome on the strand, never inside a call of the queue's nor inside
  // a callback of the stream's; not at all once the queue has been disposed of.
  void finishStartLocked(platform::StartDone done, Status status) {
    starting_ = nullptr;
    postOutcomeLocked(std::move(done), status);
  }

  void postOutcomeLocked(platform::StartDone done, Status status) {
    if (!done) return;
    context_->strand().async([shared = shared_, done = std::move(done), status] {
      if (shared->alive.load()) done(status);
    });
  }

  // Loop thread: the guard is due.
  static void onGuard(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Queue*>(self)->guardLocked();
  }

  bool writingLocked() const {
    return running_ && !failed_ && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  // Whether the owner's audio may be written: once the start has settled.
  bool writingAudioLocked() const { return writingLocked() && settle_ == Settle::kDone; }

  // Writes up to `length` bytes of `from` (zeros when null) as far as the server has room; the bytes
  // written, or none when the stream failed.
  std::optional<size_t> writeBytesLocked(const std::uint8_t* from, size_t length) {
    size_t writable = pa_stream_writable_size(stream_);
    if (writable == size_t(-1)) {
      failLocked();
      return std::nullopt;
    }
    size_t done = 0;
    length = std::min(length, writable);
    length -= length % kFrameBytes;
    while (done < length) {
      size_t chunk = length - done;
      void* data = nullptr;
      if (pa_stream_begin_write(stream_, &data, &chunk) < 0 || data == nullptr) {
        failLocked();
        return std::nullopt;
      }
      chunk = std::min(chunk, length - done);
      chunk -= chunk % kFrameBytes;
      if (chunk == 0) {
        pa_stream_cancel_write(stream_);
        break;
      }
      if (from != nullptr) {
        std::memcpy(data, from + done, chunk);
      } else {
        std::memset(data, 0, chunk);
      }
      if (pa_stream_write(stream_, data, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        failLocked();
        return std::nullopt;
      }
      done += chunk;
    }
    if (done) {
      writableAfterWrite_ = writable - done;
      std::lock_guard state(state_);
      lastProgress_ = pa_rtclock_now();
      held_.wrote(lastProgress_, done);
    }
    return done;
  }

  // Loop's lock held: writes the queued audio, as much as the server has room for, and hands back every
  // buffer written in full.
  void writeAudioLocked() {
    if (!writingAudioLocked()) return;
    for (;;) {
      std::shared_ptr<Slot> slot;
      std::uint32_t offset = 0, size = 0;
      size_t held = 0, lead = 0;
      {
        std::lock_guard state(state_);
        if (pending_.empty()) break;
        slot = pending_.front().slot;
        offset = pending_.front().offset, size = pending_.front().size;
        held = heldLocked(pa_rtclock_now());
        lead = leadBytes_.value_or(kGapLead);
      }
      if (afterSilence_) {
        // Audio after silence: the lead first (the owner's target, when it gave one), so that the next
        // frame has a margin.
        if (held < lead && !writeBytesLocked(nullptr, lead - held)) return;
        afterSilence_ = false;
      }
      // The slot's bytes are the queue's while it is queued: the owner does not touch them.
      const std::optional<size_t> written = writeBytesLocked(slot->storage.get() + offset, size - offset);
      if (!written) return;
      {
        std::lock_guard state(state_);
        pendingBytes_ -= *written;
        pending_.front().offset += std::uint32_t(*written);
        if (pending_.front().offset < size) break;  // the server's room is used up
        pending_.erase(pending_.begin());
        written_.push_back(std::move(slot));
      }
    }
    releaseLocked();
  }

  // State mutex held: whether one more buffer may go to the owner, which may bring it back with a
  // buffer's worth of audio, without what is held ahead exceeding kHandBackAt plus that buffer.
  bool mayLendLocked(pa_usec_t now) const {
    return heldLocked(now) + pendingBytes_ + size_t(lent_) * kPeriodBytes <= kHandBackAt;
  }

  // State mutex held: a buffer lent out came back.
  void returnedLocked() {
    if (lent_ > 0) --lent_;
  }

  // Loop's lock held: hands back the written buffers, oldest first, as far as the limit allows; the rest
  // wait for the guard's time event, which looks again when the server has played enough.
  void releaseLocked() {
    std::shared_ptr<Slot> back[Shared::kMaxSlots];
    std::size_t count = 0;
    {
      std::lock_guard state(state_);
      const pa_usec_t now = pa_rtclock_now();
      while (count < written_.size() && mayLendLocked(now)) {
        written_[count]->queued = false;
        ++lent_;
        back[count] = std::move(written_[count]);
        ++count;
      }
      written_.erase(written_.begin(), written_.begin() + std::ptrdiff_t(count));
    }
    for (std::size_t i = 0; i < count; ++i) handBack(std::move(back[i]));
  }

  // Loop's lock held: when what the server holds is down to the guard and no audio waits, a piece of
  // silence in place of the first standby buffer; then the time event for the next look. The time event
  // is armed on the loop thread only (or at start): writes of audio from elsewhere only make it early,
  // and it looks again then.
  void guardLocked() {
    if (!writingLocked() || guard_ == nullptr) return;
    const pa_usec_t now = pa_rtclock_now();
    if (settleLocked(now) || !writingLocked()) return;
    size_t piece = 0;
    {
      std::lock_guard state(state_);
      if (heldLocked(now) <= kGuard && pending_.empty() && !standby_.empty()) {
        Standby& head = standby_.front();
        piece = std::min<size_t>(kPiece, head.slot->buffer.audioDataByteSize - head.played);
        head.played += std::uint32_t(piece);
        if (head.played == head.slot->buffer.audioDataByteSize) {
          // Played out as silence: it goes back as a written buffer does.
          written_.push_back(std::move(head.slot));
          standby_.erase(standby_.begin());
        }
      }
    }
    if (piece) {
      const std::optional<size_t> written = writeBytesLocked(nullptr, piece);
      if (!written) return;
      if (*written) afterSilence_ = true;
    }
    releaseLocked();
    // The next look: when the server is down to the guard, or sooner when a written buffer may go back
    // once the server has played enough.
    pa_usec_t wait = 0;
    {
      std::lock_guard state(state_);
      const size_t held = heldLocked(now);
      size_t due = held > kGuard ? held - kGuard : 0;
      const size_t others = pendingBytes_ + size_t(lent_) * kPeriodBytes;
      if (!written_.empty() && others <= kHandBackAt && held > kHandBackAt - others)
        due = std::min(due, held - (kHandBackAt - others));
      wait = pa_usec_t(due) * 1000 / kBytesPerMillisecond;
    }
    pa_context_rttime_restart(pa_stream_get_context(stream_), guard_, now + std::max<pa_usec_t>(wait, 500));
  }

  // State mutex held: the bytes the server holds now, by the estimate described above.
  size_t heldLocked(pa_usec_t now) const { return held_.at(now); }

  // Loop's lock held: what the server told of its room; the estimate starts again from there.
  void noteRequestLocked() {
    if (bufferChange_ != nullptr) return;
    if (std::exchange(skipRequest_, false)) return;
    const size_t writable = pa_stream_writable_size(stream_);
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
    if (writable == size_t(-1) || granted == nullptr) return;
    std::lock_guard state(state_);
    lastProgress_ = pa_rtclock_now();
    // Once the start has settled, a report of more than the estimate waits for the next to confirm it.
    held_.told(lastProgress_, granted->tlength > writable ? granted->tlength - writable : 0, settle_ == Settle::kDone);
  }

  // Loop's lock held: the buffer goes back to the owner, on the loop thread, in its next turn.
  void handBack(std::shared_ptr<Slot> slot) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->returned.push_back(std::move(slot));
    }
    if (delivery_ != nullptr) pa_threaded_mainloop_get_api(context_->mainloop())->defer_enable(delivery_, 1);
  }

  // Loop's lock held. The stream is gone: every queued buffer goes back to the caller, whose next enqueue
  // then fails.
  void failLocked() {
    std::vector<std::shared_ptr<Slot>> back;
    {
      std::lock_guard state(state_);
      if (failed_) return;
      failed_ = true;
      back.reserve(written_.size() + pending_.size() + standby_.size());
      for (auto& w : written_) back.push_back(std::move(w));
      for (Pending& p : pending_) back.push_back(std::move(p.slot));
      for (Standby& s : standby_) back.push_back(std::move(s.slot));
      written_.clear();
      pending_.clear();
      standby_.clear();
      pendingBytes_ = 0;
      for (auto& slot : back) slot->queued = false;
    }
    for (auto& slot : back) handBack(std::move(slot));
    // A stream that fails while its start settles fails the start.
    if (starting_) finishStartLocked(std::move(starting_), kFailed);
  }

  void failStartLocked(platform::StartDone done) {
    closeStreamLocked();
    {
      std::lock_guard state(state_);
      failed_ = true;
    }
    finishStartLocked(std::move(done), kFailed);
  }

  void freeStartLimitLocked() {
    if (startLimit_ == nullptr) return;
    pa_threaded_mainloop_get_api(context_->mainloop())->time_free(startLimit_);
    startLimit_ = nullptr;
  }

  void closeStreamLocked() {
    starting_ = nullptr;
    freeStartLimitLocked();
    if (connecting_ != 0) context_->forgetLocked(std::exchange(connecting_, 0));
    lookup_.reset();
    if (watchdog_ != nullptr) {
      pa_threaded_mainloop_get_api(context_->mainloop())->time_free(watchdog_);
      watchdog_ = nullptr;
    }
    if (guard_ != nullptr) {
      pa_threaded_mainloop_get_api(context_->mainloop())->time_free(guard_);
      guard_ = nullptr;
    }
    if (bufferChange_ != nullptr) {
      pa_operation_cancel(bufferChange_);
      pa_operation_unref(std::exchange(bufferChange_, nullptr));
    }
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    std::lock_guard state(state_);
    running_ = false;
  }

  const std::shared_ptr<PulseContext> context_;
  const std::shared_ptr<Shared> shared_;
  pa_defer_event* delivery_ = nullptr;  // hands buffers back; guarded by the loop's lock

  // Guarded by the loop's lock.
  std::optional<std::string> device_;  // the source named by setCurrentDevice; none: the default sink
  std::string sink_;                   // empty: the server's default sink
  bool startAsked_ = false;
  std::uint64_t connecting_ = 0;                 // waiting for the connection (PulseContext's handle)
  std::unique_ptr<queries::SinkLookup> lookup_;  // looking up the sink that feeds device_
  pa_stream* stream_ = nullptr;
  bool afterSilence_ = true;                // what was written last is silence (or nothing yet)
  size_t writableAfterWrite_ = size_t(-1);  // the room left after the last write; none yet: the most
  enum class Settle { kWaiting, kDraining, kDone };
  Settle settle_ = Settle::kWaiting;        // the start's silence: before the server's first request, after it
  pa_operation* bufferChange_ = nullptr;    // the steady buffering asked for, not yet confirmed
  bool skipRequest_ = false;                // the next request may be the change's own (above)
  std::optional<std::uint32_t> leadBytes_;  // guarded by state_; the owner's lead, once it gave one
  pa_time_event* watchdog_ = nullptr;
  pa_time_event* guard_ = nullptr;       // looks again when the server should be down to the guard
  platform::StartDone starting_;         // while the stream is on its way to ready
  pa_time_event* startLimit_ = nullptr;  // fails the start when the server does not answer in time

  // Guarded by the state mutex; the flags are changed with the loop's lock held too, so either lock reads
  // them.
  std::mutex state_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<Pending> pending_;                // audio enqueued, not yet written in full, in order
  std::vector<Standby> standby_;                // standby silence, in order
  std::vector<std::shared_ptr<Slot>> written_;  // audio written in full, not yet handed back, in order
  int lent_ = 0;             // buffers handed back (or taken as standby) that have not been enqueued again
  size_t pendingBytes_ = 0;  // of pending_, not yet written
  bool running_ = false;
  bool failed_ = false;
  bool disposed_ = false;
  HeldEstimate held_;           // what the server holds (above)
  pa_usec_t lastProgress_ = 0;  // when the server last asked for or took bytes, or bytes began to wait
};

}  // namespace

PulseAudioOutput::PulseAudioOutput(std::shared_ptr<PulseContext> context) : context_(std::move(context)) {}

Status PulseAudioOutput::newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                                   std::unique_ptr<platform::AudioOutputQueue>& queue) {
  std::unique_ptr<PulseOutputQueue> made;
  const Status status = newPulseOutput(format, std::move(callback), made);
  if (made) queue = std::move(made);
  return status;
}

Status PulseAudioOutput::newPulseOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                                        std::unique_ptr<PulseOutputQueue>& queue) {
  const platform::StreamFormat supported{double(kRate), kChannels, 16, kFrameBytes};
  if (!(format == supported) || !callback) return kFailed;
  if (context_->mainloop() == nullptr) return kFailed;
  {
    // The connection is on its way while the caller prepares the queue; start waits for it, on the loop
    // thread.
    PulseContext::Lock lock(*context_);
    context_->connectSoonLocked();
  }
  queue = std::make_unique<Queue>(context_, std::move(callback));
  return kOk;
}

}  // namespace korvane::pulse
