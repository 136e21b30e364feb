#pragma once
// The Receiver: the one controller of the application. It is the application's delegate, the delegate of
// the current connection's RFCOMM channel, and the owner of all state. Every method runs on the main thread.
#include <cstdint>
#include <memory>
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

 private:
  void handshake();
  void readFrames();

  bool loopbackSeen = false;  // whether the loopback device was listed when devices were last looked at
};

// The body of the process entry: runs the loop with one Receiver on the installed services, then shuts
// it down. Returns 0.
int Main();

}  // namespace korvane
