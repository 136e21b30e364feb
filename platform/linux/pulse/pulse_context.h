#pragma once
// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio server). Korvane makes one for
// the audio hardware layer and one for the output queues; tests may share one between them.
//
// Threads: libpulse runs its callbacks on the threaded main loop's own thread (named in the options). Every
// other thread reaches the connection only while holding the loop's lock (PulseContext::Lock), and every
// wait for the server is bounded by the timeout given at construction, so a missing or silent server
// gives failures promptly instead of a hang. The loop's thread holds the lock while it runs callbacks; a
// Lock taken there does nothing. The loop's thread is also a strand (strand()): tasks and watched file
// descriptors run there, under the lock, between the server's callbacks.
//
// The connection sends audio inside its messages, never through shared memory with the server: each block
// played through shared memory would wake the loop thread once more when the server hands it back.
#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/fd_strand.h"
#include "platform/linux/pulse/io_event_reuse.h"

namespace korvane::pulse {

class PulseContext {
 public:
  struct Options {
    // The longest any single wait for the server may take (connecting, one query, a stream becoming ready).
    std::chrono::milliseconds timeout{1000};
    std::string applicationName = "Korvane";
    std::string threadName = "korvane-pulse";
    // The longest the server may take to apply a new default device once it accepted the request.
    // PipeWire's session manager applies it on its own schedule, which a busy machine stretches past
    // the timeout of a single query (three seconds and more were seen). The wait is asynchronous, so a
    // generous bound holds nothing up.
    std::chrono::milliseconds applyTimeout{10000};
  };

  // Starts the loop thread; the connection itself is made lazily by the first caller that needs it and
  // made again after the server went away. The server is found the usual libpulse way (PULSE_SERVER,
  // client.conf, the session's runtime directory); the server is never spawned.
  PulseContext();
  explicit PulseContext(Options options);
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  // Told of the connection's life, always under the loop's lock: ready once a new connection is ready (on
  // the loop thread), lost when it fails or is dropped (on the loop thread or on the thread that drops it).
  // A listener outlives its registration.
  class Listener {
   public:
    virtual void connectionReady(pa_context* context) = 0;
    virtual void connectionLost() = 0;

   protected:
    ~Listener() = default;
  };

  // Holds the loop's lock for its lifetime; nothing on the loop thread, which holds it already.
  class Lock {
   public:
    explicit Lock(PulseContext& context);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // The following require the lock.

  // The ready connection, connecting first when there is none; null when the server cannot be reached
  // within the timeout.
  pa_context* connectedLocked();
  // Starts connecting when there is no connection, without waiting for the server: the listener hears
  // when the connection is ready. Does nothing while a connection exists or is being made, nor for a
  // while after the server stopped answering. Also on the loop thread.
  void connectSoonLocked();
  // Connects as connectSoonLocked does and runs `ready` once: with the ready connection, or with null when
  // none can be made now (no loop, a quiet spell after a silent server, a refusal) or the attempt fails or
  // is dropped. Inside this call when the answer is known already (0 is returned then), else on the loop
  // thread; the handle returned then withdraws it (forgetLocked). No time limit of its own: the caller
  // sets the one it needs. Also on the loop thread.
  std::uint64_t whenConnectedLocked(std::function<void(pa_context*)> ready);
  void forgetLocked(std::uint64_t handle);
  // Waits until `done` holds or the timeout (or the shorter `limit`) passes; true when `done` holds.
  // Needs a connection object.
  bool waitLocked(const std::function<bool()>& done);
  bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Waits for an operation whose callback sets `done`, then releases it. false when `op` is null, the
  // operation was cancelled or the server did not answer in time (the connection is then dropped).
  bool awaitLocked(pa_operation* op, const bool& done);
  // Drops the connection after the server failed to answer in time; attempts to connect fail at once for
  // a while, so that a silent server does not hold up every caller for a whole timeout.
  void serverStoppedAnsweringLocked();
  // Drops the connection (the listener hears it lost) and starts a new one at once, without waiting for it;
  // the listener hears when it is ready. Also on the loop thread.
  void reconnectLocked();
  // Wakes every thread waiting in waitLocked; for callbacks on the loop thread.
  void signal();
  // The ready connection if there is one, without connecting.
  pa_context* readyLocked() const;
  // One listener at a time; null removes it. A listener set while a connection is ready is told at once.
  void setListenerLocked(Listener* listener);

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  // The loop thread's kernel id (for its scheduling); 0 without a loop.
  pid_t threadId() const { return threadId_; }
  // The loop's thread as a strand; it outlives nothing of the context's.
  platform::FdStrand& strand();
  std::chrono::milliseconds timeout() const { return options_.timeout; }
  std::chrono::milliseconds applyTimeout() const { return options_.applyTimeout; }

 private:
  bool startLocked();
  void dropContextLocked();
  static void onState(pa_context* context, void* self);
  void tellWaitersLocked(pa_context* ready);

  class LoopStrand;

  Options options_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pid_t threadId_ = 0;  // written once, before the constructor returns
  // Made before the loop runs, freed after it: its io events live as long as the loop.
  std::unique_ptr<IoEventReuse> ioEvents_;
  std::unique_ptr<LoopStrand> strand_;
  pa_context* context_ = nullptr;  // guarded by the loop's lock
  Listener* listener_ = nullptr;   // guarded by the loop's lock
  bool announced_ = false;         // the listener was told that context_ is ready
  // Guarded by the loop's lock: whenConnectedLocked's callers, waiting for context_.
  std::vector<std::pair<std::uint64_t, std::function<void(pa_context*)>>> waiters_;
  std::vector<std::pair<std::uint64_t, std::function<void(pa_context*)>>> telling_;  // being told now
  std::uint64_t lastWaiter_ = 0;
  // After the server failed to answer in time, further connection attempts fail at once until then,
  // so that a silent server does not hold up every caller for a whole timeout.
  std::chrono::steady_clock::time_point quietUntil_{};
};

}  // namespace korvane::pulse
