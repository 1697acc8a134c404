// Single instance and older copies: which of several running copies stays, and older copies
// still on the disk offered for removal.
#include "FMAlert.h"
#include "FMCopies.h"
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "platform/FMBundle.h"
#include "platform/FMInstances.h"
#include "platform/FMPaths.h"

#include <QApplication>
#include <QPointer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QUrl>

#include <unistd.h>

#include <cstdlib>

namespace {

QString home() { return QDir::homePath(); }

// Cleans a path so that plain string comparison works: "/opt//brisko-mirror/" becomes
// "/opt/brisko-mirror". Symbolic links are not resolved. A path that reduces to "." counts as
// none.
QString standardPath(const QString &path) {
    QString p = QDir::cleanPath(path);
    return p == u"." ? QString() : p;
}

}  // namespace

QStringList FMApplicationsFolders() {
    return {home() + QStringLiteral("/Applications"), QStringLiteral("/opt/brisko-mirror")};
}

// The slash in the test keeps "/opt/brisko-mirror-old" from matching. The folder itself matches
// only when the caller appends a slash, as quitOtherCopies does.
bool FMInApplicationsFolder(const QString &path) {
    for (const QString &folder : FMApplicationsFolders())
        if (path.startsWith(folder + u'/'))
            return true;
    return false;
}

bool FMInProtectedFolder(const QString &path) {
    for (const char *name : {"Downloads", "Desktop", "Documents"})
        if (path.startsWith(home() + u'/' + QLatin1String(name) + u'/'))
            return true;
    return false;
}

QString FMBundleVersionAt(const QString &bundle) {
    return FMReadInfoPlist(bundle + QStringLiteral("/Contents/Info.plist"))
        .value(QStringLiteral("CFBundleShortVersionString"));
}

// The Applications candidates are listed whether or not they exist, and a desktop entry may repeat
// one of them; the caller drops missing and duplicate paths.
QStringList FMKnownBundles() {
    QStringList out;
    for (const QString &folder : FMApplicationsFolders())
        out << folder + QStringLiteral("/Brisko Mirror.app");
    // Bundles that a desktop entry of ours names (a move to Applications writes one).
    const QString apps = QFileInfo(QString::fromStdString(FMPaths::supportDir())).path() + QStringLiteral("/applications");
    for (const QString &name : QDir(apps).entryList({QStringLiteral("*.desktop")}, QDir::Files)) {
        QSettings entry(apps + u'/' + name, QSettings::IniFormat);
        const QString bundle = entry.value(QStringLiteral("Desktop Entry/X-Brisko-Bundle")).toString();
        if (!bundle.isEmpty())
            out << bundle;
    }
    return out;
}

// Unlike runAlert, this neither looks for an active modal widget nor closes the gate, so it suits
// only moments when no other alert can be up.
int FMDelegate::runCopyAlert(FMAlert &alert) {
    // Start-up, before anything else can be modal: the alert runs directly.
    alert.adjustSize();
    alert.show();
    alert.raise();
    alert.activateWindow();
    return alert.exec();
}

// With _exitProcess set, control may come back here, so callers return right after calling this.
void FMDelegate::exitProcess(int status) {
    if (_exitProcess)
        _exitProcess(status);
    else
        std::exit(status);
}

// Creates the registry on first use, describing this process by pid, version and bundle, and
// returns the same object afterwards.
FMInstanceRegistry &FMDelegate::instances() {
    if (!_instances) {
        FMInstanceInfo self;
        self.pid = ::getpid();
        self.version = FMBundleValue(QStringLiteral("CFBundleShortVersionString"));
        if (self.version.isEmpty())
            self.version = QStringLiteral("0");
        self.bundle = QString::fromStdString(FMPaths::bundleDir());
        _instances = std::make_unique<FMInstanceRegistry>(
            QString::fromStdString(FMPaths::tempDir()) + QStringLiteral("/instances"), self);
        // The guarded pointer turns a quit request that arrives after the delegate is gone into a
        // no-op.
        QPointer<FMDelegate> me(this);
        _instances->onQuitRequest = [me] {
            if (me)
                me->_terminator->terminate();
        };
    }
    return *_instances;
}

// Settles which running copy stays, then offers older copies for removal. A newer copy wins over
// this one, an older one is asked to quit, and equal versions go by the tie rule below. The old
// list collects what step 5 offers, and only copies older than this one enter it.
void FMDelegate::quitOtherCopies() {
    FMInstanceRegistry &registry = instances();
    const QString own = registry.self().version;
    const QString ownBundle = standardPath(registry.self().bundle);
    const bool ownInApps = FMInApplicationsFolder(ownBundle + u'/');
    // Published first, so that a copy starting at the same moment sees this one too.
    registry.publish();

    // ran is true for a copy that was running and quit when asked, false for one found on the
    // disk; it picks the alert's title.
    struct Old {
        QString path;
        bool ran;
    };
    QList<Old> old;
    // Keeps a path from being offered twice when a copy both ran and appears among the known
    // bundles.
    auto listed = [&old](const QString &p) {
        for (const Old &o : old)
            if (o.path == p)
                return true;
        return false;
    };

    // 1. Running copies.
    QList<FMInstanceInfo> asked;
    for (const FMInstanceInfo &other : registry.others()) {
        appLog(FMFormat(QStringLiteral("another copy is running: %@ from %@ (pid %d)"),
                        {other.version, other.bundle.isEmpty() ? QStringLiteral("?") : other.bundle,
                         int(other.pid)}));
        const int cmp = FMCompareVersions(other.version, own);
        if (cmp > 0) {
            FMAlert alert;
            alert.setMessageText(L("other.newerTitle"));
            alert.setInformativeText(L("other.newerInfo", {other.version}));
            alert.addButton(L("button.ok"));
            runCopyAlert(alert);
            appLog(QString::fromUtf8("a newer copy is running \u2013 this one quits"));
            exitProcess(0);
            return;
        }
        if (cmp == 0) {
            const bool otherInApps = FMInApplicationsFolder(standardPath(other.bundle) + u'/');
            // Both copies apply this rule and must reach opposite answers. One in an Applications
            // folder beats one outside; otherwise the lower pid stays. With pids 400 and 900 both
            // in ~/Applications, 900 quits by itself while 400 goes on to ask 900 to quit.
            if ((otherInApps && !ownInApps) || (otherInApps == ownInApps && other.pid < ::getpid())) {
                appLog(QString::fromUtf8("the same version is already running \u2013 this copy quits"));
                exitProcess(0);
                return;
            }
        }
        registry.askToQuit(other.pid);
        asked << other;
    }
    // 2. Wait for them, 30 s at most.
    QElapsedTimer waited;
    waited.start();
    // 300 rounds of 0.1 s make the 30 s; the elapsed check ends the wait when rounds run longer.
    // With nobody asked, the first round leaves at once.
    for (int i = 0; i < 300; ++i) {
        bool all = true;
        for (const FMInstanceInfo &a : asked)
            all = all && !FMInstanceRegistry::isRunning(a.pid);
        if (all)
            break;
        // The main loop runs for 0.1 s, so that this copy answers the others meanwhile.
        QEventLoop loop;
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
        if (waited.elapsed() > 30000)
            break;
    }
    // 3. Which quit.
    for (const FMInstanceInfo &a : asked) {
        // Without a bundle path there is nothing to offer later.
        if (a.bundle.isEmpty())
            continue;
        if (!FMInstanceRegistry::isRunning(a.pid)) {
            appLog(FMFormat(QStringLiteral("the other copy at %@ quit"), {a.bundle}));
            const QString p = standardPath(a.bundle);
            if (FMCompareVersions(a.version, own) < 0 && !listed(p))
                old << Old{p, true};
        } else {
            appLog(FMFormat(QStringLiteral("the other copy at %@ didn't quit within 30 s"), {a.bundle}));
        }
    }
    // 4. Copies on the disk.
    const QStringList declined = read(QStringLiteral("other_declined")).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &candidate : FMKnownBundles()) {
        const QString p = standardPath(candidate);
        // The declined list counts only for copies found on the disk; one that was running is
        // offered again even if it was kept before.
        if (p.isEmpty() || listed(p) || p == ownBundle || declined.contains(p))
            continue;
        // A desktop entry can name any path, so candidates outside the Applications folders and
        // the home folder are dropped.
        if (!FMInApplicationsFolder(p + u'/') && !p.startsWith(home() + u'/'))
            continue;
        bool hidden = false;
        // These match anywhere in the path. A copy at ~/.local/share/Trash/files/Brisko Mirror.app
        // contains "/Trash/" and is skipped, since it has already been thrown away.
        for (const char *part : {"/.Trash/", ".noindex", "/DerivedData/", "/Library/", "/Trash/"})
            hidden = hidden || p.contains(QLatin1String(part));
        if (hidden || !QFileInfo::exists(p))
            continue;
        const QString v = FMBundleVersionAt(p);
        // A bundle without a readable version cannot be shown to be older, so it is left alone, as
        // are equal and newer ones.
        if (v.isEmpty() || FMCompareVersions(v, own) >= 0)
            continue;
        appLog(FMFormat(QStringLiteral("another copy on this Mac: %@ at %@"), {v, p}));
        old << Old{p, false};
    }
    // 5. Offer each.
    for (const Old &o : std::as_const(old)) {
        // Checked again because the path may have vanished while earlier alerts were up, and
        // because a copy from step 3 may have run from this copy's own path.
        if (o.path == ownBundle || !QFileInfo::exists(o.path))
            continue;
        const QString v = FMBundleVersionAt(o.path).isEmpty() ? QStringLiteral("?") : FMBundleVersionAt(o.path);
        // The name of the folder holding the bundle: "Applications" for ~/Applications/Brisko
        // Mirror.app.
        const QString folder = QFileInfo(QFileInfo(o.path).absolutePath()).fileName();
        const bool isProtected = FMInProtectedFolder(o.path);
        FMAlert alert;
        alert.setMessageText(L(o.ran ? "other.oldTitle" : "other.foundTitle"));
        alert.setInformativeText(L(isProtected ? "other.oldInfoFinder" : "other.oldInfo", {v, folder}));
        alert.addButton(L(isProtected ? "settings.showInFinder" : "wallpaper.delete"));
        alert.addButton(L(isProtected ? "button.ok" : "other.keep"));
        // The first button acts: it shows a copy in a protected folder, and moves any other to the
        // trash. Neither is recorded, so a copy still there can be offered again.
        if (runCopyAlert(alert) == FMAlertFirstButtonReturn) {
            if (isProtected) {
                showInFileManager(o.path);
            } else if (QString trashed; QFile::moveToTrash(o.path, &trashed)) {
                appLog(QStringLiteral("other copy moved to the Trash"));
            } else {
                appLog(FMFormat(QStringLiteral("other copy not moved to the Trash: %@"),
                                {QStringLiteral("the file manager's trash refused it")}));
            }
        } else {
            appLog(QStringLiteral("other copy kept"));
            const QString before = read(QStringLiteral("other_declined"));
            // One path per line, the form that step 4 splits.
            write(before.isEmpty() ? o.path : before + u'\n' + o.path, QStringLiteral("other_declined"));
        }
    }
}

void FMDelegate::showInFileManager(const QString &path) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, which stays empty here.
    m << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Sent without waiting for a reply, so a failure to show the item goes unnoticed.
    QDBusConnection::sessionBus().send(m);
}
