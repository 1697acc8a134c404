// Options reach an engine only when it starts: a change restarts the engine in place through the
// restart marker, which the session script reads when the engine ends. Also here: one headset
// known under several adb ids is merged into its current id, and adb TCP ports that an earlier
// run left open are closed.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMSession.h"
#include "platform/FMProcess.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <signal.h>

namespace {

const QStringList kMovedKeys = {"name",   "quality",     "audio",       "fullscreen",
                                "fullscreen_name", "orig_timeout", "locale",
                                "helper_told",     "wifijoin_told"};

QStringList devEntries(const QString &dev) {
    return QDir(dev).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

QString first4(const QString &id) { return id.left(4); }

}  // namespace

void FMDelegate::stopTessview(pid_t pid) {
    // A stale pid file must never hit another program that took the pid.
    FMSignalIf(pid, SIGTERM, FMIsEngine);
}

void FMDelegate::restartDevDir(const QString &dir) {
    const QString text = read(dir + QStringLiteral("/tessview.pid"));
    bool ok = false;
    const long pid = text.toLong(&ok);
    if (!ok || pid <= 0 || pid > INT32_MAX || !FMIsEngine(static_cast<pid_t>(pid)))
        return;
    // The marker first: the script must find it when the engine ends.
    write(text, dir + QStringLiteral("/restart"));
    stopTessview(static_cast<pid_t>(pid));
}

void FMDelegate::restartSessions() {
    for (const QString &dir : devDirs())
        restartDevDir(dir);
}

void FMDelegate::restartSerial(const QString &serial) {
    const QString dir = devKey(serial);
    if (!dir.isEmpty())
        restartDevDir(dir);
}

void FMDelegate::reconcileHeadsetIdentities() {
    const QString dev = path(QStringLiteral("dev"));
    if (dev.isEmpty())
        return;
    QMap<QString, QStringList> groups;  // hardware serial -> ids in listing order
    for (const QString &id : devEntries(dev)) {
        if (!FMIsValidSerial(id))
            continue;
        const QString hw = read(devKey(id, QStringLiteral("hwserial")));
        if (!hw.isEmpty())
            groups[hw].append(id);
    }
    for (const QStringList &ids : std::as_const(groups)) {
        if (ids.size() < 2)
            continue;
        auto live = [this](const QString &id) {
            return _sessions.contains(id) && !exists(devKey(id, QStringLiteral("lost")));
        };
        QString current;
        for (const QString &id : ids)
            if (live(id) && !read(devKey(id, QStringLiteral("target"))).isEmpty())
                current = id;  // the last one listed wins
        if (current.isEmpty())
            continue;
        for (const QString &old : ids) {
            if (old == current || live(old))
                continue;
            for (const QString &key : kMovedKeys) {
                const QString from = path(devKey(old, key));
                const QString to = path(devKey(current, key));
                if (QFile::exists(from) && !QFile::exists(to))
                    QFile::copy(from, to);
            }
            if (_sessions.contains(old)) {
                const pid_t script = _sessions.value(old);
                signalSession(script, SIGTERM);
            }
            remove(devKey(old));
            appLog(FMFormat(QStringLiteral("%@… is %@… under a new id: settings moved over"),
                            {first4(old), first4(current)}));
            // A custom name shows in the engine window.
            if (exists(devKey(current, QStringLiteral("name"))))
                restartSerial(current);
        }
    }
}

void FMDelegate::closeLeftoverPorts() {
    const QString dev = path(QStringLiteral("dev"));
    if (dev.isEmpty() || _script.isEmpty())
        return;
    for (const QString &serial : devEntries(dev)) {
        if (!FMIsValidSerial(serial) || !exists(devKey(serial, QStringLiteral("port_open"))) ||
            _sessions.contains(serial) || _lastUSB.contains(serial))
            continue;
        appLog(FMFormat(QStringLiteral("%@… port 5555 marker left from an unclean end – checking"),
                        {first4(serial)}));
        FMSpawnSpec spec;
        spec.argv = {"/bin/bash", _script.toStdString(), serial.toStdString(), "0", "closeleftover"};
        FMChild child;
        if (!FMSpawn(spec, child))
            continue;
        // Nobody waits for its result; the watch only reaps it.
        const pid_t pid = child.pid;
        _procSources[pid] = FMWatchExit(pid, [this, pid](FMExitStatus) { dropProcSource(pid); });
    }
}
