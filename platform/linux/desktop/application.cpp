#include "platform/linux/desktop/application.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <csignal>

namespace korvane::desktop {

namespace {

// The write end of the running instance's socket pair, read by the signal handler.
volatile sig_atomic_t signalWriteFd = -1;
struct sigaction previousInt {};
struct sigaction previousTerm {};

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

void quitLoop() { QCoreApplication::exit(0); }

}  // namespace

QtApplication::QtApplication() : context_(std::make_unique<QObject>()) {
  // A tray application keeps running with no window open; closing the prompt must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe_) != 0) {
    signalPipe_[0] = signalPipe_[1] = -1;
    return;  // signals keep their default action: the process ends without the termination callback
  }
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe_[0], QSocketNotifier::Read);
  QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, context_.get(), [fd = signalPipe_[0]] {
    char bytes[16];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    quitLoop();
  });
  signalWriteFd = signalPipe_[1];

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

QtApplication::~QtApplication() {
  if (signalPipe_[1] >= 0) {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    signalWriteFd = -1;
  }
  signalNotifier_.reset();
  for (int& fd : signalPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void QtApplication::run(platform::ApplicationDelegate& delegate) {
  bool terminated = false;
  QMetaObject::invokeMethod(
      context_.get(), [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  // aboutToQuit is emitted by exec() once the loop has been told to stop, before exec() returns, with
  // the application and its windows still intact.
  const QMetaObject::Connection connection =
      QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(), [&delegate, &terminated] {
        if (terminated) return;
        terminated = true;
        delegate.applicationWillTerminate();
      });
  QApplication::exec();
  QObject::disconnect(connection);
  if (!terminated) delegate.applicationWillTerminate();
}

void QtApplication::terminate() {
  // Queued, so that it also works before the loop runs and never unwinds a menu action or a button
  // click halfway. exit() (not quit()) ends the loop without asking windows to close: the prompt
  // refuses to be closed from outside.
  QMetaObject::invokeMethod(context_.get(), &quitLoop, Qt::QueuedConnection);
}

}  // namespace korvane::desktop
