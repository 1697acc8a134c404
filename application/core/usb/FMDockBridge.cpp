/*
 * Listens for one D-Bus signal and hands its string map to the delegate as a dock menu event.
 * After start has subscribed, each signal arrives in message, which checks its shape before
 * unpacking it. A click must also come from the process whose id the delegate holds for that
 * serial; other operations are passed on without that check.
 */
#include "FMDockBridge.h"

#include "FMDelegate.h"
#include "FMLocalize.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>

namespace {

const QString kPath = QStringLiteral("/com/brisko/mirror/dock");
const QString kInterface = QStringLiteral("com.brisko.mirror.dock");
const QString kMember = QStringLiteral("Notify");

}  // namespace

FMDockBridge::FMDockBridge(FMDelegate *delegate, QDBusConnection bus)
    : QObject(delegate), m_delegate(delegate), m_bus(std::move(bus)) {}

// The empty service name matches every sender on the bus, so message has to work out for itself
// who sent a click.
bool FMDockBridge::start() {
    return m_bus.isConnected() &&
           m_bus.connect(QString(), kPath, kInterface, kMember, this, SLOT(message(QDBusMessage)));
}

void FMDockBridge::message(const QDBusMessage &message) {
    const QList<QVariant> args = message.arguments();
    // The unpacking below relies on this exact signature: a string, then a map of strings to
    // strings.
    if (args.size() != 2 || message.signature() != QStringLiteral("sa{ss}"))
        return;
    QVariantMap info;
    const QDBusArgument map = args.at(1).value<QDBusArgument>();
    map.beginMap();
    while (!map.atEnd()) {
        QString key, value;
        map.beginMapEntry();
        map >> key >> value;
        map.endMapEntry();
        info.insert(key, value);
    }
    map.endMap();
    if (info.value(QStringLiteral("op")) == QStringLiteral("click")) {
        // Only the device's own engine may choose its items.
        const QString serial = info.value(QStringLiteral("serial")).toString();
        const QString key = FMDelegate::devKey(serial, QStringLiteral("tessview.pid"));
        // A missing or non-numeric value reads as 0, which is refused below.
        const uint engine = key.isEmpty() ? 0 : m_delegate->read(key).toUInt();
        // The process id comes from the bus, not from the signal's own contents.
        const QDBusReply<uint> sender = m_bus.interface()->servicePid(message.service());
        if (engine == 0 || !sender.isValid() || sender.value() != engine) {
            // Each sender name is logged once; its later refused clicks are dropped silently.
            if (!m_refused.contains(message.service())) {
                m_refused.insert(message.service());
                m_delegate->appLog(FMFormat(QStringLiteral("[%@] Dock menu: a click from another process "
                                                           "(%@, pid %d) ignored"),
                                            {serial, message.service(), int(sender.isValid() ? sender.value() : 0)}));
            }
            return;
        }
    }
    m_delegate->dockMenuEvent(info);
}
