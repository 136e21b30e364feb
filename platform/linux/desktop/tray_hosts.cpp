/*
 * Looks for a tray host over two independent routes, the session bus and a private X connection
 * that is opened only when Qt runs on xcb. The constructor subscribes to announcements on each
 * route it can reach; the bus callbacks and readX() then emit changed(). That signal is only a
 * hint: the query methods ask the bus and the X server afresh, and no answer is cached. Where X is
 * not used or cannot be reached, x_ stays null and the XEmbed query answers false.
 */
#include "platform/linux/desktop/tray_hosts.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace korvane::desktop {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int kAskMs = 1000;  // a watcher that does not answer within this is taken for none

xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

TrayHosts::TrayHosts() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto* watcher = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayHosts::changed);
    // A watcher may take its name before its host (the panel) registers.
    bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(onHostRegistered()));
  }
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  int screen = 0;
  x_ = xcb_connect(nullptr, &screen);
  // A failed xcb_connect still returns an object, not null, and it has to be released by
  // xcb_disconnect.
  if (xcb_connection_has_error(x_)) {
    xcb_disconnect(x_);
    x_ = nullptr;
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x_));
  // Steps to the default screen of the display: for ":0.1" screen is 1, so one step is taken and
  // the selection name below ends in "_S1".
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  root_ = it.data->root;
  manager_ = intern(x_, "MANAGER");
  tray_ = intern(x_, "_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  // A tray that starts announces itself to the root window's StructureNotify listeners.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(x_, root_, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(x_);
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(x_), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readX(); });
}

TrayHosts::~TrayHosts() {
  // The notifier goes first because disconnecting closes the descriptor it watches.
  notifier_.reset();
  if (x_) xcb_disconnect(x_);
}

bool TrayHosts::statusNotifierHost() const {
  // What Qt requires before it exports an item: the watcher, with a host registered.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcher).value()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kAskMs);
  // Get wraps the property in a variant, hence the two unpacking steps. An error or a timeout is
  // not a ReplyMessage and counts as no host.
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool TrayHosts::xembedTray() const {
  if (!x_ || tray_ == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(x_, xcb_get_selection_owner(x_, tray_), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

void TrayHosts::onHostRegistered() { emit changed(); }

void TrayHosts::readX() {
  bool announced = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
    // The mask drops the bit that marks events sent by another client, as these announcements are:
    // 161 becomes 33, a client message.
    if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // The second data word names the selection that was taken, so managers of other selections
      // are ignored.
      announced |= message->type == manager_ && message->format == 32 && message->data.data32[1] == tray_;
    }
    std::free(event);
  }
  // A dead connection leaves its descriptor readable, and the notifier would fire without end.
  if (xcb_connection_has_error(x_)) notifier_->setEnabled(false);  // the X server went away
  if (announced) emit changed();
}

}  // namespace korvane::desktop
