// The adb runner: every device command of the application runs the bundle's adb through here,
// after making sure that the application's own adb server listens on its port.
#include "FMDelegate.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"
#include "wireless/FMTCPReachable.h"

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// Serialises server starts across the process; never destroyed, so that a worker still running
// at exit cannot find it gone.
std::mutex &startLock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

std::vector<std::string> adbArgv(const QString &adb, const QStringList &args) {
    std::vector<std::string> argv{adb.toStdString()};
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    return argv;
}

}  // namespace

QString FMDelegate::adbArgsForLog(const QStringList &args) {
    QStringList shown = args;
    const qsizetype key = shown.indexOf(QStringLiteral("key"));
    if (key >= 0 && key + 1 < shown.size())
        shown[key + 1] = QStringLiteral("<redacted>");
    // "pair HOST:PORT CODE": the pairing code lets anyone on the network pair while it is shown.
    if (shown.size() >= 3 && shown[0] == QStringLiteral("pair"))
        shown[2] = QStringLiteral("<redacted>");
    return shown.join(u' ');
}

void FMDelegate::ensureAdbServer() {
    if (FMTCPReachable(kLoopback, FMAdbPort.load(), 300))
        return;
    std::lock_guard g(startLock());
    // Another caller may have started it while this one waited for the lock.
    if (FMTCPReachable(kLoopback, FMAdbPort.load(), 300))
        return;
    FMSpawnSpec spec;
    spec.argv = adbArgv(_adb, {QStringLiteral("start-server")});
    // The server it forks stays in this session, apart from the application's process group:
    // Ctrl-C in a terminal reaches the application, whose termination stops the server.
    spec.newSession = true;
    FMRunOptions options;
    options.timeout = 20s;
    options.killAfter = FMDuration::zero();
    const FMRunResult r = FMRun(spec, options);
    if (!r.started)
        return;
    appLog(FMFormat(QStringLiteral("adb server started (%d)"), {r.status.termination()}));
}

QByteArray FMDelegate::runADBData(const QStringList &args, double seconds) {
    return runADBOutput(args, seconds, false);
}

QByteArray FMDelegate::runADBOutput(const QStringList &args, double seconds, bool withErrors) {
    static const QStringList noServer = {QStringLiteral("kill-server"),
                                         QStringLiteral("start-server"), QStringLiteral("version")};
    if (!noServer.contains(args.isEmpty() ? QString() : args.first()))
        ensureAdbServer();

    FMSpawnSpec spec;
    spec.argv = adbArgv(_adb, args);
    spec.out = FMStdio::Pipe;
    spec.newSession = true;  // a server it may fork is not ended by a terminal's Ctrl-C
    if (withErrors)
        spec.err = FMStdio::Pipe;
    FMRunOptions options;
    // A time-out of nothing still ends the command: it fires at once.
    options.timeout = std::chrono::duration_cast<FMDuration>(
        std::chrono::duration<double>(std::max(seconds, 0.001)));
    options.killAfter = 2s;
    options.onTimeout = [&] {
        FMSystemLog(FMFormat(QStringLiteral("adb %@ timed out after %.0f s"),
                             {adbArgsForLog(args), seconds}));
    };
    const FMRunResult r = FMRun(spec, options);
    if (!r.started)
        return {};
    return QByteArray::fromStdString(withErrors ? r.out + r.err : r.out);
}

QString FMDelegate::runADB(const QStringList &args) {
    return QString::fromUtf8(runADBData(args, 8));
}

pid_t FMDelegate::ourAdbServer() const {
    if (_adb.isEmpty())
        return 0;
    const pid_t pid = FMProcTCPListener(FMAdbPort.load());
    if (pid > 0 && FMProcIsProgram(pid, _adb.toStdString()) && FMProcHasArg(pid, "fork-server"))
        return pid;
    return 0;
}
