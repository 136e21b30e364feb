#pragma once
// The Receiver: the one controller of the application. It is the application's delegate, the delegate of
// the current connection's RFCOMM channel, and the owner of all state. Every method runs on the main thread,
// but for the microphone stream's: see "Threads" below.
//
// Threads. Once a microphone connection's output has started, its stream runs where the output's callbacks
// run, the output's strand (its own thread, so that the main thread is not woken for each frame): the
// channel delivers the phone's frames there (streamData), the output hands back its buffers there (fill),
// and the acknowledge byte is written from there. What the stream touches is guarded by gate->mutex:
// incoming while audio plays, buffers, audio, heard, frames, previous and reports. The stream's outcomes
// that are the main thread's to act on ("listening", the first sound, a failure) go to `reports` and wake
// the main thread (takeReports). The main thread writes those fields only under the mutex, and never calls
// into the output or the channel while holding it: the strand holds its own locks while it waits for the
// mutex. Tearing down stops the channel's deliveries first, then clears the stream's state under the mutex,
// so that a callback of an old output finds it gone. Without a strand (an output that calls back on the
// main thread), the same code runs on the main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/jitter_queue.h"
#include "link/parser.h"
#include "platform/services.h"

namespace korvane {

class InputSwitch;

// The output queue of a microphone connection with an identity that is never reused, so a buffer callback
// from a queue already handed to disposal can never be mistaken for the current queue's.
struct OutputHandle {
  std::unique_ptr<platform::AudioOutputQueue> queue;
  std::uint64_t identity = 0;
  explicit operator bool() const { return queue != nullptr; }
};

class Receiver final : public platform::ApplicationDelegate,
                       public platform::RfcommChannelDelegate,
                       public std::enable_shared_from_this<Receiver> {
 public:
  Receiver();
  ~Receiver() override;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Status display: shows the key's text in the tooltip and the info item, the live mark in the title,
  // and logs the text.
  void display(const std::string& key, bool live);
  void applicationDidFinishLaunching() override;
  void rebuildMenu();
  void selectLanguage(platform::MenuItem& item);
  void driver();
  void soundSettings();
  void shutdown();
  void applicationWillTerminate() override;
  void listen();
  // The system's Bluetooth service left (false: "bt_error" until a publication succeeds again) or appeared
  // (true: the service is published anew). Either way a connection in progress goes on.
  void bluetoothAvailable(bool available);
  void disconnect();
  bool prepareAudio();
  void fill(std::uint64_t queue, platform::OutputBuffer& buffer);
  void playArrived();
  void serve(platform::OutputBuffer& buffer);
  void opened(platform::ChannelOpenRegistration& notification, std::shared_ptr<platform::RfcommChannel> channel);
  void expired(platform::Timer* timer);
  void rfcommChannelClosed(platform::RfcommChannel& channel) override;
  bool enqueue(const std::uint8_t* payload);
  bool stage(const std::string& text);
  void readCommand();
  void rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* data, std::uint64_t length) override;
  // The system's audio devices may have changed: when the loopback device came or went, the menu's
  // set-up item and, unless a microphone connection is in progress, the "ready"/"text_only" status follow.
  void devicesChanged();
  // The stream's part of a chunk on a microphone connection: on the strand, or on the main thread without
  // one. gate->mutex held.
  void streamData(const std::uint8_t* data, std::uint64_t length);
  // Main thread: acts on what the stream reported.
  void takeReports();
  // Main thread (app/health.cpp): the link's health to the board, and once a second while a stream runs
  // with its figures read afresh.
  void publishHealth(bool readFigures = false);
  // Main thread: a microphone stream ended with these figures; logged and published.
  void streamEnded(const platform::StreamFigures& figures);

  // Shared with the callbacks of the output queues and the channel: the Receiver while it exists, and the
  // mutex that guards the stream's state.
  struct Gate {
    std::mutex mutex;
    Receiver* receiver = nullptr;  // guarded by mutex; none once the Receiver is gone
  };
  // What the stream reported for the main thread to act on; guarded by gate->mutex.
  struct Reports {
    bool listening = false;         // the first of the phone's blocks went out
    bool sound = false;             // the first sound went out
    const char* failure = nullptr;  // the status key of a failure that ends the connection; the stream stops
  };

  // Fields. Connection fields are cleared by disconnect, service fields by shutdown.
  std::shared_ptr<platform::PublishedRecord> record;
  std::shared_ptr<platform::ChannelOpenRegistration> notification;
  std::shared_ptr<platform::RfcommChannel> link;
  std::optional<link::Parser> incoming;  // the bytes not yet read; exists exactly while link does
  OutputHandle audio;
  std::unique_ptr<audio::JitterQueue> buffers;
  std::unique_ptr<platform::StatusItem> status;
  std::shared_ptr<platform::MenuItem> info;
  std::optional<std::string> statusKey;
  std::unique_ptr<platform::Timer> timeout;
  std::unique_ptr<InputSwitch> inputSwitch;
  std::int8_t heard = 0;
  std::int32_t request = 0;
  std::int32_t previous = 0;
  std::int32_t frames = 0;
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  Reports reports;
  std::unique_ptr<platform::Wakeup> reported;  // runs takeReports on the main thread
  // When the stream last had data, on the timers' clock: the inactivity deadline counts from there while the
  // stream, not the main thread, reads the channel.
  std::atomic<std::chrono::nanoseconds> lastData{};
  platform::LinkHealth health;                   // as last published; streaming from a microphone handshake to its end
  std::unique_ptr<platform::Timer> healthTimer;  // while a stream runs

 private:
  // The channel's delegate while the stream reads it.
  class StreamInput final : public platform::RfcommChannelDelegate {
   public:
    explicit StreamInput(Receiver& receiver) : receiver_(receiver) {}
    void rfcommChannelData(platform::RfcommChannel& channel, const std::uint8_t* data, std::uint64_t length) override;
    void rfcommChannelClosed(platform::RfcommChannel& channel) override { receiver_.rfcommChannelClosed(channel); }

   private:
    Receiver& receiver_;
  };

  void handshake();
  // Hands the channel's data to the stream, which goes on with what the handshake's chunk held after it.
  bool handOver();
  void readFrames();
  // gate->mutex held: the stream ends with `key`, reported to the main thread.
  void fail(const char* key);

  // Publishes the service on the next channel ("bt_start"); the outcome arrives at `published`.
  void publish();
  void published(std::shared_ptr<platform::PublishedRecord> outcome);
  // Withdraws the registration and the record, and any publication still on its way.
  void withdraw();

  std::uint64_t publication = 0;  // numbers the publications; only the latest one's outcome is taken
  bool loopbackSeen = false;      // whether the loopback device was listed when devices were last looked at
  StreamInput input{*this};
};

// The body of the process entry: runs the loop with one Receiver on the installed services, then shuts
// it down. Returns 0.
int Main();

}  // namespace korvane
