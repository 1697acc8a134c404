// The status item: the tray icon with the application's menu, built each time it opens.
#include "FMDelegate.h"

#include "FMMenu.h"
#include "FMSymbols.h"
#include "platform/FMPaths.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// A panel that shows StatusNotifierItems: the watcher on the session bus with a host registered.
bool statusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kWatcher).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// An XEmbed tray on the X display (its selection of the first screen has an owner).
bool xembedTray() {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c)
        return false;
    static const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

// Renders our menu tree into a Qt menu; every action calls the item's own action, on a copy of
// what it needs (the rebuilt menu deletes its actions).
void render(FMMenu *from, QMenu *to) {
    for (FMMenuItem *item : from->items()) {
        if (item->hidden)
            continue;
        if (item->separator) {
            to->addSeparator();
            continue;
        }
        if (item->header) {
            to->addSection(item->title);
            continue;
        }
        if (item->submenu) {
            QMenu *sub = to->addMenu(item->title);
            sub->setEnabled(item->enabled);
            render(item->submenu, sub);
            continue;
        }
        QAction *a = to->addAction(item->title);
        a->setEnabled(item->enabled);
        a->setCheckable(item->state != FMItemState::Off);
        a->setChecked(item->state == FMItemState::On);
        a->setToolTip(item->subtitle.isEmpty() ? item->toolTip : item->subtitle);
        if (!item->image.isEmpty())
            a->setIcon(FMSymbolIcon(item->image));
        QPointer<FMMenuItem> target(item);
        QObject::connect(a, &QAction::triggered, to, [target] {
            if (target)
                target->perform();
        });
    }
}

}  // namespace

void FMDelegate::rebuildStatusQMenu(QMenu *into) {
    into->clear();
    _statusMenu = std::make_unique<FMMenu>();
    fillStatusMenu(_statusMenu.get());
    render(_statusMenu.get(), into);
}

void FMDelegate::makeStatusItem() {
    if (_item)
        return;
    // Qt looks for a D-Bus tray once per process and keeps the answer, so it is asked only when a
    // tray is there; until then the panel's arrival is awaited (it may start after us at login).
    if (!statusNotifierHost() && !xembedTray()) {
        awaitTray();
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;  // no tray on this desktop: everything else works without it
    if (_trayWatch)
        _trayWatch.release()->deleteLater();  // this may run in its signal
    QDBusConnection::sessionBus().disconnect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"),
                                             this, SLOT(trayHostRegistered()));
    _item = std::make_unique<QSystemTrayIcon>();
    _item->setIcon(QIcon(QString::fromStdString(FMPaths::resource("MenuIcon.png"))));
    _item->setToolTip(QStringLiteral("Brisko Mirror"));
    _itemMenu = std::make_unique<QMenu>();
    QObject::connect(_itemMenu.get(), &QMenu::aboutToShow, this, [this] { rebuildStatusQMenu(_itemMenu.get()); });
    _item->setContextMenu(_itemMenu.get());
    _item->show();
    updateStatusIcon();
}

void FMDelegate::awaitTray() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (_trayWatch || !bus.isConnected())
        return;
    _trayWatch = std::make_unique<QDBusServiceWatcher>(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(_trayWatch.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] { makeStatusItem(); });
    // A panel may register its host after the watcher.
    bus.connect(kWatcher, kWatcherPath, kWatcher, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(trayHostRegistered()));
}

void FMDelegate::trayHostRegistered() { makeStatusItem(); }
