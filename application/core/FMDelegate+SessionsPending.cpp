// Operations of other parts that the session start and exit call, each with the least behaviour
// its contract asks until the part that owns it lands: labels, tiles, statistics, the companion
// app, Wi-Fi restarts and takeovers, USB presence, termination, device names and save folders,
// and the poll round that starts cabled sessions.
#include "FMDelegate.h"

#include "FMSession.h"
#include "platform/FMDispatch.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>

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

void FMDelegate::updateTilesRestarting(bool) {}  // no dashboard yet
bool FMDelegate::dayCounted() { return true; }   // no check-in service yet
void FMDelegate::checkInIfNeeded(const QString &) {}
bool FMDelegate::helperOnDemand() { return false; }
int FMDelegate::helperCodeFor(const QString &) { return 0; }
void FMDelegate::helperControl(const QString &, const QString &, const QString &) {}
void FMDelegate::restartSilentWirelessDebugging(const QString &, const QString &, int, bool) {}
void FMDelegate::askStatsConsent() {}
void FMDelegate::watchUnplugAfterClose(const QString &) {}
bool FMDelegate::usbOnBus(const QString &) { return false; }  // no USB registry yet
void FMDelegate::replyTerminate() { _termPending = false; }
void FMDelegate::startWifiSession(QObject *) {}

QString FMDelegate::wifiName(const QString &serial) {
    for (const char *key : {"name", "model"}) {
        const QString v = read(devKey(serial, QString::fromLatin1(key)));
        if (!v.isEmpty())
            return v;
    }
    return serial;
}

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

void FMDelegate::pollRound() {
    static std::atomic<bool> running{false};
    if (_quitting || running.exchange(true))
        return;
    FMGlobalQueue(FMQoS::Utility)->async([this] {
        const QString out = runADB({QStringLiteral("devices")});
        FMMainQueue()->async([this, out] {
            running = false;
            if (_quitting)
                return;
            QSet<QString> usb;
            for (const QString &line : out.split(u'\n')) {
                const QStringList f = line.simplified().split(u' ');
                // Serials with a colon are TCP/IP devices; the others are on the cable.
                if (f.size() == 2 && f[1] == QStringLiteral("device") && FMIsValidSerial(f[0]) &&
                    !f[0].contains(u':'))
                    usb.insert(f[0]);
            }
            for (const QString &serial : usb)
                _usbSeenAt.insert(serial, _clock->now());
            _lastUSB = usb;
            for (const QString &serial : usb) {
                if (_sessions.contains(serial) || _dismissed.contains(serial))
                    continue;
                QDir().mkpath(path(devKey(serial)));
                startSession(serial);
            }
        });
    });
}

// ---- Names, kinds and labels; Wi-Fi reasons; save-folder notes; the status icon; viewers ----

QString FMDelegate::customName(const QString &serial) {
    return read(devKey(serial, QStringLiteral("name")));
}

QString FMDelegate::headsetName(const QString &serial) {
    for (const char *key : {"name", "model", "short"}) {
        const QString v = read(devKey(serial, QString::fromLatin1(key)));
        if (!v.isEmpty())
            return v;
    }
    return serial;
}

QString FMDelegate::shortLabel(const QString &serial) {
    const QString s = read(devKey(serial, QStringLiteral("short")));
    return s.isEmpty() ? QStringLiteral("RW") : s;
}

QString FMDelegate::kindOf(const QString &serial) {
    const QString k = read(devKey(serial, QStringLiteral("kind")));
    if (k == QStringLiteral("android") || k == QStringLiteral("vuzix") || k == QStringLiteral("moziware"))
        return k;
    return QStringLiteral("realwear");
}

QString FMDelegate::voiceOf(const QString &serial) { return kindOf(serial); }

std::optional<QString> FMDelegate::wifiWhyShort(const QString &token, const QString &) {
    if (token.isEmpty())
        return std::nullopt;
    return token;
}

void FMDelegate::noteSaved(const QString &, bool) {}
void FMDelegate::checkSaveDirSoon(const QString &) {}
void FMDelegate::updateStatusIcon() {}
bool FMDelegate::debounce(const QString &) { return true; }
void FMDelegate::feedback(const QString &text) { note(text); }
QStringList FMDelegate::ipadUids() { return {}; }
bool FMDelegate::ipadRecording(const QString &) { return false; }
void FMDelegate::setIPadRecording(const QString &, bool) {}
