// Operations of other subsystems that the wireless code calls, with the least behaviour until
// their own code lands.
#include "FMDelegate.h"

#include <QDate>

bool FMDelegate::dayCounted() { return read("check_day") == QDate::currentDate().toString("yyyy-MM-dd"); }

void FMDelegate::checkInIfNeeded(const QString &) {}

FMQueueRef FMDelegate::headsetQueue(const QString &serial) {
    std::lock_guard g(_lock);
    FMQueueRef &q = _headsetQueues[serial];
    if (!q)
        q = FMSerialQueue("com.brisko.mirror.headset." + serial.toStdString());
    return q;
}
