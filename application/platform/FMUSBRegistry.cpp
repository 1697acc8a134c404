#include "FMUSBRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A sysfs attribute as text without its line end; null when the file is missing or unreadable.
QString attribute(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Attributes are short; the cap keeps a wrong root from reading a large file.
    QString text = QString::fromUtf8(f.read(4096));
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text.isNull() ? QStringLiteral("") : text;
}

int hexAttribute(const QString &path) {
    bool ok = false;
    const int v = attribute(path).trimmed().toInt(&ok, 16);
    return ok ? v : -1;
}

// A device entry is "usbN" (a root hub) or "B-P[.P...]"; interfaces carry a ":".
bool isDeviceName(const QString &name) {
    return !name.contains(QLatin1Char(':')) && !name.startsWith(QLatin1Char('.')) &&
           (name.startsWith(QStringLiteral("usb")) || (!name.isEmpty() && name[0].isDigit()));
}

}  // namespace

QString FMUSBRoot() {
    const QByteArray env = qgetenv("BM_USB_ROOT");
    return env.isEmpty() ? QStringLiteral("/sys/bus/usb/devices") : QString::fromLocal8Bit(env);
}

QList<FMUSBDevice> FMUSBDevices(const QString &root) {
    QList<FMUSBDevice> out;
    const QDir dir(root);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (!isDeviceName(name))
            continue;
        FMUSBDevice d;
        d.path = dir.absoluteFilePath(name);
        d.vendor = attribute(d.path + QStringLiteral("/manufacturer"));
        d.product = attribute(d.path + QStringLiteral("/product"));
        d.serial = attribute(d.path + QStringLiteral("/serial"));
        // The interfaces are the device's own "<name>:<config>.<number>" folders.
        const QDir own(d.path);
        const QStringList ifs = own.entryList({name + QStringLiteral(":*")},
                                              QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &i : ifs) {
            const QString p = own.absoluteFilePath(i);
            d.interfaces.append({hexAttribute(p + QStringLiteral("/bInterfaceClass")),
                                 hexAttribute(p + QStringLiteral("/bInterfaceSubClass")),
                                 hexAttribute(p + QStringLiteral("/bInterfaceProtocol"))});
        }
        out.append(d);
    }
    return out;
}

bool FMUSBPortUnpowered(const FMUSBDevice &device) {
    if (device.path.isEmpty())
        return false;
    return attribute(device.path + QStringLiteral("/port/disable")).trimmed() == QStringLiteral("1");
}

bool FMUSBOnBus(const QString &serial, const QString &root) {
    if (serial.isEmpty())
        return false;
    for (const FMUSBDevice &d : FMUSBDevices(root))
        if (d.serial == serial && !FMUSBPortUnpowered(d))
            return true;
    return false;
}
