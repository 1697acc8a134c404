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

bool FMDelegate::setupWindowVisible() { return false; }
bool FMDelegate::bleAllowed() { return exists("ble"); }
bool FMDelegate::bleFinderRunning() { return false; }
void FMDelegate::startBleFinder() {}
void FMDelegate::stopBleFinder() {}
void FMDelegate::vuzixAugment(const QStringList &, const QHash<QString, QString> &, const QHash<QString, QString> &) {}
void FMDelegate::bleAugment(const QStringList &, const QHash<QString, QString> &, const QHash<QString, QString> &,
                            const QHash<QString, QString> &) {}
bool FMDelegate::vzxLinked(const QString &) { return false; }
void FMDelegate::vzxClickStart(const QString &serial, const QString &target) { startSession(serial, target); }
void FMDelegate::fmClickStart(const QString &serial, const QString &target) { startSession(serial, target); }
void FMDelegate::startSession(const QString &, const QString &) {}

int FMDelegate::helperVersion(const QString &) { return 0; }
void FMDelegate::openSettingsGuide(const QString &) {}
void FMDelegate::rebuildSettings() {}
bool FMDelegate::settingsWindowVisible() { return false; }
