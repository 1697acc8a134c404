// Moving to Applications: the offer to move a copy started from elsewhere into an Applications
// folder (or to open the copy installed there), and the move itself.
#include "FMAlert.h"
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMInstallEnvironment.h"
#include "platform/FMInstances.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <unistd.h>

namespace {

const QString kBundleName = QStringLiteral("Brisko Mirror.app");
const QString kSystemApps = QStringLiteral("/opt/brisko-mirror");

}  // namespace

FMInstallEnvironment &FMDelegate::installEnvironment() {
    if (!_installEnv)
        _installEnv = std::make_unique<FMLinuxInstallEnvironment>();
    return *_installEnv;
}

void FMDelegate::moveFailed(const QString &key) {
    FMAlert alert;
    alert.setMessageText(L("move.failedTitle"));
    alert.setInformativeText(L(key));
    alert.addButton(L("button.ok"));
    runCopyAlert(alert);
}

void FMDelegate::relaunchFrom(const QString &bundle, const QString &mount) {
    installEnvironment().openLater(bundle, mount);
    exitProcess(0);
}

bool FMDelegate::offerMoveToApplications() {
    FMInstallEnvironment &env = installEnvironment();
    // 1. Where it was started from; the copy is made from where it lies.
    const QString current = env.currentBundle();
    const QString launch = env.launchPath().isEmpty() ? current : env.launchPath();
    if (launch.isEmpty())
        return false;  // not a bundle: nothing to move
    const QString home = env.home();
    const QString userApps = home + QStringLiteral("/Applications");
    // 2. No offer from an Applications folder, for a declined path, or from a build or temporary
    //    folder.
    if (launch.startsWith(kSystemApps + u'/') || launch.startsWith(userApps + u'/') ||
        read(QStringLiteral("move_declined")) == launch || launch.contains(QStringLiteral("/Xcode/DerivedData/")) ||
        launch.startsWith(QStringLiteral("/private/tmp/")) || launch.startsWith(QStringLiteral("/tmp/")) ||
        env.inBuildTree(launch))
        return false;
    // 3-5. Disk image, home folder, destination.
    const QString mount = env.diskImageMount(launch);
    const bool inHome = launch.startsWith(home + u'/');
    const bool systemWide = env.writable(kSystemApps);
    const QString destFolder = systemWide ? kSystemApps : userApps;
    const QString dest = destFolder + u'/' + kBundleName;
    QString own = env.versionAt(current);
    if (own.isEmpty())
        own = QStringLiteral("0");
    auto decline = [this, &launch] { write(launch, QStringLiteral("move_declined")); };

    // 6. A copy already installed.
    for (const QString &folder : {kSystemApps, userApps}) {
        const QString installed = folder + u'/' + kBundleName;
        const QString v = env.versionAt(installed);
        if (v.isEmpty())
            continue;
        const bool isDest = installed == dest || (folder == kSystemApps && systemWide);
        const int cmp = FMCompareVersions(v, own);
        if (cmp > 0 || (cmp == 0 && !isDest)) {
            FMAlert alert;
            alert.setMessageText(L("move.installedTitle"));
            alert.setInformativeText(L("move.installedInfo", {v}));
            alert.addButton(L("move.openInstalled"));
            alert.addButton(L("move.useThisCopy"));
            if (runCopyAlert(alert) == FMAlertFirstButtonReturn) {
                relaunchFrom(installed, mount);
                return true;
            }
            decline();
            return false;
        }
    }
    // 7. The offer.
    FMAlert offer;
    offer.setMessageText(L(systemWide ? "move.title" : "move.titleUser"));
    offer.setInformativeText(L(systemWide ? (mount.isEmpty() ? "move.info" : "move.infoDMG")
                                          : (mount.isEmpty() ? "move.infoUser" : "move.infoUserDMG")));
    offer.addButton(L(systemWide ? "move.button" : "move.buttonUser"));
    offer.addButton(L("move.dontMove"));
    if (runCopyAlert(offer) != FMAlertFirstButtonReturn) {
        decline();
        return false;
    }
    // 8. The destination folder.
    if (!systemWide)
        env.makeFolder(userApps);
    if (!env.writable(destFolder)) {
        decline();
        moveFailed(QStringLiteral("move.notWritable"));
        return false;
    }
    // 9. Other running copies quit first (12 s at most).
    FMInstanceRegistry &registry = instances();
    QList<pid_t> others;
    for (const FMInstanceInfo &o : registry.others()) {
        registry.askToQuit(o.pid);
        others << o.pid;
    }
    QElapsedTimer waited;
    waited.start();
    for (int i = 0; i < 120 && !others.isEmpty(); ++i) {
        bool any = false;
        for (pid_t pid : std::as_const(others))
            any = any || FMInstanceRegistry::isRunning(pid);
        if (!any)
            break;
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        if (waited.elapsed() > 12000)
            break;
    }
    for (pid_t pid : std::as_const(others))
        if (FMInstanceRegistry::isRunning(pid)) {
            FMSystemLog(QStringLiteral("move to Applications: the running copy didn't quit"));
            moveFailed(QStringLiteral("move.failed"));
            return false;
        }
    // 10-11. The copy goes beside the destination first; only once it is complete is an old
    //        copy retired and the new one renamed into place, so a failure leaves the old one.
    const QString temp = destFolder + QStringLiteral("/.") + kBundleName + QStringLiteral(".new-%1").arg(::getpid());
    env.removeTree(temp);
    QString error;
    if (!env.copyBundle(current, temp, &error)) {
        env.removeTree(temp);
        FMSystemLog(FMFormat(QStringLiteral("move to Applications: copy failed: %@"), {error}));
        moveFailed(QStringLiteral("move.failed"));
        return false;
    }
    if (env.exists(dest) && !env.trash(dest, &error)) {
        env.removeTree(temp);
        FMSystemLog(FMFormat(QStringLiteral("move to Applications: old copy not moved to the Trash: %@"), {error}));
        moveFailed(QStringLiteral("move.failed"));
        return false;
    }
    if (!env.rename(temp, dest, &error)) {
        env.removeTree(temp);
        FMSystemLog(FMFormat(QStringLiteral("move to Applications: copy failed: %@"), {error}));
        moveFailed(QStringLiteral("move.failed"));
        return false;
    }
    // 12. A copy from a disk image loses its quarantine.
    if (!mount.isEmpty())
        env.removeQuarantine(dest);
    // 13. The launched copy in the home folder goes to the Trash, unless the user keeps it in a
    //     protected folder.
    bool isProtected = false;
    for (const char *name : {"Downloads", "Desktop", "Documents"})
        isProtected = isProtected || launch.startsWith(home + u'/' + QLatin1String(name) + u'/');
    if (mount.isEmpty() && inHome && !isProtected) {
        QString ignored;
        env.trash(launch, &ignored);
    }
    env.registerBundle(dest);
    // 14. The moved copy starts; this one ends.
    relaunchFrom(dest, mount);
    return true;
}
