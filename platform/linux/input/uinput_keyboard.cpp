#include "platform/linux/input/uinput_keyboard.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/l10n/qm_string_tables.h"

namespace korvane::input {
namespace {

constexpr char kDeviceName[] = "Korvane virtual keyboard";
constexpr std::chrono::milliseconds kSettleTime{500};
constexpr int kNotifyTimeoutMs = 5000;

input_event makeEvent(uint16_t type, uint16_t code, int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Makes the virtual keyboard with exactly the chord's keys; empty when it exists, else the step that failed
// and why.
std::string setupDevice(int fd, const Chord& chord) {
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return failed("UI_SET_EVBIT");
  if (ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0) return failed("UI_SET_EVBIT");
  for (const std::uint16_t key : chord)
    if (ioctl(fd, UI_SET_KEYBIT, key) < 0) return failed("UI_SET_KEYBIT");
  const input_id id{.bustype = BUS_VIRTUAL, .vendor = 0, .product = 0, .version = 1};
  uinput_setup setup{};
  setup.id = id;
  std::strncpy(setup.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) {
    // Kernels before 4.5 take the description as a write of the legacy structure.
    uinput_user_dev legacy{};
    legacy.id = id;
    std::strncpy(legacy.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
    if (write(fd, &legacy, sizeof legacy) != static_cast<ssize_t>(sizeof legacy)) return failed("UI_DEV_SETUP");
  }
  if (ioctl(fd, UI_DEV_CREATE) < 0) return failed("UI_DEV_CREATE");
  return {};
}

// The notification's English texts, for a keyboard given no lookup.
const char* englishText(const std::string& key) {
  if (key == l10n::kFnAccessTitleKey) return "Korvane needs permission to press the Fn key";
  return "Korvane cannot open /dev/uinput to press the Fn key. Load the uinput module (sudo modprobe uinput) and "
         "make sure the udev rule 70-korvane-uinput.rules is in /usr/lib/udev/rules.d or /etc/udev/rules.d, then "
         "log in again and reconnect the phone. Or add your user to the \u201cinput\u201d group.";
}

}  // namespace

UinputKeyboard::UinputKeyboard(platform::Log& log, std::string devicePath, Chord chord, ActiveSession active)
    : log_(log),
      path_(std::move(devicePath)),
      chord_(chord.empty() ? Chord{KEY_FN} : std::move(chord)),
      active_(std::move(active)),
      context_(std::make_unique<QObject>()) {
  settleTimer_ = new QTimer(context_.get());
  settleTimer_->setSingleShot(true);
  settleTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(settleTimer_, &QTimer::timeout, context_.get(), [this] { writeDue(); });
  ensureDevice();  // now, so that the device has settled by the first request
}

UinputKeyboard::~UinputKeyboard() {
  context_.reset();  // drops the timer and any pending notification reply before the fields go
  dropDevice();
}

bool UinputKeyboard::ensureDevice() {
  if (fd_.valid()) return true;
  platform::UniqueFd fd(open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    unavailable(failed("open"));
    return false;
  }
  struct stat info {};
  const bool character = fstat(fd.get(), &info) == 0 && S_ISCHR(info.st_mode);
  if (character) {
    if (const std::string why = setupDevice(fd.get(), chord_); !why.empty()) {
      unavailable(why);
      return false;  // tried again at the next check: the user may have granted access meanwhile
    }
  }
  fd_ = std::move(fd);
  virtualDevice_ = character;
  reasonLogged_.clear();
  settledAt_ = std::chrono::steady_clock::now() + (character ? kSettleTime : std::chrono::milliseconds{0});
  return true;
}

void UinputKeyboard::unavailable(const std::string& reason) {
  if (reason == reasonLogged_) return;  // every check asks again; the same reason is told once
  reasonLogged_ = reason;
  log_.line("Korvane cannot press Fn: no virtual keyboard on " + path_ + " (" + reason + ")");
}

void UinputKeyboard::dropDevice() {
  if (fd_.valid() && virtualDevice_) ioctl(fd_.get(), UI_DEV_DESTROY);
  fd_.reset();
  virtualDevice_ = false;
  delayed_.clear();
}

std::unique_ptr<platform::KeyEvent> UinputKeyboard::createFnEvent(bool keyDown) {
  if (!ensureDevice()) return nullptr;
  return std::make_unique<FnKeyEvent>(keyDown);
}

void UinputKeyboard::postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) {
  const auto* first = dynamic_cast<const FnKeyEvent*>(&down);
  const auto* second = dynamic_cast<const FnKeyEvent*>(&up);
  if (!first || !second || !fd_.valid()) return;  // not events of this keyboard
  const auto now = std::chrono::steady_clock::now();
  // The chord's keys go down in order and come up in the reverse order, each with its own report, so that
  // a reader sees the modifiers held before the key they modify.
  Press press{now, {}};
  const auto add = [&press](const Chord& keys, bool keyDown) {
    for (const std::uint16_t key : keys) {
      press.events.push_back(makeEvent(EV_KEY, key, keyDown ? 1 : 0));
      press.events.push_back(makeEvent(EV_SYN, SYN_REPORT, 0));
    }
  };
  const Chord reversed(chord_.rbegin(), chord_.rend());
  add(first->keyDown() ? chord_ : reversed, first->keyDown());
  add(second->keyDown() ? chord_ : reversed, second->keyDown());
  if (now >= settledAt_ && delayed_.empty()) {
    write(press);
    return;
  }
  // Every press of a run that began before the device settled is shifted by the same time, so that
  // the run keeps its order and its spacing.
  press.due = now + kSettleTime;
  delayed_.push_back(press);
  if (!settleTimer_->isActive()) settleTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(press.due - now));
}

void UinputKeyboard::writeDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!delayed_.empty() && delayed_.front().due <= now) {
    const Press press = delayed_.front();
    delayed_.pop_front();
    write(press);  // may give the device up, and the presses still waiting with it
  }
  if (!delayed_.empty()) settleTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - now));
}

void UinputKeyboard::write(const Press& press) {
  // A press of a run that outlasts the session's turn on the seat would reach whoever is active now.
  if (!sessionActive()) return;
  // One write for the whole press; uinput takes any whole number of events. A full pipe loses the press:
  // posting reports nothing. A device that went away is given up, so that the next check tells the truth.
  const std::size_t bytes = press.events.size() * sizeof(input_event);
  if (::write(fd_.get(), press.events.data(), bytes) >= 0 || errno == EAGAIN || errno == EINTR) return;
  const std::string why = failed("write");
  dropDevice();
  unavailable(why);
}

bool UinputKeyboard::sessionActive() {
  if (!active_ || active_()) {
    inactiveTold_ = false;
    return true;
  }
  return false;
}

bool UinputKeyboard::preflightPostEventAccess() { return sessionActive() && ensureDevice(); }

void UinputKeyboard::requestPostEventAccess() {
  // Access to the device is not what is missing: the keys would reach the user of the active session.
  if (!sessionActive()) {
    if (!inactiveTold_)
      log_.line(
          "Korvane presses no keys while another session is active on this seat: the phone's function "
          "requests are refused until this session is active again");
    inactiveTold_ = true;
    return;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_.line("Korvane cannot ask for access to " + path_ + ": no session bus (" +
              bus.lastError().message().toStdString() + ")");
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
  const auto text = [this](const char* key) {
    return QString::fromStdString(texts_ ? texts_(key) : std::string(englishText(key)));
  };
  call << QStringLiteral("Korvane") << notificationId_ << QStringLiteral("input-keyboard")
       << text(l10n::kFnAccessTitleKey) << text(l10n::kFnAccessBodyKey) << QStringList{} << hints
       << int{0};  // 0: stays until the user closes it
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     const QDBusPendingReply<uint> reply = *finished;
                     if (reply.isError()) {
                       log_.line("Korvane cannot show the notification about access to " + path_ + ": " +
                                 reply.error().name().toStdString() + " " + reply.error().message().toStdString());
                       return;
                     }
                     notificationId_ = reply.value();
                   });
}

}  // namespace korvane::input
