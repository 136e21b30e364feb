#include "platform/linux/wayland/data_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "platform/linux/wayland/connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace korvane::wayland {

namespace {

// Plain text under the names that Wayland and X clients ask for, the preferred one first.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// A transfer to another client may not hold the main loop for longer than this.
constexpr std::chrono::milliseconds kSendLimit{1000};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes what the pipe takes now of `data`, without waiting: the count written, or -1 when the reader is
// gone or the pipe failed. A reader that left early must not end this process with SIGPIPE.
long writeSome(int fd, std::string_view data) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  long written = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      written += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;  // full: the rest when the reader has taken some
    } else {
      written = -1;  // EPIPE: the reader went away
      break;
    }
  }
  if (!wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

// One reader's copy of the text, sent from the main loop as its pipe takes it, and given up (the pipe
// closed) when it has not all gone within kSendLimit: a reader that never reads holds nothing but this.
class Transfer {
 public:
  Transfer(Fd fd, std::string text, std::function<void(Transfer*)> finished)
      : fd_(std::move(fd)), text_(std::move(text)), finished_(std::move(finished)) {}

  // Sends what fits now; true when nothing is left to send later.
  bool start() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return true;
    if (send()) return true;
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Write);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      if (send()) finished_(this);
    });
    limit_ = std::make_unique<QTimer>();
    limit_->setSingleShot(true);
    QObject::connect(limit_.get(), &QTimer::timeout, [this] { finished_(this); });
    limit_->start(kSendLimit);
    return false;
  }

  ~Transfer() {
    // May end inside its notifier's or its timer's signal: Qt deletes them once that has returned.
    if (notifier_) {
      QObject::disconnect(notifier_.get(), nullptr, nullptr, nullptr);
      notifier_->setEnabled(false);
      notifier_.release()->deleteLater();
    }
    if (limit_) {
      QObject::disconnect(limit_.get(), nullptr, nullptr, nullptr);
      limit_->stop();
      limit_.release()->deleteLater();
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

 private:
  bool send() {
    const long n = writeSome(fd_.get(), std::string_view(text_).substr(sent_));
    if (n < 0) return true;
    sent_ += static_cast<std::size_t>(n);
    return sent_ == text_.size();
  }

  Fd fd_;
  std::string text_;
  std::size_t sent_ = 0;
  std::function<void(Transfer*)> finished_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> limit_;
};

// The two protocols have the same requests and events under different names.
#define KORVANE_DATA_CONTROL_API(Name, p, maxVersion)                                                              \
  struct Name {                                                                                                    \
    using Manager = p##_manager_v1;                                                                                \
    using Device = p##_device_v1;                                                                                  \
    using Source = p##_source_v1;                                                                                  \
    using Offer = p##_offer_v1;                                                                                    \
    using DeviceListener = p##_device_v1_listener;                                                                 \
    using SourceListener = p##_source_v1_listener;                                                                 \
    using OfferListener = p##_offer_v1_listener;                                                                   \
    static constexpr std::uint32_t kMaxVersion = maxVersion;                                                       \
    static const wl_interface* managerInterface() { return &p##_manager_v1_interface; }                            \
    static Source* createSource(Manager* m) { return p##_manager_v1_create_data_source(m); }                       \
    static Device* getDevice(Manager* m, wl_seat* seat) { return p##_manager_v1_get_data_device(m, seat); }        \
    static void destroy(Manager* m) { p##_manager_v1_destroy(m); }                                                 \
    static void listen(Device* d, const DeviceListener* l, void* data) { p##_device_v1_add_listener(d, l, data); } \
    static void setSelection(Device* d, Source* s) { p##_device_v1_set_selection(d, s); }                          \
    static void destroy(Device* d) { p##_device_v1_destroy(d); }                                                   \
    static void listen(Source* s, const SourceListener* l, void* data) { p##_source_v1_add_listener(s, l, data); } \
    static void offer(Source* s, const char* type) { p##_source_v1_offer(s, type); }                               \
    static void destroy(Source* s) { p##_source_v1_destroy(s); }                                                   \
    static void listen(Offer* o, const OfferListener* l, void* data) { p##_offer_v1_add_listener(o, l, data); }    \
    static void receive(Offer* o, const char* type, int fd) { p##_offer_v1_receive(o, type, fd); }                 \
    static void destroy(Offer* o) { p##_offer_v1_destroy(o); }                                                     \
  }

// Version 1 of each is all this needs (wlroots' version 2 adds the primary selection).
KORVANE_DATA_CONTROL_API(ExtApi, ext_data_control, 1);
KORVANE_DATA_CONTROL_API(WlrApi, zwlr_data_control, 1);
#undef KORVANE_DATA_CONTROL_API

}  // namespace

class DataControlClipboard::Session {
 public:
  virtual ~Session() = default;
  virtual void clear() = 0;
  virtual bool store(const std::string& text, Clock::time_point deadline) = 0;
  virtual const char* protocol() const = 0;
};

namespace {

template <class Api>
class Protocol final : public DataControlClipboard::Session {
 public:
  Protocol(std::unique_ptr<Connection> connection, const Connection::Global& global)
      : connection_(std::move(connection)) {
    manager_ = static_cast<typename Api::Manager*>(wl_registry_bind(
        connection_->registry(), global.name, Api::managerInterface(), std::min(global.version, Api::kMaxVersion)));
    device_ = Api::getDevice(manager_, connection_->seat());
    Api::listen(device_, &kDeviceListener, this);
  }

  ~Protocol() override {
    for (auto& [offer, types] : types_) Api::destroy(static_cast<typename Api::Offer*>(offer));
    if (source_) Api::destroy(source_);
    Api::destroy(device_);
    Api::destroy(manager_);
    connection_->flush();
  }

  // The first selection event follows the binding of the device.
  bool ready(Clock::time_point deadline) { return connection_->roundtrip(deadline) && !finished_; }
  void serveFromMainLoop() { connection_->serveFromMainLoop(); }

  const char* protocol() const override { return Api::managerInterface()->name; }

  void clear() override {
    if (finished_) return;
    Api::setSelection(device_, nullptr);
    dropSource();
    connection_->flush();
  }

  bool store(const std::string& text, Clock::time_point deadline) override {
    if (finished_ || connection_->failed()) return false;
    // Selection events still on their way (the one that answers a clear() just before, say) would otherwise
    // be taken for the answer to this store, and their offer read back instead of ours.
    if (!connection_->roundtrip(deadline) || finished_) return false;
    typename Api::Source* source = Api::createSource(manager_);
    Api::listen(source, &kSourceListener, this);
    for (const char* type : kTextTypes) Api::offer(source, type);
    const int before = selections_;
    Api::setSelection(device_, source);
    dropSource();  // after the new one took its place, so that the selection is never empty meanwhile
    source_ = source;
    text_ = text;
    // The compositor announces the new selection to every data-control device, this one included.
    while (selections_ == before && !finished_ && Clock::now() < deadline) {
      if (!connection_->step(msLeft(deadline))) return false;
    }
    if (selections_ == before || !selection_) return false;
    return readSelection(deadline) == std::optional<std::string>(text);
  }

 private:
  // The current selection's text as the compositor hands it to a reader; none when it offers no text or
  // the transfer does not finish in time.
  std::optional<std::string> readSelection(Clock::time_point deadline) {
    const std::vector<std::string>& offered = types_[selection_];
    const char* const* type = std::find_if(std::begin(kTextTypes), std::end(kTextTypes), [&](const char* t) {
      return std::find(offered.begin(), offered.end(), t) != offered.end();
    });
    if (type == std::end(kTextTypes)) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    Api::receive(selection_, *type, writeEnd.get());
    connection_->flush();
    writeEnd.reset();  // the compositor has its own copy now; end of file comes when the writer closes
    std::string got;
    // This process may be the writer: its source's send event is dispatched by the same steps.
    const std::size_t most = text_.size() + 1;  // enough to tell a longer text from ours
    while (Clock::now() < deadline) {
      bool readable = false;
      if (!connection_->step(msLeft(deadline), readEnd.get(), &readable)) return std::nullopt;
      if (!readable) continue;
      char chunk[4096];
      const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
      if (n == 0) return got;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return std::nullopt;
      got.append(chunk, static_cast<std::size_t>(n));
      if (got.size() > most) return got;
    }
    return std::nullopt;
  }

  void dropSource() {
    if (source_) Api::destroy(source_);
    source_ = nullptr;
    text_.clear();
  }

  void forget(typename Api::Offer* offer) {
    if (!offer) return;
    types_.erase(offer);
    Api::destroy(offer);
  }

  static void onDataOffer(void* data, typename Api::Device*, typename Api::Offer* offer) {
    auto* self = static_cast<Protocol*>(data);
    self->types_[offer];
    Api::listen(offer, &kOfferListener, self);
  }
  static void onSelection(void* data, typename Api::Device*, typename Api::Offer* offer) {
    auto* self = static_cast<Protocol*>(data);
    if (self->selection_ != offer) self->forget(self->selection_);
    self->selection_ = offer;
    ++self->selections_;
  }
  static void onFinished(void* data, typename Api::Device*) { static_cast<Protocol*>(data)->finished_ = true; }
  static void onPrimarySelection(void* data, typename Api::Device*, typename Api::Offer* offer) {
    auto* self = static_cast<Protocol*>(data);
    if (self->primary_ != offer) self->forget(self->primary_);
    self->primary_ = offer;
  }
  static void onOffer(void* data, typename Api::Offer* offer, const char* type) {
    static_cast<Protocol*>(data)->types_[offer].emplace_back(type);
  }
  static void onSend(void* data, typename Api::Source* source, const char* /*type: all are the same text*/,
                     std::int32_t fd) {
    auto* self = static_cast<Protocol*>(data);
    Fd target(fd);
    if (source != self->source_) return;
    auto transfer = std::make_unique<Transfer>(std::move(target), self->text_, [self](Transfer* done) {
      std::erase_if(self->transfers_, [done](const auto& held) { return held.get() == done; });
    });
    if (!transfer->start()) self->transfers_.push_back(std::move(transfer));
  }
  static void onCancelled(void* data, typename Api::Source* source) {
    // Another client took the selection.
    auto* self = static_cast<Protocol*>(data);
    if (source == self->source_) self->dropSource();
  }

  static constexpr
      typename Api::DeviceListener kDeviceListener{&onDataOffer, &onSelection, &onFinished, &onPrimarySelection};
  static constexpr typename Api::SourceListener kSourceListener{&onSend, &onCancelled};
  static constexpr typename Api::OfferListener kOfferListener{&onOffer};

  std::unique_ptr<Connection> connection_;
  typename Api::Manager* manager_ = nullptr;
  typename Api::Device* device_ = nullptr;
  typename Api::Source* source_ = nullptr;  // ours, while it is the selection
  std::string text_;                        // what it serves
  typename Api::Offer* selection_ = nullptr;
  typename Api::Offer* primary_ = nullptr;
  std::unordered_map<void*, std::vector<std::string>> types_;  // every live offer and its types
  std::vector<std::unique_ptr<Transfer>> transfers_;           // to readers whose pipes were full
  int selections_ = 0;                                         // selection events so far
  bool finished_ = false;                                      // the seat went away
};

template <class Api>
std::unique_ptr<DataControlClipboard::Session> start(std::unique_ptr<Connection> connection,
                                                     const Connection::Global& global, Clock::time_point deadline) {
  auto session = std::make_unique<Protocol<Api>>(std::move(connection), global);
  if (!session->ready(deadline)) return nullptr;
  session->serveFromMainLoop();
  return session;
}

}  // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::Connect(std::chrono::milliseconds limit) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return nullptr;
  const Clock::time_point deadline = Clock::now() + limit;
  std::unique_ptr<Connection> connection = Connection::Open(deadline);
  if (!connection) return nullptr;
  std::unique_ptr<Session> session;
  if (const Connection::Global ext = connection->global(ext_data_control_manager_v1_interface); ext.name != 0) {
    session = start<ExtApi>(std::move(connection), ext, deadline);
  } else if (const Connection::Global wlr = connection->global(zwlr_data_control_manager_v1_interface); wlr.name != 0) {
    session = start<WlrApi>(std::move(connection), wlr, deadline);
  }
  if (!session) return nullptr;
  return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(session)));
}

DataControlClipboard::DataControlClipboard(std::unique_ptr<Session> session) : session_(std::move(session)) {}
DataControlClipboard::~DataControlClipboard() = default;

void DataControlClipboard::clear() { session_->clear(); }

bool DataControlClipboard::store(const std::string& text, std::chrono::milliseconds limit) {
  return session_->store(text, Clock::now() + limit);
}

const char* DataControlClipboard::protocol() const { return session_->protocol(); }

}  // namespace korvane::wayland
