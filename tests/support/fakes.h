#pragma once
// Fakes of every platform service. Each records what it was asked and lets a test fire what the system
// would deliver (a channel opening, a chunk arriving, a buffer played, a timer firing) on a fake clock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/services.h"

namespace korvane::fakes {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

Bytes B(std::string_view text);  // the bytes of a text, without a terminating zero

// Main queue, background queue and timers on one fake clock. Nothing runs until the test says so.
class FakeLoop final : public platform::MainQueue, public platform::Timers {
 public:
  void async(std::function<void()> task) override;  // main queue
  void after(Nanos delay, std::function<void()> task) override;
  std::unique_ptr<platform::Timer> oneShot(Nanos interval, std::function<void()> action) override;
  Nanos monotonic() override { return now; }

  // Background work is kept apart: it runs only through runBackground().
  struct Background final : platform::BackgroundQueue {
    void async(std::function<void()> work) override { pending.push_back(std::move(work)); }
    std::vector<std::function<void()>> pending;
  } background;
  void runBackground();

  // Runs queued main-thread tasks (and those they queue) without moving the clock.
  void drain();
  // Moves the clock forward, running delayed tasks and timers as they fall due, in deadline order.
  void advance(Nanos by);
  Nanos now{0};

  struct TimerState {
    Nanos deadline{0};
    bool valid = true;         // armed: fires at the deadline
    bool invalidated = false;  // never fires again
    std::function<void()> action;
  };
  std::vector<std::shared_ptr<TimerState>> timers;  // every timer ever made
  std::size_t liveTimers() const;
  std::size_t pendingDelayed() const { return delayed_.size(); }

 private:
  std::deque<std::function<void()>> queued_;
  std::multimap<Nanos, std::function<void()>> delayed_;
};

// A strand whose tasks wait until they are run, on the test's thread: by the fakes that stand for the
// system's next steps (FakeChannel::send, FakeAudioOutput::playOne), unless the test holds it to run it
// by hand and see the order of events. Watched descriptors are polled when it runs.
class FakeStrand final : public platform::FdStrand {
 public:
  void async(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::unique_ptr<Watch> watchReadable(int fd, std::function<void(Watch&)> readable) override;
  bool onStrand() const override { return running_ > 0; }
  // Runs the waiting tasks (and those they queue), and the callbacks of watched descriptors that are
  // readable; how many ran.
  int run();
  std::deque<std::function<void()>> tasks;
  bool held = false;  // the fakes leave the tasks for the test to run

  struct Watched {
    int fd = -1;
    bool paused = false;
    std::function<void(Watch&)> readable;
  };
  std::vector<std::shared_ptr<Watched>> watched;  // live watches

 private:
  int running_ = 0;
};

class FakeChannel final : public platform::RfcommChannel {
 public:
  bool isPaired() override { return paired; }
  platform::Status setDelegate(platform::RfcommChannelDelegate* d, platform::FdStrand* on = nullptr) override;
  bool isOpen() override { return open; }
  void closeChannel() override {
    open = false;
    ++closes;
  }
  platform::Status writeAsync(const std::uint8_t* data, std::size_t length) override;

  // The phone sends a chunk; then the strand and the main loop run what the delivery posted there, as the
  // real loops do next (FakeServices::settle). With a strand, the chunk is delivered there.
  void send(const Bytes& chunk);
  // Only the delivery: what it posted to the strand or the main loop waits.
  void deliver(const Bytes& chunk);
  // The phone closes its end; the close notice reaches the delegate on the main thread at once.
  void peerClose();
  // The phone stops reading (shuts its side for reading): from the next write on, writes fail, and each
  // failed write posts the channel's end to the main loop, as the real channel does.
  void peerStopsReading() { stopsReading = true; }

  bool paired = true;
  bool open = true;
  platform::Status delegateStatus = platform::kOk;
  platform::Status writeStatus = platform::kOk;
  std::optional<int> failWriteNumber;  // the n-th write (1-based) fails
  bool stopsReading = false;
  platform::RfcommChannelDelegate* delegate = nullptr;
  platform::FdStrand* strand = nullptr;  // where the delegate asked for data
  FakeLoop* loop = nullptr;              // set by FakeBluetooth
  std::function<void()> settle;          // set by FakeBluetooth: runs the strand and the main loop
  int closes = 0;
  int writes = 0;
  Bytes written;  // everything written, in order
  std::vector<const std::uint8_t*> writePointers;
};

class FakeRecord final : public platform::PublishedRecord {
 public:
  platform::Status getRFCOMMChannelID(std::uint8_t& id) override {
    id = channel;
    return channelStatus;
  }
  void removeServiceRecord() override { ++removed; }
  std::uint8_t channel = 0;
  platform::Status channelStatus = platform::kOk;
  int removed = 0;
};

class FakeRegistration final : public platform::ChannelOpenRegistration {
 public:
  void unregister() override { ++unregistered; }
  std::uint8_t channelID = 0;
  platform::ChannelOpened opened;
  int unregistered = 0;
};

class FakeBluetooth final : public platform::BluetoothService {
 public:
  // Answers at once, unless holdPublications: then the answer waits for answerPublication.
  void publish(const platform::RfcommService& service, platform::Published done) override;
  std::shared_ptr<platform::ChannelOpenRegistration> registerForChannelOpenNotifications(
      std::uint8_t channelID, platform::ChannelOpened opened) override;

  // Opens a channel on the latest live registration, as a phone connecting would.
  std::shared_ptr<FakeChannel> connect(bool paired = true);
  void setAvailabilityHandler(std::function<void(bool available)> handler) override {
    availability = std::move(handler);
  }
  // The system's Bluetooth service leaves (false) or appears (true), as the backend would tell it.
  void availabilityChanged(bool available) {
    if (availability) availability(available);
  }
  std::function<void(bool)> availability;

  bool publishFails = false;
  bool holdPublications = false;
  // Answers the oldest held publication: its record (as publishFails would have it), or nullptr.
  void answerPublication(bool confirmed = true);
  struct HeldPublication {
    std::shared_ptr<FakeRecord> record;  // nullptr when publishFails was set
    platform::Published done;
  };
  std::deque<HeldPublication> held;
  std::optional<std::uint8_t> assign;  // the channel the system assigns, else the requested one
  platform::Status channelStatus = platform::kOk;
  bool registerFails = false;
  std::vector<platform::RfcommService> published;
  std::vector<std::shared_ptr<FakeRecord>> records;
  std::vector<std::shared_ptr<FakeRegistration>> registrations;
  FakeLoop* loop = nullptr;      // set by FakeServices
  std::function<void()> settle;  // set by FakeServices
};

class FakeAudioQueue;

class FakeAudioOutput final : public platform::AudioOutput {
 public:
  platform::Status newOutput(const platform::StreamFormat& format, platform::BufferPlayed callback,
                             std::unique_ptr<platform::AudioOutputQueue>& queue) override;

  // Which step fails: "new", "device", "allocate", "enqueue", "start" with the 1-based call number
  // for the repeated ones (allocate, enqueue). A failing start reports so through its done, later; so does
  // a device the queue cannot play to ("device"), as the real output finds it only at start.
  std::string failStep;
  int failAt = 1;
  // A start completes on the queue's strand (the main loop without one) once that runs; held, it waits
  // for finishStart, which posts the outcome there.
  bool holdStart = false;
  void finishStart(platform::Status status, std::size_t index = SIZE_MAX);

  struct Record {
    platform::StreamFormat format;
    std::string device;
    bool started = false;  // the start's done has reported kOk
    bool startAsked = false;
    platform::StartDone startDone;  // while the start is on its way
    bool disposed = false;
    int allocated = 0;
    int enqueues = 0;
    std::vector<Bytes> enqueued;  // bytes of every enqueued buffer, in order
    std::vector<bool> standby;    // the standby mark of each, in the same order
    platform::BufferPlayed callback;
    std::deque<platform::OutputBuffer*> queued;  // waiting to be played, oldest first
    std::vector<std::unique_ptr<platform::OutputBuffer>> storage;
    std::vector<std::unique_ptr<std::uint8_t[]>> bytes;
  };
  std::vector<std::shared_ptr<Record>> queues;  // every queue ever made; records outlive disposal

  // Plays the oldest buffer of the newest (or given) queue: delivers its callback (on the strand, which
  // the call stands for), then runs what the callback posted to the strand and the main loop (their next
  // tasks, before any later callback). False when none.
  bool playOne(std::size_t index = SIZE_MAX);
  FakeLoop* loop = nullptr;      // set by FakeServices
  std::function<void()> settle;  // set by FakeServices
  // Fails the next enqueue of every queue.
  bool failEnqueue = false;
  // Whether queues give queued standby buffers back (takeStandby), and what they report ahead.
  bool givesStandby = false;
  std::optional<std::chrono::nanoseconds> ahead;
  // The strand every new queue calls back on (playOne stands for it), FakeServices::strand as in
  // production; none runs the main-thread mode (tests of that mode say so by name).
  FakeStrand* strand = nullptr;
};

// The device table as a list of records. Each snapshot reads them afresh; a change of the default input
// applies at once and is confirmed on the fake main queue. Change notifications are the test's to fire.
class FakeAudioHardware final : public platform::AudioHardware {
 public:
  struct Device {
    platform::AudioDeviceID id = 0;
    std::optional<std::string> name;
    std::optional<std::string> uid;
    platform::Transport transport = platform::Transport::Virtual;
    std::optional<std::uint32_t> inputStreams = 1;  // none: the stream count cannot be read
    bool setFails = false;
  };
  explicit FakeAudioHardware(platform::MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  platform::Status snapshot(platform::AudioDeviceTable& table, platform::Freshness freshness) override;
  void setDefaultInputDevice(platform::AudioDeviceID device, platform::DefaultInputSet done) override;
  void setDevicesChanged(std::function<void()> changed) override { devicesChanged = std::move(changed); }

  Device& add(Device d) {
    table.push_back(std::move(d));
    return table.back();
  }
  Device* find(platform::AudioDeviceID id);
  void remove(platform::AudioDeviceID id);
  // What the system would deliver after a change of the devices: the registered callback, if any.
  void notifyChanged() {
    if (devicesChanged) devicesChanged();
  }

  std::vector<Device> table;
  bool listFails = false;
  bool noCurrentTable = false;                          // current snapshots fail (the system went away)
  std::optional<platform::AudioDeviceID> defaultInput;  // none: the read fails
  std::vector<platform::AudioDeviceID> sets;            // every set of the default input
  int snapshots = 0;                                    // every snapshot taken
  int freshSnapshots = 0;                               // those that asked the system afresh
  std::function<void()> devicesChanged;

 private:
  platform::MainQueue& mainQueue_;
};

class FakeKeyboard final : public platform::KeyboardEvents {
 public:
  struct Event : platform::KeyEvent {
    explicit Event(bool d) : down(d) {}
    bool down;
  };
  std::unique_ptr<platform::KeyEvent> createFnEvent(bool keyDown) override;
  void postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) override;
  bool preflightPostEventAccess() override {
    ++preflights;
    return permitted;
  }
  void requestPostEventAccess() override { ++requests; }

  FakeLoop* clock = nullptr;
  bool permitted = true;
  std::set<int> failCreations;  // 1-based creation numbers that give none
  int creations = 0;
  int preflights = 0;
  int requests = 0;
  std::vector<Nanos> presses;  // clock time of every complete press posted
  bool pairsWellFormed = true;
};

class FakePasteboard final : public platform::Pasteboard {
 public:
  void prepareForNewContents(bool currentHostOnly) override {
    ++prepares;
    localOnly = currentHostOnly;
    contents.reset();
  }
  bool setString(const std::string& text) override {
    if (refuse) return false;
    contents = text;
    return true;
  }
  std::optional<std::string> contents;
  int prepares = 0;
  bool localOnly = false;
  bool refuse = false;
};

class FakeDefaults final : public platform::Defaults {
 public:
  struct NonText {
    friend bool operator==(NonText, NonText) { return true; }
  };
  using Value = std::variant<std::int64_t, std::string, NonText>;
  std::int64_t integerForKey(const std::string& key) override;
  void setInteger(std::int64_t value, const std::string& key) override { values[key] = value; }
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& value, const std::string& key) override { values[key] = value; }
  std::map<std::string, Value> values;
};

class FakeStrings final : public platform::StringTables {
 public:
  std::vector<std::string> preferredLanguages() override { return preferred; }
  bool hasTable(const std::string& language) override { return tables.count(language) > 0; }
  std::string text(const std::string& language, const std::string& key) override;
  std::string systemText(const std::string& key) override;

  std::vector<std::string> preferred{"en-US"};
  std::map<std::string, std::map<std::string, std::string>> tables;
  std::map<std::string, std::string> systemTable;
  // Tables whose every text is "<language>:<key>", for all keys the application uses.
  void fillTables();
};

class FakeStatusItem final : public platform::StatusItem {
 public:
  void setTitle(const std::string& t, bool live) override {
    titles.push_back(t);
    lives.push_back(live);
  }
  void setToolTip(const std::string& t) override { tooltips.push_back(t); }
  void setMenu(std::shared_ptr<platform::Menu> m) override {
    menu = std::move(m);
    ++menus;
  }
  std::vector<std::string> titles, tooltips;
  std::vector<bool> lives;  // the live flag of each title
  std::shared_ptr<platform::Menu> menu;
  int menus = 0;
};

class FakeStatusBar final : public platform::StatusBar {
 public:
  std::unique_ptr<platform::StatusItem> statusItem() override;
  FakeStatusItem* item = nullptr;  // the last one made (owned by the caller)
};

class FakePanel final : public platform::Panel {
 public:
  struct View {
    std::string text;
    platform::Frame frame;
    bool button = false;
    LabelStyle style = LabelStyle::Wrapping;
    std::function<void()> action;
  };
  void addLabel(const std::string& text, const platform::Frame& frame, LabelStyle style) override;
  void addButton(const std::string& title, const platform::Frame& frame, std::function<void()> action) override;
  void centerAndOrderFront() override;
  void orderOut() override;
  ~FakePanel() override;

  struct State {
    std::string title;
    double width = 0, height = 0;
    std::vector<View> views;
    bool shown = false;
    bool closed = false;
    bool destroyed = false;
  };
  std::shared_ptr<State> state;
};

class FakeWindows final : public platform::Windows {
 public:
  std::unique_ptr<platform::Panel> createPanel(const std::string& title, double width, double height) override;
  std::vector<std::shared_ptr<FakePanel::State>> panels;  // every panel ever made
  // The panel on screen now, if any.
  std::shared_ptr<FakePanel::State> open() const;
  // Clicks a button of the open panel by its title; false if none.
  bool click(const std::string& title);
};

class FakeWorkspace final : public platform::Workspace {
 public:
  void openURL(const std::string& address) override { opened.push_back(address); }
  std::vector<std::string> opened;
};

class FakeLog final : public platform::Log {
 public:
  void line(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class FakeHealth final : public platform::HealthBoard {
 public:
  void publish(const platform::LinkHealth& health) override { published.push_back(health); }
  std::vector<platform::LinkHealth> published;  // oldest first
};

class FakeApplication final : public platform::Application {
 public:
  void run(platform::ApplicationDelegate& delegate) override;
  void terminate() override { ++terminations; }
  std::function<void(platform::ApplicationDelegate&)> during;  // what happens while the loop runs
  int terminations = 0;
};

// Every fake, installed as the platform services for the life of the object.
struct FakeServices {
  FakeServices();
  ~FakeServices();
  FakeLoop loop;
  FakeStrand strand;  // the output's strand, where the stream runs
  // Runs the strand (unless held) and the main loop until neither has work left: what the system does
  // next after a delivery.
  void settle();
  FakeApplication application;
  FakeBluetooth bluetooth;
  FakeAudioOutput audioOutput;
  FakeAudioHardware hardware{loop};
  FakeKeyboard keyboard;
  FakePasteboard pasteboard;
  FakeDefaults defaults;
  FakeStrings strings;
  FakeStatusBar statusBar;
  FakeWindows windows;
  FakeWorkspace workspace;
  FakeLog log;
  FakeHealth health;

  static constexpr const char* kSoundSettings = "test:sound-settings";
  static constexpr const char* kDriverPage = "file:///test/blackhole/";

  // A typical machine: a built-in microphone (default input) and the loopback device.
  void typicalDevices();
};

}  // namespace korvane::fakes
