// Operations of other subsystems that the session start and exit call, each with the least
// behaviour its contract asks until the code that owns it lands: labels, statistics, the
// companion app, Wi-Fi restarts and takeovers, USB presence and the USB autostart, termination
// and save folders.
#include "FMDelegate.h"

#include "FMSession.h"
#include "platform/FMDispatch.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

void FMDelegate::updateLabelsRestarting(bool) {
    // Every running session that has no label gets one unique among those in use.
    QSet<QString> used;
    for (auto it = _sessions.cbegin(); it != _sessions.cend(); ++it) {
        const QString label = read(devKey(it.key(), QStringLiteral("label")));
        if (!label.isEmpty())
            used.insert(label);
    }
    QStringList serials = _sessions.keys();
    std::sort(serials.begin(), serials.end(),
              [this](const QString &a, const QString &b) { return _slots.value(a) < _slots.value(b); });
    for (const QString &serial : serials) {
        const QString dir = devKey(serial);
        if (dir.isEmpty() || !read(dir + QStringLiteral("/label")).isEmpty() ||
            exists(dir + QStringLiteral("/lost")))
            continue;
        QDir().mkpath(path(dir));
        const QString base = shortLabel(serial);
        QString label = base;
        for (int n = 2; used.contains(label); ++n)
            label = base + QStringLiteral(" ") + QString::number(n);
        used.insert(label);
        write(label, dir + QStringLiteral("/label"));
    }
}

bool FMDelegate::dayCounted() { return true; }   // no check-in service yet
void FMDelegate::checkInIfNeeded(const QString &) {}
void FMDelegate::restartSilentWirelessDebugging(const QString &, const QString &, int, bool) {}
void FMDelegate::askStatsConsent() {}
void FMDelegate::watchUnplugAfterClose(const QString &) {}
bool FMDelegate::usbOnBus(const QString &) { return false; }  // no USB registry yet
void FMDelegate::replyTerminate() { _termPending = false; }
void FMDelegate::startWifiSession(QObject *) {}

QString FMDelegate::defaultRecordingsDir() {
    return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) +
           QStringLiteral("/Brisko Mirror");
}

QString FMDelegate::saveDirName(const QString &path) {
    const QString home = QDir::homePath();
    if (path == home || path.startsWith(home + u'/'))
        return u'~' + path.mid(home.size());
    return path;
}

// ---- Wi-Fi reasons; save-folder notes; viewers ----


std::optional<QString> FMDelegate::wifiWhyShort(const QString &token, const QString &) {
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

void FMDelegate::noteSaved(const QString &, bool) {}
void FMDelegate::checkSaveDirSoon(const QString &) {}
bool FMDelegate::debounce(const QString &) { return true; }
void FMDelegate::feedback(const QString &text) { note(text); }
QStringList FMDelegate::ipadUids() { return {}; }
bool FMDelegate::ipadRecording(const QString &) { return false; }
void FMDelegate::setIPadRecording(const QString &, bool) {}

void FMDelegate::handleUSB(const QHash<QString, QString> &states) {
    // Cabled headsets that are plugged in start their session unless the user closed it.
    QHash<QString, QString> usb;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        if (!it.key().contains(u':'))
            usb.insert(it.key(), it.value());
    for (auto it = usb.cbegin(); it != usb.cend(); ++it)
        _usbSeenAt.insert(it.key(), _clock->now());
    _lastUSB = usb;
    for (auto it = usb.cbegin(); it != usb.cend(); ++it)
        if (it.value() == QStringLiteral("device") && _isFM.contains(it.key()) &&
            !_sessions.contains(it.key()) && !_dismissed.contains(it.key()))
            startSession(it.key());
}
