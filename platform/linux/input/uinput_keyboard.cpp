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

#ifndef KORVANE_UDEV_RULE_DIR
#define KORVANE_UDEV_RULE_DIR "/usr/share/korvane/udev"
#endif

namespace korvane::desktop {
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

bool setupDevice(int fd) {
  if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd, UI_SET_EVBIT, EV_SYN) < 0 ||
      ioctl(fd, UI_SET_KEYBIT, KEY_FN) < 0)
    return false;
  const input_id id{.bustype = BUS_VIRTUAL, .vendor = 0, .product = 0, .version = 1};
  uinput_setup setup{};
  setup.id = id;
  std::strncpy(setup.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) {
    // Kernels before 4.5 take the description as a write of the legacy structure.
    uinput_user_dev legacy{};
    legacy.id = id;
    std::strncpy(legacy.name, kDeviceName, UINPUT_MAX_NAME_SIZE - 1);
    if (write(fd, &legacy, sizeof legacy) != static_cast<ssize_t>(sizeof legacy)) return false;
  }
  return ioctl(fd, UI_DEV_CREATE) >= 0;
}

QString notificationBody() {
  return QStringLiteral(
             "Install the udev rule 70-korvane-uinput.rules from %1 into /etc/udev/rules.d and load the "
             "uinput module, or add your user to the \u201cinput\u201d group. Then reconnect the phone.")
      .arg(QStringLiteral(KORVANE_UDEV_RULE_DIR));
}

}  // namespace

UinputKeyboard::UinputKeyboard(Logger log, std::string devicePath)
    : log_(std::move(log)), path_(std::move(devicePath)), context_(std::make_unique<QObject>()) {
  settleTimer_ = new QTimer(context_.get());
  settleTimer_->setSingleShot(true);
  settleTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(settleTimer_, &QTimer::timeout, context_.get(), [this] { writeDue(); });
}

UinputKeyboard::~UinputKeyboard() {
  context_.reset();  // drops the timer and any pending notification reply before the fields go
  if (fd_ < 0) return;
  if (virtualDevice_) ioctl(fd_, UI_DEV_DESTROY);
  close(fd_);
}

bool UinputKeyboard::ensureDevice() {
  if (fd_ >= 0) return true;
  const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool character = fstat(fd, &info) == 0 && S_ISCHR(info.st_mode);
  if (character && !setupDevice(fd)) {
    close(fd);
    return false;  // tried again at the next event: the user may have granted access meanwhile
  }
  fd_ = fd;
  virtualDevice_ = character;
  settledAt_ = std::chrono::steady_clock::now() + (character ? kSettleTime : std::chrono::milliseconds{0});
  return true;
}

std::unique_ptr<platform::KeyEvent> UinputKeyboard::createFnEvent(bool keyDown) {
  if (!ensureDevice()) return nullptr;
  return std::make_unique<FnKeyEvent>(keyDown);
}

void UinputKeyboard::postPress(const platform::KeyEvent& down, const platform::KeyEvent& up) {
  const auto* first = dynamic_cast<const FnKeyEvent*>(&down);
  const auto* second = dynamic_cast<const FnKeyEvent*>(&up);
  if (!first || !second || fd_ < 0) return;  // not events of this keyboard
  const auto now = std::chrono::steady_clock::now();
  Press press{now,
              {makeEvent(EV_KEY, KEY_FN, first->keyDown() ? 1 : 0), makeEvent(EV_SYN, SYN_REPORT, 0),
               makeEvent(EV_KEY, KEY_FN, second->keyDown() ? 1 : 0), makeEvent(EV_SYN, SYN_REPORT, 0)}};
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
    write(delayed_.front());
    delayed_.pop_front();
  }
  if (!delayed_.empty()) settleTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(delayed_.front().due - now));
}

void UinputKeyboard::write(const Press& press) {
  // One write for the whole press; uinput takes any whole number of events. A full pipe or a failing
  // device loses the press: posting reports nothing.
  (void)!::write(fd_, press.events.data(), sizeof press.events);
}

bool UinputKeyboard::preflightPostEventAccess() {
  if (fd_ >= 0) return true;
  const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void UinputKeyboard::requestPostEventAccess() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    log_("Korvane cannot ask for access to " + path_ + ": no session bus (" + bus.lastError().message().toStdString() +
         ")");
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)}};
  call << QStringLiteral("Korvane") << notificationId_ << QStringLiteral("input-keyboard")
       << QStringLiteral("Korvane needs permission to press the Fn key") << notificationBody() << QStringList{} << hints
       << int{0};  // 0: stays until the user closes it
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     const QDBusPendingReply<uint> reply = *finished;
                     if (reply.isError()) {
                       log_("Korvane cannot show the notification about access to " + path_ + ": " +
                            reply.error().name().toStdString() + " " + reply.error().message().toStdString());
                       return;
                     }
                     notificationId_ = reply.value();
                   });
}

}  // namespace korvane::desktop
