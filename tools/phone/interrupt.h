#pragma once
// SIGINT and SIGTERM as an event to wait for: blocked in every thread (install before starting any) and
// read through a signalfd, so that a stream ends cleanly, its channel closed, instead of the process
// dying mid-frame.
#include "tools/phone/dbus.h"

namespace korvane::phone {

class Interrupt {
 public:
  // Blocks the two signals in the calling thread (threads started later inherit that) and opens the
  // descriptor; false when it cannot, the signals then left as they were.
  bool Install();
  // Readable while a signal waits to be taken.
  int fd() const { return fd_.get(); }
  // Takes a waiting signal, if any; true from the first signal on.
  bool Check();
  bool requested() const { return requested_; }

 private:
  dbus::UniqueFd fd_;
  bool requested_ = false;
};

}  // namespace korvane::phone
