/*
 * Speaks the D-Bus wire protocol over a unix socket without a D-Bus library. Writer and Serialize
 * produce messages, while Reader, MessageLength and Parse check and decode them into trees of
 * Value. Connection::Open authenticates and says Hello; after that, Call sends a request and runs
 * Process until the matching reply arrives. Process takes messages from the buffer through
 * NextMessage, routes calls to the handler and replies to the waiting Call, and lets Receive
 * refill the buffer. Bytes and descriptors arrive together but are queued separately, and are
 * matched up again in message order.
 */
#include "tools/phone/dbus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::phone::dbus {
namespace {

constexpr std::size_t kMaxMessage = 128u << 20;  // the protocol's own limit
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxFdsPerRead = 16;

// Alignment depends on a type's first letter alone: strings and arrays align to their 4-byte
// length, structs and dictionary entries to 8. Signatures and variants begin with a single length
// byte, so they need no padding.
std::size_t AlignmentOf(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;  // y g v
  }
}

bool IsBasic(char type) { return std::string_view("ybnqiuxtdhsog").find(type) != std::string_view::npos; }

// Rounds up to a multiple of n: 5 with n = 4 gives (5 + 3) / 4 * 4 = 8, and 8 stays 8.
std::size_t Aligned(std::size_t at, std::size_t n) { return (at + n - 1) / n * n; }

// Reads values at their alignment, relative to the start of `data`, in the message's byte order.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool big_endian, std::size_t at = 0)
      : data_(data), big_(big_endian), at_(at) {}

  // Padding bytes must be zero by the protocol, so anything else fails the message. On success at_
  // never exceeds the data's size, which keeps the subtractions in Unsigned and Text from wrapping
  // around.
  bool Align(std::size_t n) {
    const std::size_t next = Aligned(at_, n);
    if (next > data_.size()) return false;
    for (; at_ < next; ++at_) {
      if (data_[at_] != 0) return false;
    }
    return true;
  }
  // Builds the value from its most significant byte down. For the little-endian bytes 34 12, k is
  // 1 and then 0, giving 0x12 and then 0x1234. Signed numbers are not sign-extended and doubles
  // stay raw bits, so a 16-bit -1 reads as 65535.
  bool Unsigned(std::size_t size, std::uint64_t& v) {
    if (!Align(size) || data_.size() - at_ < size) return false;
    v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::size_t k = big_ ? i : size - 1 - i;
      v = (v << 8) | data_[at_ + k];
    }
    at_ += size;
    return true;
  }
  // The length excludes the terminating zero, which must still lie within the data; that is why a
  // length equal to the remaining bytes is refused. With 4 bytes left, length 3 is the longest
  // accepted. Embedded zeros are refused too.
  bool Text(std::size_t length_size, std::string& out) {
    std::uint64_t length = 0;
    if (!Unsigned(length_size, length) || length >= data_.size() - at_ || data_[at_ + length] != 0) return false;
    out.assign(reinterpret_cast<const char*>(data_.data() + at_), length);
    if (out.find('\0') != std::string::npos) return false;
    at_ += length + 1;
    return true;
  }
  std::size_t at() const { return at_; }
  std::size_t size() const { return data_.size(); }

  bool Decode(std::string_view sig, std::size_t& pos, int depth, Value& out);

 private:
  std::span<const std::uint8_t> data_;
  bool big_;
  std::size_t at_;
};

// Decodes the one complete type at sig[pos] and moves pos past it. Containers put their elements
// in out.items and recurse with a greater depth, so nesting beyond kMaxDepth fails instead of
// exhausting the stack. After a failure `out` may be partly filled and the reader's position is of
// no further use.
bool Reader::Decode(std::string_view sig, std::size_t& pos, int depth, Value& out) {
  if (depth > kMaxDepth || pos >= sig.size()) return false;
  const char type = sig[pos];
  out.type = type;
  switch (type) {
    case 'y':
      ++pos;
      return Unsigned(1, out.number);
    case 'n':
    case 'q':
      ++pos;
      return Unsigned(2, out.number);
    case 'b':
      ++pos;
      return Unsigned(4, out.number) && out.number <= 1;
    case 'i':
    case 'u':
    case 'h':
      ++pos;
      return Unsigned(4, out.number);
    case 'x':
    case 't':
    case 'd':
      ++pos;
      return Unsigned(8, out.number);
    case 's':
    case 'o':
      ++pos;
      return Text(4, out.text);
    case 'g':
      ++pos;
      return Text(1, out.text);
    // A variant carries its own signature, which must be exactly one complete type. The signature
    // stays in out.text and the value becomes the single item, so items[0] exists after every
    // successful decode. The same reader goes on, because alignment still counts from the start of
    // the data.
    case 'v': {
      ++pos;
      if (!Text(1, out.text)) return false;
      std::size_t inner = 0;
      if (CompleteTypeEnd(out.text, 0) != out.text.size()) return false;
      out.items.emplace_back();
      return Decode(out.text, inner, depth + 1, out.items.back());
    }
    // The element type is decoded anew from `element` for each item, and pos jumps to end_of_type
    // afterwards, since an empty array decodes no element that could advance it. The length does
    // not count the padding before the first element, so the alignment comes before `end` is
    // computed. An element that runs past `end` makes the final comparison fail.
    case 'a': {
      const std::size_t element = pos + 1;
      const std::size_t end_of_type = CompleteTypeEnd(sig, pos, depth);
      if (end_of_type == std::string_view::npos) return false;
      std::uint64_t length = 0;
      if (!Unsigned(4, length) || length > (64u << 20) || !Align(AlignmentOf(sig[element]))) return false;
      if (length > size() - at_) return false;
      const std::size_t end = at_ + length;
      while (at_ < end) {
        std::size_t p = element;
        out.items.emplace_back();
        if (!Decode(sig, p, depth + 1, out.items.back())) return false;
      }
      pos = end_of_type;
      return at_ == end;
    }
    case '(':
    case '{': {
      const char close = type == '(' ? ')' : '}';
      if (!Align(8)) return false;
      ++pos;
      while (pos < sig.size() && sig[pos] != close) {
        out.items.emplace_back();
        if (!Decode(sig, pos, depth + 1, out.items.back())) return false;
      }
      if (pos >= sig.size()) return false;
      ++pos;
      return !out.items.empty();
    }
    default:
      return false;
  }
}

std::string Reason(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Rounds up, so that 0.4 ms left becomes 1 and not a zero timeout that would spin. The cap of one
// minute keeps the value within int; Receive polls again when it wakes before the deadline.
int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// The field codes of the header.
enum Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address value with its %XX escapes undone; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // Both digits must be present: "%2" at the end of the value has i + 2 equal to its size and is
    // refused. "%2f" becomes 2 * 16 + 15 = 47, the slash.
    if (i + 2 >= v.size()) return std::nullopt;
    const int high = HexValue(v[i + 1]);
    const int low = HexValue(v[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// Without the self-check, assigning an object to itself would close the descriptor and then keep
// its number. Ownership leaves `other`, which holds -1 afterwards.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Pads relative to the start of this writer's buffer. That also suits a body built on its own,
// because Serialize places bodies at a multiple of 8, the largest alignment there is.
void Writer::Align(std::size_t n) { bytes_.resize(Aligned(bytes_.size(), n), 0); }

void Writer::Byte(std::uint8_t v) { bytes_.push_back(v); }

void Writer::U16(std::uint16_t v) {
  Align(2);
  bytes_.push_back(static_cast<std::uint8_t>(v));
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Writer::U32(std::uint32_t v) {
  Align(4);
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
}

void Writer::Signature(std::string_view s) {
  Byte(static_cast<std::uint8_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
}

// Leaves a zero length for EndArray to fill in. Its position is taken after U32, which may itself
// have padded. In an empty writer with element '{', the length sits at 0 and the elements start at
// 8; after 20 bytes of elements the buffer holds 28, and EndArray stores 28 - 8 = 20.
Writer::Array Writer::BeginArray(char element) {
  U32(0);
  const std::size_t length_at = bytes_.size() - 4;
  Align(AlignmentOf(element));
  return {length_at, bytes_.size()};
}

void Writer::EndArray(const Array& array) {
  const auto length = static_cast<std::uint32_t>(bytes_.size() - array.start);
  for (std::size_t i = 0; i < 4; ++i) bytes_[array.length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// Looks a string key up in a dictionary and returns the first match, with one variant layer
// removed, so a{sv} and a{sa{sv}} can be searched alike. The pointer refers into this Value and is
// valid no longer than its items are. Anything but an array gives null.
const Value* Value::Find(std::string_view key) const {
  if (type != 'a') return nullptr;
  for (const Value& entry : items) {
    if (entry.type == '{' && entry.items.size() == 2 && entry.items[0].text == key) {
      const Value& v = entry.items[1];
      return v.type == 'v' && !v.items.empty() ? &v.items[0] : &v;
    }
  }
  return nullptr;
}

// Returns the index just past the complete type starting at `at`, or npos if it is malformed or
// too deeply nested. For "a{sv}" at 0, the array looks at 1, where '{' is allowed because 'a'
// precedes it; the key is at 2, the value ends at 4, '}' is there, and the result is 5. Empty
// structs are refused, so an array element always takes up bytes and decoding an array makes
// progress.
std::size_t CompleteTypeEnd(std::string_view sig, std::size_t at, int depth) {
  if (depth > kMaxDepth || at >= sig.size()) return std::string_view::npos;
  const char c = sig[at];
  if (IsBasic(c) || c == 'v') return at + 1;
  if (c == 'a') return CompleteTypeEnd(sig, at + 1, depth + 1);
  if (c == '(') {
    std::size_t p = at + 1;
    if (p < sig.size() && sig[p] == ')') return std::string_view::npos;
    while (p < sig.size() && sig[p] != ')') {
      p = CompleteTypeEnd(sig, p, depth + 1);
      if (p == std::string_view::npos) return p;
    }
    return p < sig.size() ? p + 1 : std::string_view::npos;
  }
  if (c == '{') {
    // Only as an array's element: a basic key and one value.
    if (at == 0 || sig[at - 1] != 'a' || at + 1 >= sig.size() || !IsBasic(sig[at + 1])) return std::string_view::npos;
    const std::size_t p = CompleteTypeEnd(sig, at + 2, depth + 1);
    if (p == std::string_view::npos || p >= sig.size() || sig[p] != '}') return std::string_view::npos;
    return p + 1;
  }
  return std::string_view::npos;
}

// Appends one Value per complete type in the signature and succeeds only if the whole body is used
// up. It reads little-endian, which holds for parsed messages because Parse refuses big-endian
// ones with a body. Values decoded before a failure remain in `out`.
bool Decode(std::span<const std::uint8_t> body, std::string_view signature, std::vector<Value>& out) {
  Reader r(body, false);
  std::size_t pos = 0;
  while (pos < signature.size()) {
    if (CompleteTypeEnd(signature, pos) == std::string_view::npos) return false;
    out.emplace_back();
    if (!r.Decode(signature, pos, 0, out.back())) return false;
  }
  return r.at() == body.size();
}

// Writes the fixed header, the array of header fields and the body. Empty texts and zero numbers
// are left out, as absent fields. The sender is not written, since the bus fills it in. The
// padding after EndArray belongs to the header but not to the array's length, so those two steps
// cannot be swapped.
std::vector<std::uint8_t> Serialize(const Message& m, std::uint32_t serial) {
  Writer w;
  w.Byte('l');
  w.Byte(static_cast<std::uint8_t>(m.type));
  w.Byte(m.flags);
  w.Byte(1);
  w.U32(static_cast<std::uint32_t>(m.body.size()));
  w.U32(serial);
  const auto fields = w.BeginArray('(');
  const auto text = [&](Field code, char type, const std::string& value) {
    if (value.empty()) return;
    w.BeginStruct();
    w.Byte(code);
    w.Signature(std::string(1, type));
    if (type == 'g') {
      w.Signature(value);
    } else {
      w.String(value);
    }
  };
  const auto number = [&](Field code, std::uint32_t value) {
    if (value == 0) return;
    w.BeginStruct();
    w.Byte(code);
    w.Signature("u");
    w.U32(value);
  };
  text(kPath, 'o', m.path);
  text(kInterface, 's', m.interface);
  text(kMember, 's', m.member);
  text(kErrorName, 's', m.error_name);
  number(kReplySerial, m.reply_serial);
  text(kDestination, 's', m.destination);
  text(kSignature, 'g', m.signature);
  number(kUnixFds, m.unix_fds);
  w.EndArray(fields);
  w.Align(8);
  std::vector<std::uint8_t> out = w.bytes();
  out.insert(out.end(), m.body.begin(), m.body.end());
  return out;
}

// Distinguishes three outcomes: nullopt for bytes that cannot be a message, 0 for one not yet
// complete, otherwise its total length. With 109 bytes of fields and a body of 20, the header is
// 16 + 109 = 125, padded to 128, and the total is 148. The sums use 64 bits, so two 32-bit lengths
// cannot overflow before they are checked against the limit.
std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  if (data[0] != 'l' && data[0] != 'B') return std::nullopt;
  if (data.size() < 16) return 0;
  if (data[3] != 1) return std::nullopt;
  Reader r(data, data[0] == 'B', 4);
  std::uint64_t body = 0;
  std::uint64_t serial = 0;
  std::uint64_t fields = 0;
  r.Unsigned(4, body);
  r.Unsigned(4, serial);
  r.Unsigned(4, fields);
  const std::uint64_t total = Aligned(16 + fields, 8) + body;
  if (fields > kMaxMessage || body > kMaxMessage || total > kMaxMessage) return std::nullopt;
  return data.size() < total ? 0 : static_cast<std::size_t>(total);
}

// Takes exactly one whole message, as measured by MessageLength. Decoding the fields as "a(yv)"
// guarantees that an accepted entry has a code and a variant with one value, which the unchecked
// indexing below depends on. The body must begin right after the padded header and end with the
// data.
std::optional<Message> Parse(std::span<const std::uint8_t> data) {
  const auto length = MessageLength(data);
  if (!length || *length == 0 || *length != data.size()) return std::nullopt;
  Message m;
  m.type = static_cast<MessageType>(data[1]);
  m.flags = data[2];
  Reader r(data, data[0] == 'B', 4);
  std::uint64_t body = 0;
  std::uint64_t serial = 0;
  r.Unsigned(4, body);
  r.Unsigned(4, serial);
  m.serial = static_cast<std::uint32_t>(serial);
  Value fields;
  std::size_t pos = 0;
  if (!r.Decode("a(yv)", pos, 0, fields) || !r.Align(8) || r.at() + body != data.size()) return std::nullopt;
  for (const Value& field : fields.items) {
    const Value& v = field.items[1].items[0];
    switch (field.items[0].number) {
      case kPath:
        if (v.type != 'o') return std::nullopt;
        m.path = v.text;
        break;
      case kInterface:
        m.interface = v.text;
        break;
      case kMember:
        m.member = v.text;
        break;
      case kErrorName:
        m.error_name = v.text;
        break;
      case kReplySerial:
        if (v.type != 'u') return std::nullopt;
        m.reply_serial = static_cast<std::uint32_t>(v.number);
        break;
      case kDestination:
        m.destination = v.text;
        break;
      case kSender:
        m.sender = v.text;
        break;
      case kSignature:
        if (v.type != 'g') return std::nullopt;
        m.signature = v.text;
        break;
      case kUnixFds:
        if (v.type != 'u') return std::nullopt;
        m.unix_fds = static_cast<std::uint32_t>(v.number);
        break;
      default:
        break;  // unknown fields are to be ignored
    }
  }
  // Bodies in the other byte order would need decoding as such; the bus delivers the sender's order.
  if (data[0] == 'B' && body > 0) return std::nullopt;
  m.body.assign(data.begin() + static_cast<long>(data.size() - body), data.end());
  return m;
}

// Walks the semicolon-separated alternatives and returns the first usable unix socket:
// "tcp:host=a;unix:path=/run/x,guid=1" gives "/run/x". Entries of other transports, pairs without
// '=' and broken or empty values are passed over. An abstract name gets a leading zero byte, which
// is how Linux marks it and how Open tells the two kinds apart.
std::optional<std::string> SocketPathOf(std::string_view address) {
  while (!address.empty()) {
    const std::size_t semicolon = address.find(';');
    std::string_view one = address.substr(0, semicolon);
    address = semicolon == std::string_view::npos ? std::string_view{} : address.substr(semicolon + 1);
    if (!one.starts_with("unix:")) continue;
    one.remove_prefix(5);
    while (!one.empty()) {
      const std::size_t comma = one.find(',');
      const std::string_view pair = one.substr(0, comma);
      one = comma == std::string_view::npos ? std::string_view{} : one.substr(comma + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      const auto value = Unescape(pair.substr(eq + 1));
      if (!value || value->empty()) continue;
      if (key == "path") return *value;
      if (key == "abstract") return std::string(1, '\0') + *value;
    }
  }
  return std::nullopt;
}

Message MethodCall(std::string_view destination, std::string_view path, std::string_view interface,
                   std::string_view member, std::string_view signature, std::vector<std::uint8_t> body) {
  Message m;
  m.type = MessageType::kMethodCall;
  m.destination = destination;
  m.path = path;
  m.interface = interface;
  m.member = member;
  m.signature = signature;
  m.body = std::move(body);
  return m;
}

std::unique_ptr<Connection> Connection::Open(std::string_view address, Clock::time_point deadline, int stop_fd,
                                             std::string& error) {
  const auto path = SocketPathOf(address);
  if (!path) {
    error = "the system bus address \"" + std::string(address) + "\" names no unix socket";
    return nullptr;
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  // Equality is refused too, which leaves room for the terminating zero of a file path.
  if (path->size() >= sizeof peer.sun_path) {
    error = "the system bus's socket path is too long";
    return nullptr;
  }
  std::memcpy(peer.sun_path, path->data(), path->size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = Reason("cannot create a socket for the system bus", errno);
    return nullptr;
  }
  // A file path counts its terminating zero, but an abstract name is exactly as long as given,
  // since further bytes would become part of the name. "/run/x" adds 7 to the offset, while a zero
  // byte followed by "bus" adds 4.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + ((*path)[0] ? 1 : 0));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), length) != 0) {
    error = Reason("cannot reach the system bus", errno);
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(std::move(fd), stop_fd));

  // Authentication is a line protocol; each of our lines is answered by one line.
  const auto exchange = [&](const std::string& line, std::string_view expected) -> bool {
    if (send(c->fd_.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      error = Reason("cannot write to the system bus", errno);
      return false;
    }
    for (;;) {
      const auto* begin = c->in_.data();
      const auto end = std::string_view(reinterpret_cast<const char*>(begin), c->in_.size()).find("\r\n");
      if (end != std::string_view::npos) {
        const std::string answer(reinterpret_cast<const char*>(begin), end);
        c->in_.erase(c->in_.begin(), c->in_.begin() + static_cast<long>(end + 2));
        if (!answer.starts_with(expected)) {
          error = "the system bus refused the connection (" + answer + ")";
          return false;
        }
        return true;
      }
      if (c->in_.size() > 4096) {
        error = "the system bus answered with an overlong line";
        return false;
      }
      if (!c->Receive(deadline, error)) return false;
    }
  };
  // EXTERNAL takes the decimal user id as the hex codes of its digits: 1000 is sent as 31303030.
  // The bus compares it with the credentials of the socket's peer.
  std::string uid_hex;
  for (const char digit : std::to_string(getuid())) {
    static const char kHex[] = "0123456789abcdef";
    uid_hex += kHex[static_cast<unsigned char>(digit) >> 4];
    uid_hex += kHex[static_cast<unsigned char>(digit) & 0xF];
  }
  // The protocol requires a single zero byte before the first line. Descriptor passing has to be
  // agreed before BEGIN, for without it the bus would not deliver messages that carry sockets.
  if (!exchange(std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n", "OK ")) return nullptr;
  if (!exchange("NEGOTIATE_UNIX_FD\r\n", "AGREE_UNIX_FD")) return nullptr;
  const std::string begin = "BEGIN\r\n";
  if (send(c->fd_.get(), begin.data(), begin.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(begin.size())) {
    error = Reason("cannot write to the system bus", errno);
    return nullptr;
  }
  // Hello must be the first message on a new connection; the bus answers with the unique name it
  // has assigned.
  const auto hello = c->Call(
      MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"), deadline, error);
  if (!hello) return nullptr;
  std::vector<Value> name;
  if (hello->type != MessageType::kMethodReturn || hello->signature != "s" || !Decode(hello->body, "s", name)) {
    error = "the system bus did not accept the connection";
    return nullptr;
  }
  c->unique_name_ = name[0].text;
  return c;
}

// Returns the serial used, or 0 on failure. Zero is not a valid serial, so the counter skips it
// when it wraps around. The loop resumes after short writes, because a message cut off midway
// would leave the stream unreadable for the bus.
std::uint32_t Connection::Send(const Message& m) {
  if (++serial_ == 0) ++serial_;
  const std::vector<std::uint8_t> bytes = Serialize(m, serial_);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  return serial_;
}

void Connection::Reply(const Message& call, std::string_view signature, std::vector<std::uint8_t> body) {
  if (call.flags & kNoReplyExpected) return;
  Message r;
  r.type = MessageType::kMethodReturn;
  r.reply_serial = call.serial;
  r.destination = call.sender;
  r.signature = signature;
  r.body = std::move(body);
  Send(r);
}

void Connection::ReplyError(const Message& call, std::string_view name, std::string_view text) {
  if (call.flags & kNoReplyExpected) return;
  Message r;
  r.type = MessageType::kError;
  r.reply_serial = call.serial;
  r.destination = call.sender;
  r.error_name = name;
  Writer w;
  w.String(text);
  r.signature = std::string(1, 's');  // not = "s": GCC 12 at -O3 warns of an overlap that is not there
  r.body = w.bytes();
  Send(r);
}

// Waits for one batch of input and appends it to in_ and in_fds_, without interpreting it. The
// stop descriptor is checked before the data, so a stop request wins even when messages are
// waiting.
bool Connection::Receive(Clock::time_point deadline, std::string& error) {
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int timeout = PollTimeout(deadline);
    const int n = poll(p, stop_fd_ >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Reason("waiting for the system bus failed", errno);
      return false;
    }
    if (stop_fd_ >= 0 && (p[1].revents & POLLIN)) {
      stopped_ = true;
      error = "interrupted";
      return false;
    }
    if (n == 0) {
      // poll may time out ahead of the deadline because PollTimeout caps a wait: with 150 s left
      // it sleeps for 60, 60 and 30 s before giving up.
      if (Clock::now() < deadline) continue;
      error = "no answer from BlueZ in time";
      return false;
    }
    std::uint8_t chunk[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    iovec iov{chunk, sizeof chunk};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Descriptors are stored before the result is judged, so that those already received are not
    // lost track of when an error return follows. They are copied with memcpy since control data
    // need not be aligned for int.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        in_fds_.emplace_back(fd);
      }
    }
    if (got < 0) {
      error = Reason("reading from the system bus failed", errno);
      return false;
    }
    if (got == 0) {
      error = "the system bus closed the connection";
      return false;
    }
    if (msg.msg_flags & MSG_CTRUNC) {
      error = "the system bus sent more descriptors than expected";
      return false;
    }
    in_.insert(in_.end(), chunk, chunk + got);
    return true;
  }
}

// An empty result has two meanings, told apart by `error`: unchanged means that more bytes are
// needed, set means that the stream cannot be continued. Descriptors carry no message number of
// their own, so each message takes its declared count from the front of in_fds_, and messages must
// be taken in order of arrival.
std::optional<Message> Connection::NextMessage(std::string& error) {
  const auto length = MessageLength(in_);
  if (!length) {
    error = "the system bus sent a message that cannot be read";
    return std::nullopt;
  }
  if (*length == 0) return std::nullopt;
  auto m = Parse(std::span(in_).first(*length));
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(*length));
  if (!m) {
    error = "the system bus sent a message that cannot be read";
    return std::nullopt;
  }
  if (m->unix_fds > in_fds_.size()) {
    error = "a message on the system bus came without its descriptors";
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < m->unix_fds; ++i) m->fds.push_back(std::move(in_fds_[i]));
  in_fds_.erase(in_fds_.begin(), in_fds_.begin() + m->unix_fds);
  return m;
}

// Sends the call and processes messages until the reply with its serial arrives; an error reply is
// returned like any other, and the caller checks its type. Calls may nest when a handler makes
// one: the previous reply function is kept in `others` and still receives replies that are not for
// this call. It is put back on both outcomes, because the lambda refers to locals.
std::optional<Message> Connection::Call(const Message& call, Clock::time_point deadline, std::string& error) {
  const std::uint32_t serial = Send(call);
  if (serial == 0) {
    error = Reason("cannot write to the system bus", errno);
    return std::nullopt;
  }
  std::optional<Message> reply;
  auto others = std::move(replies_);
  replies_ = [&](Message& m) {
    if (m.reply_serial == serial) {
      reply = std::move(m);
    } else if (others) {
      others(m);
    }
  };
  const bool ok = Process([&] { return reply.has_value(); }, deadline, error);
  replies_ = std::move(others);
  if (!ok) return std::nullopt;
  return reply;
}

// Works through the buffered messages before it reads more, since one read can bring several and
// waiting first could block with the answer already in hand. `done` is tested after each message,
// so later ones stay buffered for the next run. `error` is cleared at the start because
// NextMessage uses it to separate a failure from an incomplete message.
bool Connection::Process(const std::function<bool()>& done, Clock::time_point deadline, std::string& error) {
  error.clear();
  for (;;) {
    while (auto m = NextMessage(error)) {
      switch (m->type) {
        case MessageType::kMethodCall:
          if (handler_) {
            handler_(*this, *m);
          } else {
            ReplyError(*m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
          }
          break;
        case MessageType::kMethodReturn:
        case MessageType::kError:
          if (replies_) replies_(*m);
          break;
        default:
          break;  // signals: nothing here subscribes to any
      }
      if (done()) return true;
    }
    if (!error.empty()) return false;
    if (done()) return true;
    if (!Receive(deadline, error)) return false;
  }
}

}  // namespace korvane::phone::dbus
