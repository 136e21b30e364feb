#include "platform/linux/desktop/application.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace korvane::desktop {

namespace {

// The write end of the running instance's socket pair, read by the signal handler.
volatile sig_atomic_t signalWriteFd = -1;
// The signals that end Korvane cleanly: an interrupt, a termination request, and the end of the terminal
// or session it was started from.
constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kQuitSignals)]{};

extern "C" void onTerminationSignal(int signo) {
  const int savedErrno = errno;
  const int fd = signalWriteFd;
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    // Non-blocking: a full buffer means a quit request is already pending.
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

QtApplication::QtApplication() : context_(std::make_unique<QObject>()) {
  // A tray application keeps running with no window open; closing the prompt must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    return;  // signals keep their default action: the process ends without the termination callback
  }
  signalRead_.reset(ends[0]);
  signalWrite_.reset(ends[1]);
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalRead_.get(), QSocketNotifier::Read);
  QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, context_.get(), [this, fd = signalRead_.get()] {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    quitAfterLaunch();
  });
  signalWriteFd = signalWrite_.get();

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &action, &previous[i]);
}

QtApplication::~QtApplication() {
  if (signalWrite_.valid()) {
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) ::sigaction(kQuitSignals[i], &previous[i], nullptr);
    signalWriteFd = -1;
  }
  signalNotifier_.reset();  // before the descriptor it watches closes with the fields
}

void QtApplication::run(platform::ApplicationDelegate& delegate) {
  bool terminated = false;
  launched_ = false;
  QMetaObject::invokeMethod(
      context_.get(),
      [this, &delegate] {
        delegate.applicationDidFinishLaunching();
        launched_ = true;
        if (quitPending_) QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
  // aboutToQuit is emitted once the loop has been told to stop (by exec() on Qt 6.4, by exit() itself on
  // Qt 6.8), before exec() returns, with the application and its windows still intact.
  const QMetaObject::Connection connection =
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(), [&delegate, &terminated] {
        if (terminated) return;
        terminated = true;
        delegate.applicationWillTerminate();
      });
  QApplication::exec();
  QObject::disconnect(connection);
  launched_ = false;
  quitPending_ = false;
  if (!terminated) delegate.applicationWillTerminate();
}

void QtApplication::terminate() {
  // Queued, so that it also works before the loop runs and never unwinds a menu action or a button
  // click halfway.
  QMetaObject::invokeMethod(
      context_.get(), [this] { quitAfterLaunch(); }, Qt::QueuedConnection);
}

void QtApplication::quitAfterLaunch() {
  // A quit queued before run() is delivered ahead of the launch call. Qt 6.4 emitted aboutToQuit only
  // when the loop returned, after the launch call; Qt 6.8 emits it from exit() itself, which would put the
  // termination callback first. So the quit waits for the launch.
  if (!launched_) {
    quitPending_ = true;
    return;
  }
  // exit() (not quit()) ends the loop without asking windows to close: the prompt refuses to be closed
  // from outside.
  QCoreApplication::exit(0);
}

}  // namespace korvane::desktop

namespace korvane::desktop {

namespace {

// What the toolkit says while it connects to the display; shown only when that fails.
struct DisplayAttempt {
  platform::Log* log = nullptr;
  QtMessageHandler previous = nullptr;
  QStringList said;
};
DisplayAttempt* attempt = nullptr;

void duringOpen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    attempt->said.append(message);
    return;
  }
  // The toolkit gives up and would abort: the first thing it said names the display it could not reach.
  const QString why = attempt->said.isEmpty() ? message : attempt->said.front();
  attempt->log->line("Korvane cannot start: no display to show it on (" + why.simplified().toStdString() + ")");
  (void)context;
  ::_exit(1);
}

}  // namespace

std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv, platform::Log& log) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    log.line("Korvane cannot start: no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    ::_exit(1);
  }
  DisplayAttempt here{&log, nullptr, {}};
  attempt = &here;
  here.previous = qInstallMessageHandler(duringOpen);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(here.previous);
  attempt = nullptr;
  for (const QString& message : here.said) qWarning().noquote() << message;  // it worked: pass them on
  return application;
}

SingleInstance::SingleInstance()
    : SingleInstance(QDBusConnection::sessionBus(), qEnvironmentVariable("XDG_RUNTIME_DIR")) {}

SingleInstance::SingleInstance(QDBusConnection bus, const QString& runtimeDirectory) : bus_(std::move(bus)) {
  if (bus_.isConnected() && bus_.interface()) {
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus_.interface()->registerService(QString::fromLatin1(kBusName), QDBusConnectionInterface::DontQueueService,
                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid()) {
      named_ = reply.value() == QDBusConnectionInterface::ServiceRegistered;
      acquired_ = named_;  // anything else: another Korvane holds the name
      return;
    }
    // The bus would not say (a policy of its own, say): the lock below decides instead.
  }
  // No session bus: the user's runtime directory is just as much one per user.
  lock(runtimeDirectory);
}

void SingleInstance::lock(const QString& runtimeDirectory) {
  if (runtimeDirectory.isEmpty() || QDir::isRelativePath(runtimeDirectory)) {
    // A relative directory would name a different place from each working directory.
    problem_ = "no session bus, and XDG_RUNTIME_DIR is not an absolute path";
    return;
  }
  const QByteArray path = QFile::encodeName(runtimeDirectory + QStringLiteral("/korvane.lock"));
  const std::string where = path.toStdString();
  // Not through a symbolic link: another user's link would have us create or lock a file of its choice.
  lock_.reset(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock_.valid()) {
    problem_ = "cannot open the lock " + where + ": " +
               (errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno)));
    return;
  }
  struct stat seen {};
  if (::fstat(lock_.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
    problem_ = "the lock " + where + " is not a regular file";
    lock_.reset();
    return;
  }
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
    acquired_ = true;
  } else if (errno != EWOULDBLOCK) {
    problem_ = "cannot take the lock " + where + ": " + std::strerror(errno);
  }  // else another Korvane holds it
}

SingleInstance::~SingleInstance() {
  if (named_) bus_.interface()->unregisterService(QString::fromLatin1(kBusName));
}

}  // namespace korvane::desktop
