// Operations of later subsystems that termination and start-up call, with the least behaviour
// they describe, until the code that owns them lands.
#include "FMDelegate.h"

// Only forgets the staged update; nothing is installed here.
void FMDelegate::installStagedUpdate(QObject *) { _updStaged.clear(); }

// True for a device that has a target, is of a kind other than "android" and has no "shared" state
// file. A missing kind reads as empty and so passes the second test.
bool FMDelegate::presetDevice(const HeadsetInfo &info) {
    return !info.value(QStringLiteral("target")).toString().isEmpty() &&
           info.value(QStringLiteral("kind")).toString() != QStringLiteral("android") &&
           !exists(devKey(info.value(QStringLiteral("serial")).toString(), QStringLiteral("shared")));
}

void FMDelegate::restorePresetOn(const HeadsetInfo &) {}


// ---- start-up ------------------------------------------------------------------------------

void FMDelegate::removeUpdateLeftover() {}
void FMDelegate::registerShortcuts() {}
void FMDelegate::buildMainMenu() {}
void FMDelegate::watchWindowsForDock() {}
void FMDelegate::enableIPadCapture() {}
// The empty array lets a caller loop over the result without a special case.
nlohmann::json FMDelegate::whatsNewVersionsSince(const QString &) { return nlohmann::json::array(); }
void FMDelegate::showWhatsNew(const nlohmann::json &) {}
// Both lists must be empty, so one session or one iPad is enough to make this false.
bool FMDelegate::nothingSeenYet() { return _sessions.isEmpty() && _ipads.isEmpty(); }
void FMDelegate::checkForUpdates(bool) {}
void FMDelegate::supportPoll() {}
void FMDelegate::sendHeartbeatIfDue() {}
void FMDelegate::trackUsage() {}
void FMDelegate::screensChanged() {}

// ---- language and relaunch -----------------------------------------------------------------

bool FMDelegate::settingsVisible() { return false; }
void FMDelegate::showSettings(QObject *) {}
