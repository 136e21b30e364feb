/*
 * Implements the platform services as hand-driven test doubles: requests from the code under test
 * land in public fields, and queued work waits until the test runs it. Main-thread tasks, delayed
 * tasks and timers share FakeLoop's clock, while strand tasks and descriptor callbacks wait in
 * FakeStrand. FakeChannel::send and FakeAudioOutput::playOne call into the code under test and
 * then settle the strand and the main loop. Handles given to callers share their state with lists
 * kept here, so a test can still inspect a timer, queue or panel after its handle is gone.
 * FakeServices wires the fakes together and installs them for its own lifetime.
 */
#include "tests/support/fakes.h"

#include <poll.h>
#include <algorithm>

#include <cstring>
#include <stdexcept>

#include "ui/strings.h"

namespace korvane::fakes {

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- FakeLoop

namespace {
class FakeTimer final : public platform::Timer {
 public:
  FakeTimer(FakeLoop& loop, std::shared_ptr<FakeLoop::TimerState> state) : loop_(loop), state_(std::move(state)) {}
  // The state stays in FakeLoop::timers after the handle goes, so it has to be marked dead or
  // advance() would still fire it.
  ~FakeTimer() override { state_->valid = false, state_->invalidated = true; }
  // Counts from the fake clock's present time: with now at 5 s, a value of 2 s gives a deadline of
  // 7 s. An invalidated timer stays dead.
  void setFireDate(Nanos fromNow) override {
    if (state_->invalidated) return;
    state_->deadline = loop_.now + fromNow;
    state_->valid = true;  // armed again, also after it fired
  }
  void invalidate() override { state_->valid = false, state_->invalidated = true; }

 private:
  FakeLoop& loop_;
  std::shared_ptr<FakeLoop::TimerState> state_;
};
}  // namespace

void FakeLoop::async(std::function<void()> task) { queued_.push_back(std::move(task)); }

// Keyed by absolute due time; tasks due at the same time keep their posting order. Even a zero
// delay waits for advance(), since drain() does not look here.
void FakeLoop::after(Nanos delay, std::function<void()> task) { delayed_.emplace(now + delay, std::move(task)); }

std::unique_ptr<platform::Timer> FakeLoop::oneShot(Nanos interval, std::function<void()> action) {
  auto state = std::make_shared<TimerState>();
  state->deadline = now + interval;
  state->action = std::move(action);
  timers.push_back(state);
  return std::make_unique<FakeTimer>(*this, state);
}

std::size_t FakeLoop::liveTimers() const {
  return std::count_if(timers.begin(), timers.end(), [](const auto& t) { return t->valid; });
}

void FakeLoop::runBackground() {
  // The list is taken out first, so work that queues more work does not grow the vector being
  // walked; the new work waits for the next runBackground().
  auto work = std::move(background.pending);
  background.pending.clear();
  for (auto& w : work) w();
}

void FakeLoop::drain() {
  while (!queued_.empty()) {
    auto task = std::move(queued_.front());
    // Removed before it runs, so a task may queue others or call drain() itself without being run
    // twice.
    queued_.pop_front();
    task();
  }
}

// Steps the clock from event to event rather than jumping. With now at 0, a timer due at 3 ns that
// rearms itself for 3 ns more fires at 3, 6 and 9 within advance(10ns).
void FakeLoop::advance(Nanos by) {
  const Nanos end = now + by;
  drain();
  for (;;) {
    // The earliest due event: a delayed task or a live timer.
    Nanos next = end + 1ns;
    // next starts one tick past the end as the mark for nothing due, so an event due exactly at
    // the end still runs.
    auto task = delayed_.begin();
    if (task != delayed_.end() && task->first <= end) next = task->first;
    std::shared_ptr<TimerState> timer;
    // The comparison is strict: on a tie a delayed task goes before a timer, and of two timers the
    // one made first wins.
    for (auto& t : timers)
      if (t->valid && t->deadline <= end && t->deadline < next) next = t->deadline, timer = t;
    if (next > end) break;
    now = next;
    if (timer) {
      // Cleared before the action runs, so that an action calling setFireDate leaves its timer
      // armed.
      timer->valid = false;  // one-shot
      // Copied, not moved, because a rearmed timer needs its action again.
      auto action = timer->action;
      action();
    } else {
      auto run = std::move(task->second);
      delayed_.erase(task);
      run();
    }
    // Main-thread tasks posted by this event run at its own time, before the clock moves to the
    // next one.
    drain();
  }
  now = end;
}

// ---- FakeChannel

platform::Status FakeChannel::setDelegate(platform::RfcommChannelDelegate* d, platform::FdStrand* on) {
  // As the real channel: a closed channel takes no delegate.
  if (d && !open) return platform::kFailed;
  // Both checks apply to a non-null delegate, so clearing the delegate works even on a closed
  // channel.
  if (d && delegateStatus != platform::kOk) return delegateStatus;
  delegate = d;
  strand = d ? on : nullptr;
  return platform::kOk;
}

platform::Status FakeChannel::writeAsync(const std::uint8_t* data, std::size_t length) {
  // Counted before the outcome is decided, so failWriteNumber = 1 hits the first write, and failed
  // writes use up numbers too.
  ++writes;
  writePointers.push_back(data);
  if (stopsReading && open) {
    // As the real channel: the failed write ends the channel, told on the main thread.
    if (loop) {
      loop->async([this] {
        // Several failed writes may each have posted this task. The first one closes the channel
        // and tells the delegate; the others stop here, as they do after closeChannel().
        if (!open) return;
        open = false;
        if (delegate) delegate->rfcommChannelClosed(*this);
      });
    }
    return platform::kFailed;
  }
  // A failure set up this way leaves the channel open and posts no close notice, unlike
  // stopsReading.
  if (writeStatus != platform::kOk || (failWriteNumber && *failWriteNumber == writes)) return platform::kFailed;
  written.insert(written.end(), data, data + length);
  return platform::kOk;
}

void FakeChannel::send(const Bytes& chunk) {
  if (!delegate || !open) return;
  deliver(chunk);
  if (settle) {
    settle();
  } else if (loop) {
    loop->drain();
  }
}

void FakeChannel::deliver(const Bytes& chunk) {
  if (!delegate || !open) return;
  // Without a strand the delegate runs inside this call and reads the caller's own bytes.
  if (!strand) return delegate->rfcommChannelData(*this, chunk.data(), chunk.size());
  // Delivered when the strand runs, unless the delegate has changed by then (as the real channel stops).
  strand->async([this, delegate = delegate, chunk] {
    // The task holds its own copy of the chunk, so the pointer is good however late the strand
    // runs.
    if (this->delegate == delegate && open) delegate->rfcommChannelData(*this, chunk.data(), chunk.size());
  });
}

namespace {
class FakeWatch final : public platform::FdStrand::Watch {
 public:
  // The owner's watch ends the watching when destroyed; the one a callback is given does not.
  FakeWatch(FakeStrand& strand, std::shared_ptr<FakeStrand::Watched> watched, bool owner)
      : strand_(strand), watched_(std::move(watched)), owner_(owner) {}
  ~FakeWatch() override {
    if (owner_) std::erase(strand_.watched, watched_);
  }
  // Sets the state shared with the strand, so pausing through the handle given to a callback
  // pauses the owner's watch as well.
  void pause() override { watched_->paused = true; }

 private:
  FakeStrand& strand_;
  std::shared_ptr<FakeStrand::Watched> watched_;
  bool owner_;
};
}  // namespace

std::unique_ptr<platform::FdStrand::Watch> FakeStrand::watchReadable(int fd, std::function<void(Watch&)> readable) {
  auto w = std::make_shared<Watched>();
  w->fd = fd;
  w->readable = std::move(readable);
  watched.push_back(w);
  return std::make_unique<FakeWatch>(*this, w, true);
}

// Empties the task queue, then makes one pass over the watches, and repeats until a pass runs no
// callback and leaves no task. Two tasks and one callback return 3; FakeServices::settle takes 0
// to mean that the strand is idle.
int FakeStrand::run() {
  // A counter rather than a flag, so onStrand() stays true for the outer run when a task calls
  // run() again.
  ++running_;
  int ran = 0;
  for (;;) {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
      ++ran;
    }
    bool any = false;
    // Walks a copy, since a callback may add or destroy watches.
    for (const auto& w : std::vector(watched)) {
      pollfd p{w->fd, POLLIN, 0};
      // The zero timeout keeps poll from blocking. Hang-up and error count as readable, so the
      // owner can notice the end. A callback must read the data, pause or end its watch, or the
      // descriptor stays ready and the loop goes on.
      if (w->paused || ::poll(&p, 1, 0) != 1 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (std::find(watched.begin(), watched.end(), w) == watched.end()) continue;  // ended meanwhile
      FakeWatch given(*this, w, false);
      w->readable(given);
      any = true;
      ++ran;
    }
    if (!any && tasks.empty()) break;
  }
  --running_;
  return ran;
}

void FakeChannel::peerClose() {
  // Does not add to closes, which counts the closings made through closeChannel().
  open = false;
  if (delegate) delegate->rfcommChannelClosed(*this);
}

// ---- FakeBluetooth

void FakeBluetooth::publish(const platform::RfcommService& service, platform::Published done) {
  published.push_back(service);
  std::shared_ptr<FakeRecord> r;
  if (!publishFails) {
    r = std::make_shared<FakeRecord>();
    // With assign set to 9, a service asking for channel 5 gets a record that reports 9.
    r->channel = assign.value_or(service.channel);
    r->channelStatus = channelStatus;
    records.push_back(r);
  }
  if (holdPublications) {
    // The record, or its absence, is settled now; changing publishFails later does not alter a
    // held answer.
    held.push_back({std::move(r), std::move(done)});
  } else {
    done(std::move(r));
  }
}

void FakeBluetooth::answerPublication(bool confirmed) {
  if (held.empty()) throw std::logic_error("no publication waits for an answer");
  HeldPublication next = std::move(held.front());
  // Taken off the queue before the answer is delivered, so the callback may publish again and have
  // that publication held in turn.
  held.pop_front();
  next.done(confirmed ? std::move(next.record) : nullptr);
}

std::shared_ptr<platform::ChannelOpenRegistration> FakeBluetooth::registerForChannelOpenNotifications(
    std::uint8_t channelID, platform::ChannelOpened opened) {
  if (registerFails) return nullptr;
  auto r = std::make_shared<FakeRegistration>();
  r->channelID = channelID;
  r->opened = std::move(opened);
  registrations.push_back(r);
  return r;
}

std::shared_ptr<FakeChannel> FakeBluetooth::connect(bool paired) {
  auto channel = std::make_shared<FakeChannel>();
  // Set up before the opened callback gets the channel, because the callback may already set a
  // delegate or write.
  channel->paired = paired;
  channel->loop = loop;
  channel->settle = settle;
  for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
    if ((*it)->unregistered == 0) {
      (*it)->opened(**it, channel);
      return channel;
    }
  }
  // The caller still gets a channel, never null: one with open false and closes at 1.
  channel->closeChannel();  // nobody listens
  return channel;
}

// ---- FakeAudioOutput

namespace {
// A handle on one Record of the owner. The failure settings are read from the owner at each call,
// so a test can change them after the queue exists.
class FakeAudioQueueImpl final : public platform::AudioOutputQueue {
 public:
  FakeAudioQueueImpl(FakeAudioOutput& owner, std::shared_ptr<FakeAudioOutput::Record> record)
      : owner_(owner), record_(std::move(record)) {}
  // As the real output: the device is only recorded here, and one it cannot play to fails the start.
  platform::Status setCurrentDevice(const std::string& uid) override {
    // The device must be chosen before start(), and even a start still on its way closes that
    // window.
    if (record_->disposed || record_->startAsked) return platform::kFailed;
    record_->device = uid;
    return platform::kOk;
  }
  platform::Status allocateBuffer(std::uint32_t capacity, platform::OutputBuffer*& buffer) override {
    // The number rises before the check: with failStep "allocate" and failAt 2, the first call
    // succeeds, the second fails and the third succeeds.
    if (fails("allocate", ++record_->allocated)) return platform::kFailed;
    record_->bytes.push_back(std::make_unique<std::uint8_t[]>(capacity));
    // Each buffer is allocated separately, so the pointers handed out stay good as the vectors
    // grow, and they live as long as the record.
    record_->storage.push_back(std::make_unique<platform::OutputBuffer>());
    buffer = record_->storage.back().get();
    buffer->audioData = record_->bytes.back().get();
    buffer->capacity = capacity;
    return platform::kOk;
  }
  platform::Status enqueueBuffer(platform::OutputBuffer& buffer) override {
    if (fails("enqueue", ++record_->enqueues) || owner_.failEnqueue) return platform::kFailed;
    // The bytes are copied at this moment, so refilling the buffer later does not change what was
    // recorded.
    record_->enqueued.emplace_back(buffer.audioData, buffer.audioData + buffer.audioDataByteSize);
    record_->standby.push_back(buffer.standby);
    record_->queued.push_back(&buffer);
    return platform::kOk;
  }
  platform::OutputBuffer* takeStandby() override {
    if (!owner_.givesStandby) return nullptr;
    auto& q = record_->queued;
    // Picks the oldest standby buffer. Once out of queued, playOne no longer delivers a callback
    // for it, though enqueued still lists its bytes.
    auto it = std::find_if(q.begin(), q.end(), [](const platform::OutputBuffer* b) { return b->standby; });
    if (it == q.end()) return nullptr;
    platform::OutputBuffer* buffer = *it;
    q.erase(it);
    return buffer;
  }
  std::optional<std::chrono::nanoseconds> ahead() override { return owner_.ahead; }
  void start(platform::StartDone done) override {
    if (record_->disposed) return;  // no outcome, as for any queue disposed of before it
    record_->startAsked = true;
    record_->startDone = std::move(done);
    // Both steps pass the number 1, so they fail just when failAt is 1, its default. With
    // holdStart, the status given to finishStart decides instead.
    const bool fail = fails("start", 1) || fails("device", 1);
    if (!owner_.holdStart) owner_.finishStart(fail ? platform::kFailed : platform::kOk, index_);
  }
  void dispose() override {
    record_->disposed = true;
    // A report already posted finds this empty and returns without calling anyone.
    record_->startDone = nullptr;  // a start on its way never reports
  }
  platform::FdStrand* strand() override { return owner_.strand; }
  std::size_t index_ = 0;

 private:
  bool fails(const std::string& step, int number) const { return owner_.failStep == step && owner_.failAt == number; }
  FakeAudioOutput& owner_;
  std::shared_ptr<FakeAudioOutput::Record> record_;
};
}  // namespace

platform::Status FakeAudioOutput::newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                                            std::unique_ptr<platform::AudioOutputQueue>& queue) {
  if (failStep == "new") return platform::kFailed;
  auto record = std::make_shared<Record>();
  record->format = format;
  record->callback = std::move(callback);
  queues.push_back(record);
  auto made = std::make_unique<FakeAudioQueueImpl>(*this, record);
  // start() passes this position to finishStart, which would otherwise pick the newest queue even
  // when an older one was started.
  made->index_ = queues.size() - 1;
  queue = std::move(made);
  return platform::kOk;
}

void FakeAudioOutput::finishStart(platform::Status status, std::size_t index) {
  auto record = queues.at(index == SIZE_MAX ? queues.size() - 1 : index);
  auto report = [record, status] {
    // Moved out and cleared before the call, so a second report for the same start does nothing.
    auto done = std::move(record->startDone);
    record->startDone = nullptr;
    if (!done) return;  // disposed of meanwhile
    // Set before done runs, so the callback may already play buffers; playOne refuses a queue that
    // has not started.
    if (status == platform::kOk) record->started = true;
    done(status);
  };
  if (strand) {
    strand->async(std::move(report));
  } else if (loop) {
    loop->async(std::move(report));
  }
}

bool FakeAudioOutput::playOne(std::size_t index) {
  if (queues.empty()) return false;
  auto record = queues[index == SIZE_MAX ? queues.size() - 1 : index];
  if (record->queued.empty() || !record->started) return false;
  platform::OutputBuffer* buffer = record->queued.front();
  // Removed before the callback, which may refill this same buffer and enqueue it behind the
  // others.
  record->queued.pop_front();
  auto callback = record->callback;
  callback(*buffer);
  if (settle) {
    settle();
  } else if (loop) {
    loop->drain();
  }
  return true;
}

// ---- FakeAudioHardware

FakeAudioHardware::Device* FakeAudioHardware::find(platform::AudioDeviceID id) {
  // The pointer leads into the vector, so adding or removing a device can invalidate it.
  for (auto& d : table)
    if (d.id == id) return &d;
  return nullptr;
}

void FakeAudioHardware::remove(platform::AudioDeviceID id) {
  std::erase_if(table, [id](const Device& d) { return d.id == id; });
}

platform::Status FakeAudioHardware::snapshot(platform::AudioDeviceTable& out, platform::Freshness freshness) {
  ++snapshots;
  if (freshness == platform::Freshness::Fresh) ++freshSnapshots;
  // Emptied before the failure check, so a failed snapshot leaves no devices from an earlier one.
  out = {};
  // noCurrentTable spares fresh snapshots, so a caller can fail on the current table and then
  // succeed with a fresh one.
  if (listFails || (noCurrentTable && freshness == platform::Freshness::Current)) return platform::kFailed;
  for (const Device& d : table) {
    out.devices.push_back({.id = d.id,
                           .uid = d.uid,
                           .name = d.name,
                           .transport = d.transport,
                           .inputStreams = d.inputStreams.value_or(0)});
  }
  // A default input that cannot be read is reported as 0, as is an unreadable stream count above.
  out.defaultInput = defaultInput.value_or(0);
  return platform::kOk;
}

void FakeAudioHardware::setDefaultInputDevice(platform::AudioDeviceID id, platform::DefaultInputSet done) {
  sets.push_back(id);
  auto* d = find(id);
  // The outcome is fixed here and reported once the main queue runs. An unknown device or one with
  // setFails is still listed in sets, but the default stays as it was.
  const bool ok = d && !d->setFails;
  if (ok) defaultInput = id;
  mainQueue_.async([done = std::move(done), ok] { done(ok ? platform::kOk : platform::kFailed); });
}

// ---- FakeKeyboard

std::unique_ptr<platform::KeyEvent> FakeKeyboard::createFnEvent(bool keyDown) {
  // Failed creations count too: with failCreations {2}, the second call gives null and the third
  // works again.
  if (failCreations.count(++creations)) return nullptr;
  return std::make_unique<Event>(keyDown);
}

void FakeKeyboard::postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) {
  const auto* d = dynamic_cast<const Event*>(&down);
  const auto* u = dynamic_cast<const Event*>(&up);
  // Stays false once a wrong pair was posted; the press is recorded either way.
  if (!d || !u || !d->down || u->down) pairsWellFormed = false;
  presses.push_back(clock ? clock->now : Nanos{0});
}

// ---- FakeDefaults

std::int64_t FakeDefaults::integerForKey(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  // No conversion between types: a text "5" reads as 0, just like a missing key.
  if (auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return 0;
}

std::optional<std::string> FakeDefaults::stringForKey(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* v = std::get_if<std::string>(&it->second)) return *v;
  return std::nullopt;
}

// ---- FakeStrings

std::string FakeStrings::text(const std::string& language, const std::string& key) {
  // A missing language or key gives back the key itself, so a gap shows up in the text.
  auto t = tables.find(language);
  if (t == tables.end()) return key;
  auto it = t->second.find(key);
  return it == t->second.end() ? key : it->second;
}

std::string FakeStrings::systemText(const std::string& key) {
  auto it = systemTable.find(key);
  return it == systemTable.end() ? key : it->second;
}

void FakeStrings::fillTables() {
  for (auto language : InterfaceLanguages) {
    auto& table = tables[std::string(language)];
    for (auto key : kStringKeys) table[std::string(key)] = std::string(language) + ":" + std::string(key);
    // Replaces the plain text with one holding a %1 placeholder, so there is something to
    // substitute into; for a language "en" it reads "en:restore to %1?".
    table["restore"] = std::string(language) + ":restore to %1?";
  }
}

// ---- Status item, panels

std::unique_ptr<platform::StatusItem> FakeStatusBar::statusItem() {
  auto item = std::make_unique<FakeStatusItem>();
  // A plain pointer, good just as long as the caller keeps the item.
  this->item = item.get();
  return item;
}

void FakePanel::addLabel(const std::string& text, const platform::Frame& frame, LabelStyle style) {
  state->views.push_back({text, frame, false, style, nullptr});
}

void FakePanel::addButton(const std::string& title, const platform::Frame& frame, std::function<void()> action) {
  state->views.push_back({title, frame, true, LabelStyle::Wrapping, std::move(action)});
}

void FakePanel::centerAndOrderFront() { state->shown = true; }

void FakePanel::orderOut() {
  state->shown = false;
  // Stays set if the panel is shown again. The destructor leaves it alone, so a test can tell a
  // panel ordered out from one merely destroyed.
  state->closed = true;
}

FakePanel::~FakePanel() {
  state->shown = false;
  state->destroyed = true;
}

std::unique_ptr<platform::Panel> FakeWindows::createPanel(const std::string& title, double width, double height) {
  auto panel = std::make_unique<FakePanel>();
  panel->state = std::make_shared<FakePanel::State>();
  panel->state->title = title;
  panel->state->width = width;
  panel->state->height = height;
  // Shared with the panel, so its views and flags can be read after the panel is destroyed.
  panels.push_back(panel->state);
  return panel;
}

std::shared_ptr<FakePanel::State> FakeWindows::open() const {
  // Searched in order of creation, so with two panels on screen the older one is returned.
  for (auto& p : panels)
    if (p->shown && !p->destroyed) return p;
  return nullptr;
}

bool FakeWindows::click(const std::string& title) {
  auto panel = open();
  if (!panel) return false;
  for (auto& view : panel->views) {
    // Labels with the same text are passed over, and the first matching button wins.
    if (view.button && view.text == title) {
      auto action = view.action;  // the action may destroy the panel
      action();
      return true;
    }
  }
  return false;
}

void FakeApplication::run(platform::ApplicationDelegate& delegate) {
  delegate.applicationDidFinishLaunching();
  // Stands for the whole event loop: run() returns as soon as this does, and terminate() merely
  // counts its calls.
  if (during) during(delegate);
}

// ---- FakeServices

FakeServices::FakeServices() {
  // The fakes hold pointers to one another and the settle hooks capture this, so the object must
  // stay where it was built.
  keyboard.clock = &loop;
  audioOutput.loop = &loop;
  audioOutput.strand = &strand;
  audioOutput.settle = [this] { settle(); };
  bluetooth.loop = &loop;
  bluetooth.settle = [this] { settle(); };
  strings.fillTables();
  platform::Services s;
  s.application = &application;
  s.mainQueue = &loop;
  s.background = &loop.background;
  s.timers = &loop;
  s.bluetooth = &bluetooth;
  s.audioOutput = &audioOutput;
  s.audioHardware = &hardware;
  s.keyboard = &keyboard;
  s.pasteboard = &pasteboard;
  s.defaults = &defaults;
  s.strings = &strings;
  s.statusBar = &statusBar;
  s.windows = &windows;
  s.workspace = &workspace;
  s.log = &log;
  s.health = &health;
  s.addresses = {kSoundSettings, kDriverPage};
  platform::install(s);
}

// Runs before the members are destroyed, so the installed services stop pointing at them first.
FakeServices::~FakeServices() { platform::install({}); }

void FakeServices::settle() {
  for (;;) {
    loop.drain();
    // Reads the output's setting, not the strand member, so a test that sets it to null gets the
    // main loop alone.
    FakeStrand* on = audioOutput.strand;
    // A strand that ran something may have posted to the main loop, so both go round again until
    // the strand runs nothing. A held strand keeps its tasks for the test.
    if (!on || on->held || on->run() == 0) break;
  }
  loop.drain();
}

void FakeServices::typicalDevices() {
  hardware.add(
      {.id = 11, .name = "Built-in Microphone", .uid = "builtin-mic", .transport = platform::kTransportBuiltIn});
  hardware.add({.id = 12, .name = "BlackHole 2ch", .uid = "blackhole-uid"});
  // Set directly, so it does not appear in sets as a request would.
  hardware.defaultInput = 11;
}

}  // namespace korvane::fakes
