// The machine's USB registry, read from sysfs: the stand-in for the I/O registry's USB devices,
// their interfaces and the power of their ports. The root folder is /sys/bus/usb/devices unless
// BM_USB_ROOT names another one (tests and the simulated devices use a tree of their own, laid
// out like sysfs).
#pragma once

#include <QList>
#include <QString>

struct FMUSBInterface {
    int cls = -1;
    int subclass = -1;
    int protocol = -1;
};

struct FMUSBDevice {
    // The absolute folder of the device ("<root>/1-2").
    QString path;
    // "manufacturer", "product" and "serial" of the device; null when the file is missing.
    QString vendor;
    QString product;
    QString serial;
    // The interfaces of the active configuration.
    QList<FMUSBInterface> interfaces;
};

// The registry's root folder; read from the environment at each call.
QString FMUSBRoot();

// Every USB device under the root (hubs and host controllers included), in name order; empty
// when the root cannot be read.
QList<FMUSBDevice> FMUSBDevices(const QString &root = FMUSBRoot());

// True when the device hangs on a hub port whose power the kernel switched off: the port the
// device's "port" link names has a "disable" file holding 1. Every other case (no link, no such
// file, an unreadable file) is false.
bool FMUSBPortUnpowered(const FMUSBDevice &device);

// True when a USB device with this serial number is on a powered port; false for an empty serial.
bool FMUSBOnBus(const QString &serial, const QString &root = FMUSBRoot());

// Interface classes the application looks for.
inline bool FMUSBIsAdbInterface(const FMUSBInterface &i) {
    return i.cls == 255 && i.subclass == 66 && i.protocol == 1;
}
inline constexpr int FMUSBClassMassStorage = 8;
