// The network change watch: cabled sessions re-check their Wi-Fi fallback when the computer's
// addresses change, and the day's check-in is asked for once the network settled.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "wireless/FMLocalNet.h"

#include <QDir>

using namespace std::chrono_literals;

FMTimers &FMDelegate::wirelessTimers() {
    if (!_wirelessTimers)
        _wirelessTimers = std::make_unique<FMTimers>(*_clock);
    return *_wirelessTimers;
}

void FMDelegate::checkPrepNet() {
    const QString now = FMLocalIPv4s();
    if (_prepNet && *_prepNet != now) {
        wakeWifiPrep(QString(), "Mac network changed");
        if (!now.isEmpty() && !dayCounted()) {
            const int generation = ++_netGen;
            wirelessTimers().after(10s, FMMainQueue(), [this, generation] {
                if (_netGen == generation)
                    checkInIfNeeded("network changed");
            });
        }
    }
    _prepNet = now;
}

void FMDelegate::wakeWifiPrep(const QString &serial, const QString &why) {
    QStringList serials;
    if (!serial.isNull())
        serials << serial;
    else
        serials = QDir(path("dev")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QStringList labels;
    for (const QString &s : serials) {
        if (devKey(s).isEmpty())
            continue;
        const QString target = read(devKey(s, "target"));
        if (target.isEmpty() || target.contains(':') || exists(devKey(s, "wifiready")) ||
            _lastUSB.value(s) != "device")
            continue;
        write("", devKey(s, "wifinow"));
        labels << shortLabel(s);
    }
    if (!labels.isEmpty())
        appLog(FMFormat("Wi-Fi fallback: %@ – checking again now (%@)", {why, labels.join(", ")}));
}
