// The records of the devices being mirrored, built afresh from their device folders on each call,
// and one serial work queue per headset for configuration work that must not interleave.
#include "FMDelegate.h"

#include "FMLocalize.h"

namespace {

// Both splits the status file and joins the details, so the parts come out in the form they were
// read.
const QString kSep = QStringLiteral(" · ");

// The first status part without its leading "[label] ".
QString nameFromStatusPart(const QString &part) {
    // "[A] Headset 1" gives "Headset 1"; a part with no "] " after its bracket is returned whole.
    if (part.startsWith(u'[')) {
        const qsizetype cut = part.indexOf(QStringLiteral("] "));
        if (cut >= 0)
            return part.mid(cut + 2);
    }
    return part;
}

}  // namespace

QList<HeadsetInfo> FMDelegate::headsetInfos() {
    QList<HeadsetInfo> infos;
    for (const QString &dir : devDirs()) {
        const QString serial = dir.mid(4);
        const QString status = read(dir + QStringLiteral("/status"));
        const QString target = read(dir + QStringLiteral("/target"));
        // A device counts only once both files have content. A non-empty status also ensures that
        // parts.first() below exists.
        if (status.isEmpty() || target.isEmpty())
            continue;
        const QStringList parts = status.split(kSep);

        // The user's own name wins, then the one in the status, then headsetName as the last
        // resort.
        QString name = customName(serial);
        if (name.isEmpty())
            name = nameFromStatusPart(parts.first());
        if (name.isEmpty())
            name = headsetName(serial);

        QStringList details{shortLabel(serial)};
        const QString usb = L("script.usb");
        // Starts at 1 because part 0 is the name, used above.
        for (qsizetype i = 1; i < parts.size(); ++i) {
            details << parts[i];
            // Wi-Fi readiness only means something for a cabled device.
            if (parts[i] == usb && !target.contains(u':')) {
                // The reason is looked up only while the wifiready file is absent, so a stale one
                // never shows beside readiness.
                if (exists(dir + QStringLiteral("/wifiready"))) {
                    details << L("menu.wifiReady");
                } else if (auto why = wifiWhyShort(read(dir + QStringLiteral("/wifiwhy")), serial)) {
                    details << *why;
                }
            }
        }
        const QString kind = kindOf(serial);
        infos.append(HeadsetInfo{
            {QStringLiteral("serial"), serial},
            {QStringLiteral("target"), target},
            {QStringLiteral("name"), name},
            {QStringLiteral("details"), details.join(kSep) + batteryText(dir)},
            {QStringLiteral("fm"), kind == QStringLiteral("vuzix") ? 0 : 1},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("voice"), voiceOf(serial)},
        });
    }
    return infos;
}

// Callers with the same serial get the same queue, which keeps their work in order. The lock spans
// lookup and insertion, so two threads asking for a new serial cannot create two queues.
FMQueueRef FMDelegate::headsetQueue(const QString &serial) {
    std::lock_guard g(_lock);
    // A null serial shares the queue of an empty one.
    const QString key = serial.isNull() ? QStringLiteral("") : serial;
    auto it = _hsQueues.find(key);
    if (it == _hsQueues.end())
        it = _hsQueues.insert(key, FMSerialQueue("com.brisko.mirror.headset"));
    return it.value();
}

void FMDelegate::restartApp(QObject *) {}
