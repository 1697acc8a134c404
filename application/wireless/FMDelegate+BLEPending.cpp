// Operations of other subsystems that the Bluetooth wakes call, with the least behaviour until their
// own code lands: the finder loop's early refresh, the Wi-Fi finder's announcements and the
// settings' feature switch.
#include "FMDelegate.h"

// Without a Wi-Fi finder nothing announces itself.
bool FMDelegate::finderAnnounces(const QString &, const QHash<QString, QString> &) { return false; }

// The settings' feature switch: its flag file.
void FMDelegate::setFeature(const QString &flag, bool on) {
    if (on)
        write("", flag);
    else
        remove(flag);
}
