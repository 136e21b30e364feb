#pragma once
// A strand whose thread also watches file descriptors: how a channel delivers its data there.
#include <functional>
#include <memory>

#include "platform/loop.h"

namespace korvane::platform {

class FdStrand : public Strand {
 public:
  class Watch {
   public:
    // Off the strand: returns once no callback of the watch runs, and none follows.
    virtual ~Watch() = default;
    // On the strand (inside the callback, for instance): no further callbacks, also not for a descriptor
    // that has ended.
    virtual void pause() = 0;
  };
  // `readable` runs on the strand, with the watch, each time `fd` has data to read or has ended. Off the
  // strand; the descriptor must stay open while the watch exists.
  virtual std::unique_ptr<Watch> watchReadable(int fd, std::function<void(Watch&)> readable) = 0;
  // Whether the calling thread is the strand's.
  virtual bool onStrand() const = 0;
};

}  // namespace korvane::platform
