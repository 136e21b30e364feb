#include "tools/phone/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace korvane::phone {

bool Interrupt::Install() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return false;
  fd_ = dbus::UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd_.get() < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  return true;
}

bool Interrupt::Check() {
  signalfd_siginfo info;
  while (fd_.get() >= 0 && read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    requested_ = true;
  }
  return requested_;
}

}  // namespace korvane::phone
