#pragma once
// Keeps the io events that libpulse frees on a main loop and hands them back when it next asks for one
// on the same descriptor, so that a streaming connection makes no heap allocation per message.
//
// Why: libpulse's socket channel drops its io event whenever it has seen the socket both readable and
// writable, and asks for a new one as soon as it has read (pulsecore/iochannel.c, enable_events). Each
// message from the server is read in two parts (frame header, then payload), so each costs two new io
// events, and a pa_mainloop allocates each. PulseAudio's server sends a playing stream's requests
// through a shared-memory ring, so nothing is read from the socket while it plays; PipeWire's server
// (0.3.65) has no such ring and sends every request over the socket: with a 10 ms minimum request,
// about 94 requests and 188 allocations a second.
//
// How: the io entries of the loop's own interface (the table pa_threaded_mainloop_get_api returns) are
// replaced by ours, before the loop's thread starts; time and defer events, and the table's address,
// stay the loop's, so every caller and every callback sees the same interface as before. A freed event
// stays registered with the loop, listening for what it last listened for, which costs nothing when it
// is asked for again at once from an io callback, as the socket channel does; asked for from anywhere
// else, it wakes the loop, as a new event would. One the loop reports on before it is taken
// back is silenced, and freed for good once its descriptor hung up, failed or was closed, so that a
// closed descriptor never keeps the loop busy.
//
// Threads: libpulse calls the entries on the loop's thread or under its lock, as it does the loop's.
// Make it before the loop runs; destroy it only after the loop was freed.
#include <pulse/mainloop-api.h>

#include <memory>
#include <vector>

namespace korvane::pulse {

class IoEventReuse {
 public:
  explicit IoEventReuse(pa_mainloop_api* loop);
  ~IoEventReuse();
  IoEventReuse(const IoEventReuse&) = delete;
  IoEventReuse& operator=(const IoEventReuse&) = delete;

  struct Event;

 private:
  static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                            void* userdata);
  static void ioEnable(pa_io_event* event, pa_io_event_flags_t events);
  static void ioFree(pa_io_event* event);
  static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy);
  static void onIo(pa_mainloop_api* api, pa_io_event* inner, int fd, pa_io_event_flags_t events, void* userdata);
  void release(Event* event);

  pa_mainloop_api* const api_;
  const pa_mainloop_api loop_;                  // the loop's own entries
  std::vector<std::unique_ptr<Event>> events_;  // every event registered with the loop, kept or in use
  int dispatching_ = 0;                         // inside an io callback, on the loop's thread
};

}  // namespace korvane::pulse
