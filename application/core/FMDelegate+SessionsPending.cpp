// Operations of other subsystems that the session start and exit call, each with the least
// behaviour its contract asks until the code that owns it lands: labels, statistics, the
// companion app, Wi-Fi restarts and takeovers, USB presence and the USB autostart, termination
// and save folders.
#include "FMDelegate.h"

#include "FMMenu.h"
#include "FMSession.h"
#include "platform/FMDispatch.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

bool FMDelegate::dayCounted() { return true; }   // no check-in service yet
void FMDelegate::checkInIfNeeded(const QString &) {}
void FMDelegate::askStatsConsent() {}

// ---- Wi-Fi reasons; save-folder notes; viewers ----



// The same action asked for again within 0.5 s is refused.
bool FMDelegate::debounce(const QString &key) {
    const FMSteady::time_point now = _clock->now();
    const auto last = _debounced.constFind(key);
    if (last != _debounced.constEnd() && now - *last < std::chrono::milliseconds(500))
        return false;
    _debounced.insert(key, now);
    return true;
}
void FMDelegate::feedback(const QString &text) { note(text); }
QStringList FMDelegate::ipadUids() { return {}; }
bool FMDelegate::ipadRecording(const QString &) { return false; }
void FMDelegate::setIPadRecording(const QString &, bool) {}
