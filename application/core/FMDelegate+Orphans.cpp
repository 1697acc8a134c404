// Session scripts that an earlier run left behind (a crash, a forced quit) still hold their
// engines and devices: at launch they are found through their lock files and ended.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMSession.h"

#include <QDir>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

void FMDelegate::endOrphanSessions() {
    const QString dev = path(QStringLiteral("dev"));
    if (dev.isEmpty())
        return;
    std::vector<pid_t> signalled;
    for (const QString &name : QDir(dev).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const long pid = read(QStringLiteral("dev/") + name + QStringLiteral("/lock/pid")).toLong(&ok);
        if (!ok || pid <= 0 || pid > INT32_MAX)
            continue;
        // A reused pid runs something else: only a session script is signalled.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 || !FMIsSessionScript(static_cast<pid_t>(pid)))
            continue;
        if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end())
            continue;
        // A script of an earlier run may come from another copy of the bundle: known by its name.
        if (FMSignalIf(static_cast<pid_t>(pid), SIGTERM, FMIsSessionScript) != FMSignalResult::Sent)
            continue;
        signalled.push_back(static_cast<pid_t>(pid));
    }
    if (signalled.empty())
        return;
    appLog(FMFormat(QStringLiteral("ending %lu session(s) left over from a previous run"),
                    {static_cast<unsigned long>(signalled.size())}));
    // Real time: this bounds how long real processes get to end.
    for (int i = 0; i < 80; ++i) {
        const bool anyLeft = std::any_of(signalled.begin(), signalled.end(), [](pid_t p) {
            // An orphan is not our child: it disappears from /proc once it has ended.
            return ::kill(p, 0) == 0 && FMIsSessionScript(p);
        });
        if (!anyLeft)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
