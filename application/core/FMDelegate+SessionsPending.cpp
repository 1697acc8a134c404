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
void FMDelegate::restartSilentWirelessDebugging(const QString &, const QString &, int, bool) {}
void FMDelegate::askStatsConsent() {}
void FMDelegate::replyTerminate() { _termPending = false; }
// A plain Wi-Fi session to the address on offer; the Vuzix and RealWear click starts come with
// the Wi-Fi parts.
void FMDelegate::startWifiSession(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    const QString serial = item ? item->representedObject.toString() : QString();
    const QString target = _wifiAvail.value(serial);
    if (serial.isEmpty() || target.isEmpty() || _sessions.contains(serial))
        return;
    startSession(serial, target);
}

// ---- Wi-Fi reasons; save-folder notes; viewers ----


std::optional<QString> FMDelegate::wifiWhyShort(const QString &token, const QString &) {
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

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
