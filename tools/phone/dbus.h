#pragma once
// Just enough of D-Bus for korvane-phone to ask BlueZ for a connection: the wire format (little-endian
// marshalling of the types BlueZ's calls use, decoding of any value), and a client connection over a unix
// socket with EXTERNAL authentication and descriptor passing. Written out here so that korvane-phone needs
// no D-Bus library; everything read from the bus is bounds-checked.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone/stream.h"

namespace korvane::phone::dbus {

// A descriptor owned by exactly one holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

// Serialises values in D-Bus's little-endian wire format, each at its alignment.
class Writer {
 public:
  void Byte(std::uint8_t v);
  void Bool(bool v) { U32(v ? 1 : 0); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void String(std::string_view s);  // also an object path
  void Signature(std::string_view s);
  // An array: the length is filled in by EndArray. `element` is the signature of one element.
  struct Array {
    std::size_t length_at;  // where the length goes
    std::size_t start;      // where the elements begin
  };
  Array BeginArray(char element);
  void EndArray(const Array& array);
  void BeginStruct() { Align(8); }  // also a dict entry
  void Align(std::size_t n);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A decoded value: its type code and what it holds. Arrays, structs and dict entries keep their parts in
// `items` (a dict entry: key, value); a variant its one value.
struct Value {
  char type = 0;
  std::uint64_t number = 0;  // integers, booleans, unix-fd indexes
  std::string text;          // strings, object paths, signatures; a variant's signature
  std::vector<Value> items;

  // For an a{sv} or a{ss}: the value under `key`, if any (a variant is unwrapped).
  const Value* Find(std::string_view key) const;
};

// Decodes values of a signature from a message body, in place; false at the first fault (cut short, bad
// alignment padding, invalid signature, nesting too deep, an array over its length).
bool Decode(std::span<const std::uint8_t> body, std::string_view signature, std::vector<Value>& out);

// The index after the single complete type at `at`, or npos when there is none.
std::size_t CompleteTypeEnd(std::string_view signature, std::size_t at, int depth = 0);

enum class MessageType : std::uint8_t { kInvalid = 0, kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };

struct Message {
  MessageType type = MessageType::kInvalid;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::string path, interface, member, error_name, destination, sender, signature;
  std::uint32_t reply_serial = 0;
  std::uint32_t unix_fds = 0;
  std::vector<std::uint8_t> body;
  std::vector<UniqueFd> fds;  // received with the message, in the order of their indexes
};

inline constexpr std::uint8_t kNoReplyExpected = 0x1;

// The whole message, header and body, with `serial`.
std::vector<std::uint8_t> Serialize(const Message& m, std::uint32_t serial);

// How many bytes the message at the start of `data` takes, 0 when more are needed, nullopt when the bytes
// cannot be a message (wrong byte order or version, too long).
std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> data);

// Parses one whole message (MessageLength bytes); its descriptors are attached by the caller.
std::optional<Message> Parse(std::span<const std::uint8_t> data);

// The unix socket path of a bus address ("unix:path=..." or "unix:abstract=..."; the first of a list that
// can be used), with an abstract name's leading zero byte; nullopt when none can be used.
std::optional<std::string> SocketPathOf(std::string_view address);

// A client connection to a bus. Used by one thread.
class Connection {
 public:
  // Called for each method call that arrives while waiting for a reply; it sends the reply itself.
  using CallHandler = std::function<void(Connection&, Message&)>;

  // Connects, authenticates (EXTERNAL, with descriptor passing) and says Hello, all before `deadline`.
  // `stop_fd`, when not -1, ends any wait once it is readable. The error is one line for the user.
  static std::unique_ptr<Connection> Open(std::string_view address, Clock::time_point deadline, int stop_fd,
                                          std::string& error);

  void SetCallHandler(CallHandler handler) { handler_ = std::move(handler); }
  // Called for each method return or error that no Call is waiting for.
  void SetReplyHandler(std::function<void(Message&)> handler) { replies_ = std::move(handler); }

  // Sends the message; returns its serial (0 when the socket failed).
  std::uint32_t Send(const Message& m);
  // Sends a call and waits for its reply (a return or an error) until the deadline; calls that arrive
  // meanwhile go to the handler, signals are dropped. nullopt when the bus closed, the deadline passed or
  // the stop descriptor became readable (`error` says which).
  std::optional<Message> Call(const Message& call, Clock::time_point deadline, std::string& error);
  // Handles what arrives until `done` returns true; false as Call fails.
  bool Process(const std::function<bool()>& done, Clock::time_point deadline, std::string& error);

  void Reply(const Message& call, std::string_view signature = {}, std::vector<std::uint8_t> body = {});
  void ReplyError(const Message& call, std::string_view name, std::string_view text);

  const std::string& unique_name() const { return unique_name_; }
  bool stopped() const { return stopped_; }

 private:
  Connection(UniqueFd fd, int stop_fd) : fd_(std::move(fd)), stop_fd_(stop_fd) {}
  // Reads what the socket holds into the buffer; false when it closed or failed.
  bool Receive(Clock::time_point deadline, std::string& error);
  std::optional<Message> NextMessage(std::string& error);

  UniqueFd fd_;
  int stop_fd_;
  bool stopped_ = false;
  std::uint32_t serial_ = 0;
  std::vector<std::uint8_t> in_;
  std::vector<UniqueFd> in_fds_;
  CallHandler handler_;
  std::function<void(Message&)> replies_;
  std::string unique_name_;
};

// A method call to `destination`.
Message MethodCall(std::string_view destination, std::string_view path, std::string_view interface,
                   std::string_view member, std::string_view signature = {}, std::vector<std::uint8_t> body = {});

}  // namespace korvane::phone::dbus
