// Termination: restoring headsets, ending sessions and viewers and stopping our adb server, each
// step bounded in time, with one answer to the platform.
#include "FMAlert.h"
#include "FMDelegate.h"

#include "FMEntry.h"
#include "FMLog.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

const QStringList kPresentationKeys = {
    QStringLiteral("presentation"), QStringLiteral("presentation_preset"),
    QStringLiteral("presentation_token"), QStringLiteral("presentation_timeout"),
    QStringLiteral("presentation_notop")};

}  // namespace

FMTimers &FMDelegate::timers() {
    if (_clock == &FMClockNow())
        return FMTimers::shared();
    if (!_ownTimers)
        _ownTimers = std::make_unique<FMTimers>(*_clock);
    return *_ownTimers;
}

FMSignalResult FMDelegate::signalSession(pid_t pid, int sig) {
    // A session is the session script run by bash: the script's path is one of its arguments.
    return FMSignal(pid, sig, {std::string(), _script.toStdString()});
}

FMSignalResult FMDelegate::signalViewer(pid_t pid, int sig) {
    // A viewer is this executable in its viewer mode.
    return FMSignal(pid, sig, {FMProcExe(::getpid()), "--ipad-viewer"});
}

void FMDelegate::quit(QObject *) { _terminator->terminate(); }

void FMDelegate::openLog(QObject *) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(FMPaths::logFile())));
}

FMTerminateReply FMDelegate::applicationShouldTerminate() {
    // 1. A modal window is closed first, whatever its buttons, with the abort response; the
    //    request comes again once its modal loop has ended.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && !_quitAfterModal) {
        _quitAfterModal = true;
        appLog(QStringLiteral("quit with an alert open: closing it first"));
        if (auto *alert = qobject_cast<FMAlert *>(modal))
            alert->abort();
        else if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->done(FMModalResponseAbort);
        modal->hide();
        QPointer<FMDelegate> self(this);
        timers().after(300ms, FMMainQueue(), [self] {
            if (self)
                self->_terminator->terminate();
        }, FMRunMode::Default);
        return FMTerminateReply::Cancel;
    }
    // 2. A staged update whose download has finished is installed on the way out.
    if (!_updStaged.isEmpty() && !_updTask)
        installStagedUpdate(nullptr);
    // 3. The restore answers when it is done.
    if (_quitRestoreStarted && !_termPending && !_termReplied)
        return FMTerminateReply::Later;
    // 4. Do headsets need their originals back?
    bool restore = exists(QStringLiteral("presentation"));
    const QList<HeadsetInfo> infos = headsetInfos();
    for (const HeadsetInfo &info : infos) {
        const QString serial = info.value(QStringLiteral("serial")).toString();
        if (!info.value(QStringLiteral("target")).toString().isEmpty() &&
            exists(devKey(serial, QStringLiteral("preset-original.json"))))
            restore = true;
    }
    // 5. Nothing to restore, or the restore has begun.
    if (!restore || _quitRestoreStarted) {
        if (_termPending)
            return FMTerminateReply::Now;  // asked again while the sessions are ending
        if (_sessions.isEmpty() && _ipads.isEmpty()) {
            _quitting = true;
            if (_timer) {
                timers().cancel(_timer);
                _timer = 0;
            }
            updateEscKey();
            updateAwake();
            stopOurAdbServer();
            _termReplied = true;
            return FMTerminateReply::Now;
        }
        finishTermination();
        return _termReplied ? FMTerminateReply::Now : FMTerminateReply::Later;
    }
    // 6. Restore first (once).
    _quitRestoreStarted = true;
    appLog(QStringLiteral("quit during a presentation: restoring the headsets first"));
    for (const QString &key : kPresentationKeys)
        remove(key);
    const QJsonDocument mac = QJsonDocument::fromJson(read(QStringLiteral("preset-mac-original.json")).toUtf8());
    if (mac.isObject() && mac.object().value(QStringLiteral("dashboard")).isString()) {
        const QString dashboard = mac.object().value(QStringLiteral("dashboard")).toString();
        if (!dashboard.isEmpty())
            write(dashboard, QStringLiteral("dashboard"));
        else
            remove(QStringLiteral("dashboard"));
    }
    remove(QStringLiteral("preset-mac-original.json"));
    auto group = FMGroup::create();
    for (const HeadsetInfo &info : infos) {
        if (!presetDevice(info))
            continue;
        restorePresetOn(info);
        // Runs after the restore queued before it on the same queue.
        group->async(headsetQueue(info.value(QStringLiteral("serial")).toString()), [] {});
    }
    auto once = std::make_shared<bool>(false);
    QPointer<FMDelegate> self(this);
    auto step = [self, once] {
        if (*once || !self)
            return;
        *once = true;
        self->finishTermination();
    };
    group->notify(FMMainQueue(), step);
    timers().after(20s, FMMainQueue(), step);
    return FMTerminateReply::Later;
}

void FMDelegate::finishTermination() {
    for (auto it = _ipads.cbegin(); it != _ipads.cend(); ++it) {
        bool ok = false;
        const pid_t pid = static_cast<pid_t>(it->value(QStringLiteral("pid")).toLongLong(&ok));
        if (ok && pid > 0)
            signalViewer(pid, SIGTERM);
    }
    _quitting = true;
    if (_timer) {
        timers().cancel(_timer);
        _timer = 0;
    }
    updateEscKey();
    updateAwake();
    if (_sessions.isEmpty()) {
        replyTerminate();
        return;
    }
    _termPending = true;
    for (pid_t pid : std::as_const(_sessions))
        signalSession(pid, SIGTERM);
    // The session exit watch answers as soon as the last session has ended; this is the cap.
    QPointer<FMDelegate> self(this);
    timers().after(10s, FMMainQueue(), [self] {
        if (self)
            self->replyTerminate();
    });
}

void FMDelegate::replyTerminate() {
    if (_termReplied)
        return;
    _termReplied = true;
    stopOurAdbServer();
    _terminator->reply(true);
}

void FMDelegate::stopOurAdbServer() {
    if (_adb.isEmpty())
        return;
    const std::string adb = _adb.toStdString();
    const std::string ownPort = std::to_string(FMAdbPort.load());
    // The server on our own port first; otherwise the first one of our adb (an earlier run's).
    pid_t found = 0;
    std::string foundPort;
    // The one listening on our port is ours whatever its environment says.
    if (const pid_t onPort = FMProcTCPListener(FMAdbPort.load());
        onPort > 0 && FMProcIsProgram(onPort, adb) && FMProcHasArg(onPort, "fork-server")) {
        found = onPort;
        foundPort = ownPort;
    }
    for (pid_t pid : found ? std::vector<pid_t>{} : FMProcPids()) {
        if (!FMProcIsProgram(pid, adb) || !FMProcHasArg(pid, "fork-server"))
            continue;
        const auto env = FMProcEnviron(pid);
        const auto port = env.find("ANDROID_ADB_SERVER_PORT");
        const std::string p = port == env.end() || port->second.empty() ? "5037" : port->second;
        if (!found || p == ownPort) {
            found = pid;
            foundPort = p;
        }
        if (p == ownPort)
            break;
    }
    if (!found)
        return;
    // kill-server reaches the server on the port it listens on, which may be another run's.
    QStringList args;
    if (foundPort != ownPort)
        args << QStringLiteral("-P") << QString::fromStdString(foundPort);
    args << QStringLiteral("kill-server");
    runADBData(args, 3);
    appLog(QStringLiteral("adb server stopped"));
}

void FMDelegate::applicationWillTerminate() {
    for (pid_t pid : std::as_const(_sessions))
        signalSession(pid, SIGTERM);
}
