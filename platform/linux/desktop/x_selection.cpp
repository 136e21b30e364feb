#include "platform/linux/desktop/x_selection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace korvane::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up so that 0.3 ms left becomes a wait of 1 ms, not a busy loop of zero waits. A passed
// deadline gives 0. The cap keeps the value within int; callers loop, so a longer wait is merely
// split.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

struct EventFree {
  void operator()(void* p) const { std::free(p); }
};
using Event = std::unique_ptr<xcb_generic_event_t, EventFree>;

// Waits up to `timeoutMs` for input on the connections; false when none came.
bool waitReadable(std::initializer_list<xcb_connection_t*> connections, int timeoutMs) {
  std::vector<pollfd> fds;
  for (xcb_connection_t* c : connections) fds.push_back({xcb_get_file_descriptor(c), POLLIN, 0});
  // False can also mean that a signal interrupted poll, which is why callers check the clock
  // before they give up.
  return ::poll(fds.data(), fds.size(), timeoutMs) > 0;
}

// Text in ISO 8859-1 for STRING requests; none when it holds characters beyond it.
std::optional<std::string> latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // Lead bytes C2 and C3 cover U+0080 to U+00FF. For "é", C3 A9, the lead gives C0 and the
      // second byte 29, together E9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

struct XSelectionClipboard::State {
  // Indexes both kNameTexts and atoms, so a new name goes before kNames and its text at the same
  // position in the table.
  enum Name { Clipboard, Targets, Timestamp, Utf8String, Text, TextPlainUtf8, TextPlain, Readback, Stamp, kNames };
  static constexpr const char* kNameTexts[kNames] = {
      "CLIPBOARD",  "TARGETS",          "TIMESTAMP",    "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
      "text/plain", "KORVANE_READBACK", "KORVANE_STAMP"};

  xcb_connection_t* owner = nullptr;   // owns the selection and answers for it
  xcb_connection_t* reader = nullptr;  // reads it back, as another program would
  xcb_window_t window = XCB_NONE;
  xcb_window_t readerWindow = XCB_NONE;
  xcb_atom_t atoms[kNames] = {};
  std::string text;
  bool owning = false;
  xcb_timestamp_t since = XCB_CURRENT_TIME;  // when this process took the selection
  std::optional<xcb_timestamp_t> stamp;      // the server time of the last stamp asked for
  std::unique_ptr<QSocketNotifier> notifier;

  // The notifier must go before the descriptor it watches is closed. The null checks let Connect()
  // drop a state that is only partly built.
  ~State() {
    notifier.reset();
    if (owner) xcb_disconnect(owner);
    if (reader) xcb_disconnect(reader);
  }

  xcb_atom_t atom(Name name) const { return atoms[name]; }

  // The window is never mapped; it only serves as selection owner or requestor and holds
  // properties. serverTime() depends on the property change events selected here.
  static xcb_window_t hiddenWindow(xcb_connection_t* c, xcb_window_t root) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    return window;
  }

  void handle(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
        if (clear.selection == atom(Clipboard) && clear.owner == window) {
          owning = false;  // another program took it
          text.clear();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (change.window == window && change.atom == atom(Stamp)) stamp = change.time;
        break;
      }
      default:
        break;
    }
  }

  // Answers a request for the selection from any client, with the ICCCM's targets for plain text. The
  // answer is one property written through the X server, never a transfer that waits for the requestor:
  // a client that asks and never reads holds nothing here.
  void answer(const xcb_selection_request_event_t& request) {
    // Old clients may leave the property empty; the ICCCM then has the target atom used as the
    // property name.
    const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
    bool given = false;
    // A request dated before our claim was meant for the previous owner: with since at 5000, one
    // stamped 4990 is refused and one stamped 5000 is served.
    if (owning && request.selection == atom(Clipboard) && (request.time == XCB_CURRENT_TIME || request.time >= since)) {
      const xcb_atom_t target = request.target;
      auto give = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void* data) {
        xcb_change_property(owner, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format, count, data);
        given = true;
      };
      // Larger values would need incremental transfers; texts from the phone are far smaller.
      const std::size_t most = static_cast<std::size_t>(xcb_get_maximum_request_length(owner)) * 4 - 64;
      // The limit above is in bytes, while the server counts units of four: 65535 units give
      // 262140 bytes, less 64 for the request's own header. A target that matches no branch, or a
      // text over the limit, leaves given false and is refused.
      if (target == atom(Targets)) {
        const xcb_atom_t targets[] = {atom(Targets),   atom(Timestamp), atom(Utf8String), atom(TextPlainUtf8),
                                      XCB_ATOM_STRING, atom(TextPlain), atom(Text)};
        // The count is in items of the given format, here seven 32-bit atoms; for the 8-bit text
        // targets it is bytes.
        give(XCB_ATOM_ATOM, 32, std::size(targets), targets);
      } else if (target == atom(Timestamp)) {
        give(XCB_ATOM_INTEGER, 32, 1, &since);
      } else if ((target == atom(Utf8String) || target == atom(Text) || target == atom(TextPlainUtf8) ||
                  target == atom(TextPlain)) &&
                 text.size() <= most) {
        // TEXT leaves the encoding to the owner, so the reply's type has to name the one actually
        // used.
        const xcb_atom_t type = target == atom(Text) ? atom(Utf8String) : target;
        give(type, 8, static_cast<std::uint32_t>(text.size()), text.data());
      } else if (target == XCB_ATOM_STRING) {
        if (const std::optional<std::string> narrow = latin1(text); narrow && narrow->size() <= most) {
          give(XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(narrow->size()), narrow->data());
        }
      }
    }
    // The notification is sent for refusals too, since the requestor waits for it; an empty
    // property tells it that nothing was given. It follows the property change on the same
    // connection, so the data is in place when it arrives.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : XCB_NONE;
    xcb_send_event(owner, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(owner);
  }

  // Handles every event of the owner's connection that has arrived or been queued meanwhile.
  void drain() {
    while (Event event{xcb_poll_for_event(owner)}) handle(*event);
  }

  // A current server timestamp: the time of a property change on our own window.
  std::optional<xcb_timestamp_t> serverTime(Clock::time_point deadline) {
    // Without the reset, the stamp of an earlier call would be returned at once as if it were
    // current.
    stamp.reset();
    // Appending zero bytes leaves the property's content as it is, yet the server still reports a
    // change with its time.
    xcb_change_property(owner, XCB_PROP_MODE_APPEND, window, atom(Stamp), XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(owner);
    while (true) {
      drain();
      if (stamp || xcb_connection_has_error(owner)) return stamp;
      if (!waitReadable({owner}, msLeft(deadline)) && Clock::now() >= deadline) return std::nullopt;
    }
  }

  // The clipboard's UTF-8 text as another client receives it; none on refusal or timeout.
  std::optional<std::string> readBack(Clock::time_point deadline) {
    // An answer that came after an earlier call had timed out may still be queued and would be
    // taken for the answer to this request.
    while (Event stale{xcb_poll_for_event(reader)}) {
    }
    xcb_convert_selection(reader, readerWindow, atom(Clipboard), atom(Utf8String), atom(Readback), XCB_CURRENT_TIME);
    xcb_flush(reader);
    // Empty means no answer yet; XCB_NONE inside it means the owner refused.
    std::optional<xcb_atom_t> property;
    while (!property) {
      // Both ends run on this thread, so waiting for the reader without serving the owner would
      // last until the deadline.
      drain();  // this process answers the request on its other connection
      while (Event event{xcb_poll_for_event(reader)}) {
        if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
        if (notify.requestor == readerWindow && notify.target == atom(Utf8String)) property = notify.property;
      }
      if (property) break;
      if (xcb_connection_has_error(owner) || xcb_connection_has_error(reader)) return std::nullopt;
      if (!waitReadable({owner, reader}, msLeft(deadline)) && Clock::now() >= deadline) return std::nullopt;
    }
    if (*property == XCB_NONE) return std::nullopt;
    // Deletes the property once read, so the next call starts without it. The length is in units
    // of four bytes, so up to 64 MiB is fetched in one piece.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        reader, xcb_get_property(reader, 1, readerWindow, *property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 24), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> value;
    // Any other type, such as the start of an incremental transfer, counts as no text.
    if (reply->type == atom(Utf8String) && reply->format == 8) {
      value.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return value;
  }
};

std::unique_ptr<XSelectionClipboard> XSelectionClipboard::Connect(std::chrono::milliseconds limit) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  const Clock::time_point deadline = Clock::now() + limit;
  // From here the state owns both connections, so each early return below closes them through its
  // destructor.
  auto state = std::make_unique<State>();
  int screenNumber = 0;
  state->owner = xcb_connect(nullptr, &screenNumber);
  state->reader = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(state->owner) || xcb_connection_has_error(state->reader)) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(state->owner));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return nullptr;
  const xcb_window_t root = screens.data->root;
  state->window = State::hiddenWindow(state->owner, root);
  state->readerWindow = State::hiddenWindow(state->reader, root);

  // All requests are sent before the first reply is awaited, so the nine names cost about one
  // round trip.
  xcb_intern_atom_cookie_t cookies[State::kNames];
  for (int i = 0; i < State::kNames; ++i) {
    cookies[i] = xcb_intern_atom(state->owner, 0, static_cast<std::uint16_t>(std::strlen(State::kNameTexts[i])),
                                 State::kNameTexts[i]);
  }
  for (int i = 0; i < State::kNames; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(state->owner, cookies[i], nullptr);
    if (!reply) return nullptr;
    state->atoms[i] = reply->atom;
    std::free(reply);
  }
  xcb_flush(state->reader);
  if (!state->serverTime(deadline)) return nullptr;  // the server answers: it is usable

  // The raw pointer stays valid when the unique_ptr is moved, and the notifier that uses it is
  // destroyed first in ~State().
  State* served = state.get();
  state->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(state->owner), QSocketNotifier::Read);
  QObject::connect(served->notifier.get(), &QSocketNotifier::activated, served->notifier.get(), [served] {
    served->drain();
    // A broken connection would signal forever.
    if (xcb_connection_has_error(served->owner)) served->notifier->setEnabled(false);
  });
  return std::unique_ptr<XSelectionClipboard>(new XSelectionClipboard(std::move(state)));
}

XSelectionClipboard::XSelectionClipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}
XSelectionClipboard::~XSelectionClipboard() = default;

void XSelectionClipboard::clear() {
  State& s = *state_;
  // Only a text of ours is withdrawn. In a Wayland session the X clipboard's owner is often the
  // compositor, bridging the Wayland selection: emptying it there would empty the Wayland one too, even
  // after a data-control store has replaced it.
  if (!s.owning || xcb_connection_has_error(s.owner)) return;
  // Without a stamp in half a second the withdrawal still goes out, dated by the server on
  // arrival.
  const xcb_timestamp_t now = s.serverTime(Clock::now() + std::chrono::milliseconds(500)).value_or(XCB_CURRENT_TIME);
  xcb_set_selection_owner(s.owner, XCB_NONE, s.atom(State::Clipboard), now);
  xcb_flush(s.owner);
  s.owning = false;
  s.text.clear();
}

bool XSelectionClipboard::store(const std::string& text, std::chrono::milliseconds limit) {
  State& s = *state_;
  if (xcb_connection_has_error(s.owner) || xcb_connection_has_error(s.reader)) return false;
  const Clock::time_point deadline = Clock::now() + limit;
  // X ignores a claim stamped earlier than the current owner's; a fresh server time is never earlier.
  const std::optional<xcb_timestamp_t> now = s.serverTime(deadline);
  if (!now) return false;
  // These are set only after serverTime() has handled older events: a SelectionClear left from a
  // previous ownership would otherwise wipe the new text. They are set before the claim so that
  // the first request already finds them.
  s.text = text;
  s.since = *now;
  s.owning = true;
  xcb_set_selection_owner(s.owner, s.window, s.atom(State::Clipboard), *now);
  // Claiming a selection has no reply of its own, so the owner is asked for to learn whether the
  // claim took effect.
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(s.owner, xcb_get_selection_owner(s.owner, s.atom(State::Clipboard)), nullptr);
  const bool owned = reply && reply->owner == s.window;
  std::free(reply);
  if (!owned) {
    s.owning = false;
    s.text.clear();
    // With owning now false, requests that queued up meanwhile are answered with a refusal instead
    // of being left waiting.
    s.drain();
    return false;
  }
  // A refusal, a timeout or a different text all give false, but the selection stays claimed and
  // the text is still served. An empty text can succeed, because an empty property keeps its type.
  const bool stored = s.readBack(deadline) == std::optional<std::string>(text);
  // Serves what arrived during the read-back: events already taken off the socket into xcb's queue
  // would not wake the notifier.
  s.drain();
  return stored;
}

}  // namespace korvane::desktop
