#include "platform/linux/realtime/realtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <QDBusMessage>
#include <cerrno>
#include <cstring>

namespace korvane::realtime {

namespace {

const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");

// false when the limit could not be set; a limit already lower stays.
bool LimitRunTime() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  const auto wanted = rlim_t(kRunLimit.count());
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= wanted && limit.rlim_cur <= limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max = wanted;
  return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

}  // namespace

Outcome MakeRealtime(pid_t thread, const QDBusConnection& systemBus, std::chrono::milliseconds wait) {
  if (!LimitRunTime()) {
    return {false,
            std::string("Korvane's audio thread keeps the usual priority: its real-time limit could not be set (") +
                std::strerror(errno) + ")"};
  }
  sched_param param{};
  param.sched_priority = kPriority;
  // Given a thread's id, the kernel sets that thread's policy alone.
  if (sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    return {true, "Korvane's audio thread runs at real-time priority (SCHED_FIFO " + std::to_string(kPriority) + ")"};
  }
  const int refused = errno;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("MakeThreadRealtime"));
  call << quint64(thread) << quint32(kPriority);
  const QDBusMessage reply = systemBus.call(call, QDBus::Block, int(wait.count()));
  if (reply.type() == QDBusMessage::ReplyMessage) {
    return {true, "Korvane's audio thread runs at real-time priority (RealtimeKit, " + std::to_string(kPriority) + ")"};
  }
  return {false, std::string("Korvane's audio thread keeps the usual priority: not allowed here (") +
                     std::strerror(refused) + "), and RealtimeKit refused: " + reply.errorMessage().toStdString()};
}

}  // namespace korvane::realtime
