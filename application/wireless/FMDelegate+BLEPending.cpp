// Operations of other subsystems that the Bluetooth wakes call: the Wi-Fi finder's announcements,
// and the settings' feature switch with the least behaviour until the settings land.
#include "FMDelegate.h"

#include "wireless/FMWifiFinder.h"

// A headset that announces wireless debugging needs no wake; without a finder nothing announces.
bool FMDelegate::finderAnnounces(const QString &serial, const QHash<QString, QString> &alias) {
    return _finder && _finder->announces(serial, alias);
}

// The settings' feature switch: its flag file.
void FMDelegate::setFeature(const QString &flag, bool on) {
    if (on)
        write("", flag);
    else
        remove(flag);
}
