/*
 * Turns two kinds of system event into plain callbacks. FMSleepWatch subscribes to a D-Bus signal,
 * while FMActivationWatch selects property changes on the X11 root window and picks them out in a
 * native event filter. Both set themselves up in their constructors, and when the bus or X11 is
 * not there they stay silent and report it through listening() and active().
 */
#include "FMObservers.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// Qt keeps connections by name, so a later call with the variable set gets the same "bm-system"
// connection.
QDBusConnection systemBus() {
    // A test's private bus stands in for the system's.
    if (const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
        return QDBusConnection::connectToBus(QString::fromLocal8Bit(address), QStringLiteral("bm-system"));
    return QDBusConnection::systemBus();
}

}  // namespace

FMSleepWatch::FMSleepWatch(QObject *parent) : QObject(parent) {
    QDBusConnection bus = systemBus();
    m_listening = bus.isConnected() &&
                  bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                              QStringLiteral("org.freedesktop.login1.Manager"),
                              QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

// The signal comes twice per sleep: true before the computer goes down, false after it is back.
void FMSleepWatch::prepareForSleep(bool start) {
    if (start && onWillSleep)
        onWillSleep();
    else if (!start && onDidWake)
        onDidWake();
}

FMActivationWatch::FMActivationWatch(QObject *parent) : QObject(parent) {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c)
        return;  // no X11: nothing to watch
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return;
    m_root = screen->root;
    static const char name[] = "_NET_ACTIVE_WINDOW";
    // The length is passed without the terminating zero: 18 characters. The 0 before it creates
    // the atom when it does not exist yet, so watching works even before a window manager has set
    // the property.
    xcb_intern_atom_reply_t *atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (!atom)
        return;
    m_atom = atom->atom;
    // xcb replies are allocated with malloc and belong to the caller.
    std::free(atom);
    // Property changes of the root window come to the application's event filter; the other
    // event kinds that Qt selected on the root stay selected.
    xcb_get_window_attributes_reply_t *attrs =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, m_root), nullptr);
    // Setting the event mask replaces this client's whole selection on the window, so the current
    // bits are read first and the new one is added.
    const uint32_t mask = (attrs ? attrs->your_event_mask : 0) | XCB_EVENT_MASK_PROPERTY_CHANGE;
    std::free(attrs);
    xcb_change_window_attributes(c, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    qGuiApp->installNativeEventFilter(this);
    m_active = true;
}

// m_active is true only if the filter was installed, and the application object may already be
// gone.
FMActivationWatch::~FMActivationWatch() {
    if (m_active && qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

// Returns false on every path, so Qt still handles each event itself.
bool FMActivationWatch::nativeEventFilter(const QByteArray &type, void *message, qintptr *) {
    if (type != "xcb_generic_event_t" || !message)
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The top bit only marks events sent by another client: 28 and 156 (28 + 128) are both a
    // property change.
    if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
        return false;
    auto *p = reinterpret_cast<xcb_property_notify_event_t *>(event);
    if (p->window != m_root || p->atom != m_atom)
        return false;
    // Our own windows becoming active are not another application.
    if (QGuiApplication::focusWindow() == nullptr && onOtherActivated)
        onOtherActivated();
    return false;
}
