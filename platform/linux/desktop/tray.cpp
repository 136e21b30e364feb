#include "platform/linux/desktop/tray.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdlib>

#include "platform/linux/desktop/panel.h"

namespace korvane::desktop {

namespace {

// Menu texts are shown as given: '&' would otherwise start a mnemonic.
QString menuText(const std::string& text) { return QString::fromStdString(text).replace('&', QStringLiteral("&&")); }

// What a shown action runs: the core's item it stands for now. An update in place points the same action
// at the item of the new menu.
class ItemBinding final : public QObject {
 public:
  explicit ItemBinding(QAction* action) : QObject(action) {}
  std::shared_ptr<platform::MenuItem> item;
};

ItemBinding* bindingOf(QAction* action) {
  // Not findChild: Qt 6.8 takes only classes with their own meta-object there.
  for (QObject* child : action->children())
    if (auto* binding = dynamic_cast<ItemBinding*>(child)) return binding;
  return nullptr;
}

// The entries of a menu that carry a represented object (the languages) are one exclusive group: hosts
// show them as radio items.
QActionGroup* choiceGroup(QMenu* qmenu) {
  auto* group = qmenu->findChild<QActionGroup*>(QString(), Qt::FindDirectChildrenOnly);
  if (!group) {
    group = new QActionGroup(qmenu);
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
  }
  return group;
}

// Shows `item`'s title, enabled state and check mark on `action`, and points the action at it.
void show(QAction* action, const std::shared_ptr<platform::MenuItem>& item) {
  if (QMenu* submenu = action->menu()) submenu->setTitle(menuText(item->title()));
  action->setText(menuText(item->title()));
  action->setEnabled(item->enabled());
  const bool choice = !item->representedObject.empty() || item->state;
  action->setCheckable(choice);
  if (choice) action->setChecked(item->state);
  if (ItemBinding* binding = bindingOf(action)) {
    // The item of the menu before no longer drives this action (the core may still hold it).
    if (binding->item && binding->item != item) binding->item->titleChanged = nullptr;
    binding->item = item;
  }
  const QPointer<QAction> shown(action);
  item->titleChanged = [shown](const std::string& title) {
    if (!shown) return;
    shown->setText(menuText(title));
    if (QMenu* submenu = shown->menu()) submenu->setTitle(menuText(title));
  };
}

void addItems(QMenu* qmenu, const platform::Menu& menu, const std::function<void()>& onQuit,
              const CallbackGuard::Scope& scope) {
  for (const std::shared_ptr<platform::MenuItem>& item : menu.items) {
    if (item->role == platform::MenuItem::Role::Separator) {
      qmenu->addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (item->submenu) {
      auto* submenu = new QMenu(qmenu);  // owned by its parent menu
      addItems(submenu, *item->submenu, onQuit, scope);
      action = submenu->menuAction();
      qmenu->addMenu(submenu);
    } else {
      action = qmenu->addAction(QString());
      if (!item->representedObject.empty()) choiceGroup(qmenu)->addAction(action);
    }
    // No shortcut is shown: a tray menu is opened by the pointer, and its keys would work nowhere.
    auto* binding = new ItemBinding(action);
    show(action, item);
    if (item->submenu) continue;
    const QPointer<ItemBinding> bound(binding);
    QObject::connect(action, &QAction::triggered, action, [bound, onQuit, scope] {
      if (!bound || !bound->item) return;
      // Held here: the action may point the shown action at another menu's item while it runs.
      const std::shared_ptr<platform::MenuItem> item = bound->item;
      // The check mark follows the item's state, not Qt's toggling on click; the core rebuilds on a pick.
      if (auto* action = qobject_cast<QAction*>(bound->parent()); action && action->isCheckable()) {
        action->setChecked(item->state);
      }
      if (item->action) {
        const std::function<void(platform::MenuItem&)> run = item->action;  // the action may retitle its item
        scope.run([item, run] { run(*item); });
      } else if (item->role == platform::MenuItem::Role::Quit && onQuit) {
        scope.run(onQuit);
      }
    });
  }
}

// Whether `qmenu` shows a menu of `menu`'s shape: the same rows, separators and submenus in the same places.
bool sameShape(const QMenu& qmenu, const platform::Menu& menu) {
  const QList<QAction*> actions = qmenu.actions();
  if (actions.size() != static_cast<qsizetype>(menu.items.size())) return false;
  for (qsizetype i = 0; i < actions.size(); ++i) {
    const platform::MenuItem& item = *menu.items[static_cast<std::size_t>(i)];
    QAction* action = actions[i];
    if (action->isSeparator() != (item.role == platform::MenuItem::Role::Separator)) return false;
    if (action->isSeparator()) continue;
    if (!bindingOf(action)) return false;
    if ((action->menu() != nullptr) != (item.submenu != nullptr)) return false;
    if (item.submenu && !sameShape(*action->menu(), *item.submenu)) return false;
    const bool choice = !item.representedObject.empty();
    if ((action->actionGroup() != nullptr) != choice) return false;
  }
  return true;
}

void updateItems(QMenu* qmenu, const platform::Menu& menu) {
  const QList<QAction*> actions = qmenu->actions();
  for (qsizetype i = 0; i < actions.size(); ++i) {
    const std::shared_ptr<platform::MenuItem>& item = menu.items[static_cast<std::size_t>(i)];
    if (actions[i]->isSeparator()) continue;
    show(actions[i], item);
    if (item->submenu) updateItems(actions[i]->menu(), *item->submenu);
  }
}

// Empties `qmenu`. The actions go through the event loop: one of them may be emitting right now.
void clearItems(QMenu* qmenu) {
  for (QAction* action : qmenu->actions()) {
    qmenu->removeAction(action);
    if (QMenu* submenu = action->menu(); submenu && submenu->parent() == qmenu) {
      submenu->deleteLater();
    } else if (action->parent() == qmenu) {
      action->deleteLater();
    }
  }
}

// Qt platforms without any desktop: nothing to show and nobody to tell.
bool headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

QIcon renderIcon(const QString& resource) {
  QSvgRenderer renderer(resource);
  QIcon icon;
  if (!renderer.isValid()) return icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

// An icon that has a theme name and pixmaps of its own. Qt's StatusNotifierItem sends the name as IconName
// (the host's theme then supplies and recolours the installed icon) and the pixmaps as IconPixmap for
// hosts without it; an XEmbed tray gets the pixmaps. QIcon::fromTheme would lose the name whenever the
// icon is not installed where Qt looks (a build tree), and would draw the grey symbolic icon everywhere.
class NamedIconEngine final : public QIconEngine {
 public:
  NamedIconEngine(QString name, QIcon pixmaps) : name_(std::move(name)), pixmaps_(std::move(pixmaps)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    pixmaps_.paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixmaps_.pixmap(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return pixmaps_.availableSizes(mode, state);
  }
  QString iconName() override { return name_; }
  bool isNull() override { return pixmaps_.isNull(); }
  QIconEngine* clone() const override { return new NamedIconEngine(name_, pixmaps_); }
  QString key() const override { return QStringLiteral("KorvaneNamedIconEngine"); }

 private:
  QString name_;
  QIcon pixmaps_;
};

}  // namespace

QMenu* RenderMenu(const std::shared_ptr<platform::Menu>& menu, const std::function<void()>& onQuit,
                  const CallbackGuard& guard) {
  auto* qmenu = new QMenu;
  ShowMenu(qmenu, menu, onQuit, guard);
  return qmenu;
}

void ShowMenu(QMenu* qmenu, const std::shared_ptr<platform::Menu>& menu, const std::function<void()>& onQuit,
              const CallbackGuard& guard) {
  if (!menu) {
    clearItems(qmenu);
    return;
  }
  qmenu->setTitle(QString::fromStdString(menu->title));
  if (sameShape(*qmenu, *menu)) {
    updateItems(qmenu, *menu);
    return;
  }
  clearItems(qmenu);
  addItems(qmenu, *menu, onQuit, guard.scope());
}

QPoint MenuPosition(const QRect& anchor, const QRect& screen, const QRect& available, const QSize& menu) {
  QPoint at;
  const QPoint centre = anchor.center();
  if (centre.x() < available.left()) {
    at.setX(available.left());  // a panel along the left edge: the menu opens right of it
  } else if (centre.x() > available.right()) {
    at.setX(available.right() + 1 - menu.width());
  } else if (anchor.left() + menu.width() > screen.right() + 1) {
    at.setX(anchor.right() + 1 - menu.width());  // aligned with the icon's right edge
  } else {
    at.setX(anchor.left());
  }
  if (centre.x() < available.left() || centre.x() > available.right()) {
    at.setY(anchor.top());  // beside a side panel, level with the icon
  } else if (centre.y() <= screen.center().y()) {
    at.setY(std::max(anchor.bottom() + 1, available.top()));  // below the icon and any strip at the top
  } else {
    at.setY(std::min(anchor.top(), available.bottom() + 1) - menu.height());  // above, for a bottom panel
  }
  at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - menu.width())));
  at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - menu.height())));
  return at;
}

QIcon StatusIcon(bool live) {
  // Main thread only (pixmaps); rendered once.
  static const QIcon idle(new NamedIconEngine(QStringLiteral("korvane-symbolic"),
                                              renderIcon(QStringLiteral(":/korvane/icons/korvane.svg"))));
  static const QIcon active(new NamedIconEngine(QStringLiteral("korvane-live-symbolic"),
                                                renderIcon(QStringLiteral(":/korvane/icons/korvane-live.svg"))));
  return live ? active : idle;
}

// ---- status item

TrayStatusItem::TrayStatusItem(std::shared_ptr<TrayHosts> hosts) : hosts_(std::move(hosts)), qmenu_(new QMenu) {
  // Platforms without any tray (offscreen, minimal) only keep the state.
  if (headless() || !hosts_ || hosts_->any()) {
    makeIcon(!headless());
    return;
  }
  waiting_ = QObject::connect(hosts_.get(), &TrayHosts::changed, hosts_.get(), [this] {
    if (!hosts_->any()) return;
    QObject::disconnect(waiting_);
    makeIcon(true);
  });
}

TrayStatusItem::~TrayStatusItem() {
  QObject::disconnect(waiting_);
  if (tray_) {
    tray_->hide();
    tray_->setContextMenu(nullptr);
    tray_.reset();
  }
  guard_.release(qmenu_.data());
}

void TrayStatusItem::makeIcon(bool show) {
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setIcon(StatusIcon(live_));
  tray_->setToolTip(QString::fromStdString(toolTip_));
  tray_->setContextMenu(qmenu_);
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // The context menu opens on its own; a plain click opens the same menu.
                     if (reason == QSystemTrayIcon::Trigger) popUp();
                   });
  if (show) tray_->show();
}

void TrayStatusItem::setTitle(const std::string& title, bool live) {
  // The tray shows an icon, not a title: the live state picks it.
  title_ = title;
  if (live != live_) {
    live_ = live;
    if (tray_) tray_->setIcon(StatusIcon(live_));
  }
}

void TrayStatusItem::setToolTip(const std::string& text) {
  toolTip_ = text;
  if (tray_) tray_->setToolTip(QString::fromStdString(text));
}

void TrayStatusItem::setMenu(std::shared_ptr<platform::Menu> menu) {
  // The same QMenu throughout, updated in place: a host keeps the ids of the items it has shown and
  // hears of each change (ItemsPropertiesUpdated, or LayoutUpdated when rows come or go).
  menu_ = std::move(menu);
  // The quit item without an action of its own ends the loop the normal way (aboutToQuit follows).
  if (qmenu_)
    ShowMenu(
        qmenu_, menu_, [] { QCoreApplication::exit(0); }, guard_);
}

void TrayStatusItem::popUp() {
  if (!qmenu_ || qmenu_->isVisible()) return;
  // A menu drawn by Korvane itself (an XEmbed tray) takes the desktop's scheme, as the prompt does.
  if (const DesktopAppearance* appearance = DesktopAppearance::Current()) {
    qmenu_->setPalette(PromptPalette(QApplication::palette(), appearance->colorScheme()));
  }
  // The icon where the tray tells where it is (XEmbed); a StatusNotifierItem host tells nothing, and the
  // pointer stands for the icon.
  const QPoint click = QCursor::pos();
  QRect anchor = tray_ ? tray_->geometry() : QRect();
  if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(click, QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    qmenu_->popup(click);
    return;
  }
  qmenu_->popup(MenuPosition(anchor, screen->geometry(), screen->availableGeometry(), qmenu_->sizeHint()));
}

// ---- status bar

namespace {

constexpr int kNotifyTimeoutMs = 5000;

}  // namespace

TrayStatusBar::TrayStatusBar(platform::Log* log, Localize localize, std::chrono::milliseconds grace)
    : log_(log), localize_(std::move(localize)), grace_(grace), context_(std::make_unique<QObject>()) {}

TrayStatusBar::~TrayStatusBar() = default;

std::pair<std::string, std::string> TrayStatusBar::MissingTrayKeys(const std::string& currentDesktop) {
  // $XDG_CURRENT_DESKTOP is a colon-separated list, e.g. "ubuntu:GNOME".
  const std::string list = ":" + currentDesktop + ":";
  const bool gnome = list.find(":GNOME:") != std::string::npos;
  return {"no_tray", gnome ? "no_tray_gnome_extension" : "no_tray_other"};
}

bool TrayStatusBar::trayAvailable() {
  // Qt is not asked where there is a desktop: it would decide then, once, whether its icons ever use a
  // StatusNotifierWatcher (see tray_hosts.h).
  if (headless()) return QSystemTrayIcon::isSystemTrayAvailable();
  if (!hosts_) hosts_ = std::make_shared<TrayHosts>();
  return hosts_->any();
}

std::unique_ptr<platform::StatusItem> TrayStatusBar::statusItem() {
  if (!trayAvailable() && !reportedMissingTray_) {
    reportedMissingTray_ = true;
    if (log_) {
      log_->line(
          "Korvane: no system tray is available; the status icon and its menu will appear when a tray "
          "is running");
    }
    if (localize_ && !headless()) {
      QTimer::singleShot(grace_, context_.get(), [this] {
        if (!trayAvailable()) notifyMissingTray();
      });
    }
  }
  return std::make_unique<TrayStatusItem>(hosts_);
}

TrayStatusBar::Notification TrayStatusBar::MissingTrayNotification(const std::string& currentDesktop,
                                                                   const QStringList& capabilities,
                                                                   const Localize& localize) {
  const auto [summaryKey, bodyKey] = MissingTrayKeys(currentDesktop);
  Notification n;
  n.summary = localize(summaryKey);
  n.body = localize(bodyKey);
  n.hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("korvane"));
  if (bodyKey == "no_tray_gnome_extension" && capabilities.contains(QStringLiteral("actions"))) {
    n.actions << QStringLiteral("default") << QString::fromStdString(localize("no_tray_open_page"))
              << QStringLiteral("open-extension") << QString::fromStdString(localize("no_tray_open_page"));
  }
  return n;
}

void TrayStatusBar::notifyMissingTray() {
  // Where no notification can be shown either, the line logged at start is all there is to say.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  const QString service = QStringLiteral("org.freedesktop.Notifications");
  const QString path = QStringLiteral("/org/freedesktop/Notifications");
  QDBusMessage ask = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities"));
  auto* asked = new QDBusPendingCallWatcher(bus.asyncCall(ask, kNotifyTimeoutMs), context_.get());
  QObject::connect(asked, &QDBusPendingCallWatcher::finished, context_.get(), [this, asked, service, path] {
    asked->deleteLater();
    const QDBusMessage answer = asked->reply();
    const QStringList capabilities = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
                                         ? answer.arguments().first().toStringList()
                                         : QStringList{};
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const Notification n = MissingTrayNotification(desktop ? desktop : "", capabilities, localize_);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!n.actions.isEmpty() && !actions_) {
      actions_ = std::make_unique<NotificationActions>();
      actions_->invoked = [this](uint id, const QString& action) {
        if (id != 0 && id == notification_ &&
            (action == QLatin1String("open-extension") || action == QLatin1String("default"))) {
          QDesktopServices::openUrl(QUrl(QString::fromLatin1(kExtensionPage)));
        }
      };
      bus.connect(service, path, service, QStringLiteral("ActionInvoked"), actions_.get(),
                  SLOT(onActionInvoked(uint, QString)));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    call << QStringLiteral("Korvane") << uint{0} << QStringLiteral("korvane") << QString::fromStdString(n.summary)
         << QString::fromStdString(n.body) << n.actions << n.hints << int{0};  // 0: stays until closed
    auto* shown = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyTimeoutMs), context_.get());
    QObject::connect(shown, &QDBusPendingCallWatcher::finished, context_.get(), [this, shown] {
      shown->deleteLater();
      const QDBusMessage reply = shown->reply();
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        notification_ = reply.arguments().first().toUInt();
      }
    });
  });
}

}  // namespace korvane::desktop
