// Start-up: from an empty delegate to the running application, in the order the steps depend on
// each other; and the version comparison that start-up and the copies' checks share.
#include "FMDelegate.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMSession.h"
#include "platform/FMBundle.h"
#include "platform/FMNotifier.h"
#include "platform/FMObservers.h"
#include "platform/FMPaths.h"

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

using namespace std::chrono_literals;

namespace {

// Splits a version into its dot-separated components, each into runs of digits and of other text.
QStringList runs(const QString &component) {
    QStringList out;
    QString cur;
    bool digits = false;
    for (QChar c : component) {
        if (!cur.isEmpty() && c.isDigit() != digits) {
            out << cur;
            cur.clear();
        }
        digits = c.isDigit();
        cur += c;
    }
    if (!cur.isEmpty())
        out << cur;
    return out;
}

int compareRun(const QString &a, const QString &b) {
    const bool da = !a.isEmpty() && a[0].isDigit(), db = !b.isEmpty() && b[0].isDigit();
    if (da && db) {
        QString x = a, y = b;
        while (x.size() > 1 && x[0] == u'0')
            x.remove(0, 1);
        while (y.size() > 1 && y[0] == u'0')
            y.remove(0, 1);
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int FMCompareVersions(const QString &a, const QString &b) {
    const QStringList pa = a.trimmed().split(u'.'), pb = b.trimmed().split(u'.');
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        // A missing component counts as 0: 1.10 and 1.10.0 are the same version.
        const QStringList ra = runs(i < pa.size() && !pa[i].isEmpty() ? pa[i] : QStringLiteral("0"));
        const QStringList rb = runs(i < pb.size() && !pb[i].isEmpty() ? pb[i] : QStringLiteral("0"));
        const qsizetype m = std::max(ra.size(), rb.size());
        for (qsizetype j = 0; j < m; ++j) {
            if (j >= ra.size() || j >= rb.size())
                return j >= ra.size() ? -1 : 1;  // "1" before "1b"
            if (int c = compareRun(ra[j], rb[j]))
                return c;
        }
    }
    return 0;
}

void FMDelegate::applicationDidFinishLaunching() {
    // 1. The support folder (taking over the former one) and its dev folder.
    setUpSupportFolder();
    // 2. The session script's texts.
    exportScriptStrings();
    // 3. The offer to move to Applications ends start-up when it moves and relaunches.
    if (offerMoveToApplications())
        return;
    // 4-5. What an update left behind; the log's rotation.
    removeUpdateLeftover();
    FMRotateLog(QString::fromStdString(FMPaths::logFile()));
    // 6. The bundle's programs.
    _adb = QString::fromStdString(FMPaths::resource("adb"));
    _script = QString::fromStdString(FMPaths::resource(FMScriptName));
    // 8. Hot keys, menus, the Dock watch and the iPhone/iPad capture switch.
    if (!exists(QStringLiteral("noshortcuts")))
        registerShortcuts();
    buildMainMenu();
    watchWindowsForDock();
    enableIPadCapture();
    // 9-10. A sleep of an earlier run is over; the observers.
    remove(QStringLiteral("sleep"));
    installObservers();
    // The engines' Dock menus ask for their items, and report clicks, over the session bus.
    startDockBridge();
    // 11. What an earlier run left in the state store.
    for (const char *key : {"recording", "presentation", "dnd", "presentation_preset",
                            "presentation_token", "presentation_timeout", "presentation_notop",
                            "preset-mac-original.json", "audio", "dashboard", "display",
                            "display_name"})
        remove(QString::fromLatin1(key));
    QStringList displays;
    for (QScreen *screen : QGuiApplication::screens())
        displays << screen->name();
    const QStringList devs =
        QDir(path(QStringLiteral("dev"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &serial : devs) {
        if (!FMIsValidSerial(serial))
            continue;
        remove(devKey(serial, QStringLiteral("recording")));
        const QString full = read(devKey(serial, QStringLiteral("fullscreen_name")));
        if (!full.isEmpty() && !displays.contains(full)) {
            remove(devKey(serial, QStringLiteral("fullscreen")));
            remove(devKey(serial, QStringLiteral("fullscreen_name")));
        }
    }
    // 12. The notification spool starts empty.
    remove(QStringLiteral("notify"));
    QDir().mkpath(path(QStringLiteral("notify")));
    // 13. The notification centre and its settings.
    if (!notifier())
        setNotifier(std::make_unique<FMDBusNotifier>());
    refreshNotifStatus();
    // 14. Wi-Fi starts need the companion app.
    if (exists(QStringLiteral("wifistart")) && !exists(QStringLiteral("helperauto")))
        write(QStringLiteral("1"), QStringLiteral("helperauto"));
    // 15. The first run: nothing welcomed yet and no device folder of an earlier version.
    bool firstRun = false;
    if (!exists(QStringLiteral("welcomed"))) {
        if (!devs.isEmpty()) {
            write(QStringLiteral("1"), QStringLiteral("welcomed"));
            write(QStringLiteral("1"), QStringLiteral("lan_asked"));
        } else {
            firstRun = true;
        }
    }
    // 16. The status item.
    makeStatusItem();
    // 17. First run: the recommended switches, and setup.
    if (firstRun) {
        for (const char *key : {"helperauto", "wifistart", "ariauto", "stats_after_session",
                                "setup_wifistart_default", "setup_then_headsets"})
            write(QStringLiteral("1"), QString::fromLatin1(key));
        showSetup(nullptr);
    }
    // 18. What's new since the version seen last.
    const QString version = FMBundleValue(QStringLiteral("CFBundleShortVersionString"));
    const QString seen = read(QStringLiteral("seen_version"));
    if (!firstRun && (seen.isEmpty() || FMCompareVersions(version, seen) > 0)) {
        const nlohmann::json items = whatsNewVersionsSince(seen);
        QPointer<FMDelegate> self(this);
        timers().after(1500ms, FMMainQueue(), [self, items] {
            if (self)
                self->showWhatsNew(items);
        });
    }
    write(version.isNull() ? QStringLiteral("") : version, QStringLiteral("seen_version"));
    // 19. Other copies, orphan sessions and a leftover adb server of ours, in this order.
    quitOtherCopies();
    endOrphanSessions();
    stopOurAdbServer();
    QPointer<FMDelegate> self(this);
    // 20. Leftover adb ports, once the devices had time to show up.
    timers().after(15s, FMMainQueue(), [self] {
        if (self)
            self->closeLeftoverPorts();
    });
    // 21. Models of earlier sessions.
    backfillModels();
    // 22. Why the adb port is not the usual one; the owner lookup scans /proc, off the main thread.
    if (FMAdbPort.load() != FMAdbDefaultPort) {
        FMPortOwnerNameAsync(FMAdbDefaultPort, [self, port = FMAdbPort.load()](QString owner) {
            if (!self)
                return;
            if (owner.isEmpty())
                owner = QStringLiteral("not adb");
            self->appLog(FMFormat(QString::fromUtf8("port 5037 is used by another program (%@) "
                                                    "\u2013 Brisko Mirror's adb uses port %d"),
                                  {owner, port}));
        });
    }
    // 23. The poll round every 2 s, in every mode, a first round now, and the device tracker.
    startPollTimer(timers());
    startDeviceTracker();
    // 24. The connect reminder when nothing showed up.
    timers().after(15s, FMMainQueue(), [self] {
        if (self && self->nothingSeenYet())
            self->note(L("note.connectHeadset"));
    });
    // 25. The first update check.
    timers().after(15s, FMMainQueue(), [self] {
        if (self && !self->exists(QStringLiteral("noautoupdate")))
            self->checkForUpdates(false);
    });
    // 26. The timers of the online services, in the default mode only.
    _supTimer = timers().every(1800s, FMMainQueue(), [self] {
        if (self)
            self->supportPoll();
    }, FMRunMode::Default);
    _updTimer = timers().every(21600s, FMMainQueue(), [self] {
        if (!self)
            return;
        if (!self->exists(QStringLiteral("noautoupdate")))
            self->checkForUpdates(false);
        self->sendHeartbeatIfDue();
    }, FMRunMode::Default);
    _usageTimer = timers().every(60s, FMMainQueue(), [self] {
        if (self)
            self->trackUsage();
    }, FMRunMode::Default);
    // 27. The heartbeat and the consent question.
    timers().after(20s, FMMainQueue(), [self] {
        if (!self)
            return;
        self->sendHeartbeatIfDue();
        self->askStatsConsent();
    });
}

// ---- observers -------------------------------------------------------------------------------

void FMDelegate::installObservers() {
    QPointer<FMDelegate> self(this);
    // Display changes: a burst gives one call, 1.5 s after its last change.
    auto watchScreen = [self](QScreen *screen) {
        for (auto signal : {&QScreen::geometryChanged, &QScreen::availableGeometryChanged})
            QObject::connect(screen, signal, self, [self] {
                if (self)
                    self->displaysChanged();
            });
    };
    for (QScreen *screen : QGuiApplication::screens())
        watchScreen(screen);
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen *s) {
        watchScreen(s);
        displaysChanged();
    });
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this] { displaysChanged(); });
    // Sleep and wake.
    _sleepWatch = std::make_unique<FMSleepWatch>();
    _sleepWatch->onWillSleep = [self] {
        if (self)
            self->machineWillSleep();
    };
    _sleepWatch->onDidWake = [self] {
        if (self)
            self->machineDidWake();
    };
    // Another application became active.
    _activationWatch = std::make_unique<FMActivationWatch>();
    _activationWatch->onOtherActivated = [self] {
        if (self)
            self->updateEscKey();
    };
}

void FMDelegate::displaysChanged() {
    const int mine = ++_screenChanges;
    QPointer<FMDelegate> self(this);
    timers().after(1500ms, FMMainQueue(), [self, mine] {
        if (self && self->_screenChanges == mine)
            self->screensChanged();
    });
}

void FMDelegate::machineWillSleep() {
    ++_sleepGen;
    write(QStringLiteral("1"), QStringLiteral("sleep"));
}

void FMDelegate::machineDidWake() {
    const int gen = _sleepGen;
    QPointer<FMDelegate> self(this);
    // A new sleep in between cancels both.
    timers().after(45s, FMMainQueue(), [self, gen] {
        if (self && self->_sleepGen == gen)
            self->remove(QStringLiteral("sleep"));
    });
    timers().after(30s, FMMainQueue(), [self, gen] {
        if (self && self->_sleepGen == gen)
            self->checkInIfNeeded(QStringLiteral("wake"));
    });
}
