/*
 * Reads the current Wi-Fi name from NetworkManager through blocking D-Bus calls: the device list
 * first, then the type of each device, then the access point of the first Wi-Fi device and its
 * SSID. A failed step yields an empty value that the next check turns into "no name". The location
 * part has nothing to ask for and simply posts its callback to the main queue.
 */
#include "FMWifiNetwork.h"

#include "FMDispatch.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {
const QString kService = "org.freedesktop.NetworkManager";
const QString kProps = "org.freedesktop.DBus.Properties";
constexpr int kTimeoutMs = 1000;
constexpr uint kDeviceTypeWifi = 2;

// Get wraps its result in a D-Bus variant, which is unwrapped here. On an error or timeout the
// QVariant is invalid, so toUInt() gives 0 and toByteArray() gives an empty array, which callers
// treat as no match.
QVariant property(QDBusConnection &bus, const QString &path, const QString &interface, const QString &name) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kProps, "Get");
    call << interface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QString pathOf(const QVariant &v) {
    if (v.canConvert<QDBusObjectPath>())
        return v.value<QDBusObjectPath>().path();
    return QString();
}
}  // namespace

// The first Wi-Fi device settles the answer: if it has no access point, later Wi-Fi devices are
// not tried.
std::optional<QString> FMNetworkManagerWifi::currentSSID() {
    if (!m_bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, "/org/freedesktop/NetworkManager",
                                                       "org.freedesktop.NetworkManager", "GetDevices");
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    QList<QDBusObjectPath> devices;
    reply.arguments().first().value<QDBusArgument>() >> devices;
    for (const QDBusObjectPath &device : devices) {
        if (property(m_bus, device.path(), "org.freedesktop.NetworkManager.Device", "DeviceType").toUInt() !=
            kDeviceTypeWifi)
            continue;
        const QString ap = pathOf(property(m_bus, device.path(), "org.freedesktop.NetworkManager.Device.Wireless",
                                           "ActiveAccessPoint"));
        // NetworkManager writes "no object" as the path "/"; an empty path means the property
        // could not be read.
        if (ap.isEmpty() || ap == "/")
            return std::nullopt;  // the default Wi-Fi device is not associated
        const QByteArray ssid = property(m_bus, ap, "org.freedesktop.NetworkManager.AccessPoint", "Ssid").toByteArray();
        if (ssid.isEmpty())
            return std::nullopt;
        // An SSID is raw bytes, not text; bytes that are not valid UTF-8 become replacement
        // characters.
        return QString::fromUtf8(ssid);
    }
    return std::nullopt;
}

void FMLinuxLocation::requestWhenInUse(std::function<void()> changed) {
    FMMainQueue()->async([changed = std::move(changed)] {
        if (changed)
            changed();
    });
}
