// Operations of other subsystems that the wireless code calls, with the least behaviour until
// their own code lands.
#include "FMDelegate.h"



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

void FMDelegate::openSettingsGuide(const QString &) {}
void FMDelegate::rebuildSettings() {}
bool FMDelegate::settingsWindowVisible() { return false; }
