// New engine windows come to the front: the first engine of a session, and an engine that
// replaced one that was in front (a restart for a new option keeps its place).
#include "FMDelegate.h"
#include "platform/FMWorkspace.h"

void FMDelegate::raiseNewWindows() {
    FMWorkspace &workspace = FMSharedWorkspace();
    const pid_t front = workspace.frontmostPid();
    for (auto it = _sessions.cbegin(); it != _sessions.cend(); ++it) {
        const QString &serial = it.key();
        const QString key = devKey(serial, QStringLiteral("tessview.pid"));
        bool ok = false;
        const long value = key.isEmpty() ? 0 : read(key).trimmed().toLong(&ok);
        if (!ok || value <= 0)
            continue;
        const pid_t pid = pid_t(value);
        if (_lastPid.contains(serial) && _lastPid.value(serial) == pid) {
            _wasFront[serial] = front > 0 && pid == front;
        } else if (workspace.finishedLaunching(pid)) {
            const bool hadEngine = _lastPid.contains(serial);
            _lastPid[serial] = pid;
            if (!hadEngine || _wasFront.value(serial))
                workspace.activate(pid);
        }
    }
}
