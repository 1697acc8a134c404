// Installing the companion app on headsets (with its permissions, the idle whitelist and a first
// start), the install question, the removal and the settings pane's list of headsets.
#include "FMAlert.h"
#include "FMDelegate.h"
#include "FMHelper.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <condition_variable>

using namespace std::chrono_literals;

namespace {

QString text(const HeadsetInfo &info, const char *key) { return info.value(QString::fromLatin1(key)).toString(); }

// The record a sender carries: a menu item's represented object, else the "headset" property.
std::optional<HeadsetInfo> senderInfo(QObject *sender) {
    if (!sender)
        return std::nullopt;
    QVariant v;
    if (auto *item = qobject_cast<FMMenuItem *>(sender))
        v = item->representedObject;
    else
        v = sender->property("headset");
    if (!v.isValid() || v.toMap().isEmpty())
        return std::nullopt;
    return v.toMap();
}

}  // namespace

QByteArray FMDelegate::runADBInstall(const QStringList &args, double seconds) {
    ensureAdbServer();
    FMSpawnSpec spec;
    spec.argv = {_adb.toStdString()};
    for (const QString &a : args)
        spec.argv.push_back(a.toStdString());
    spec.out = FMStdio::Pipe;
    spec.err = FMStdio::Pipe;
    FMRunOptions options;
    options.timeout = std::chrono::duration_cast<FMDuration>(std::chrono::duration<double>(seconds));
    options.killAfter = 2s;
    options.onTimeout = [&] {
        FMSystemLog(FMFormat(QStringLiteral("adb %@ timed out after %.0f s"), {adbArgsForLog(args), seconds}));
    };
    const FMRunResult r = FMRun(spec, options);
    return r.started ? QByteArray::fromStdString(r.out + r.err) : QByteArray();
}

int FMDelegate::adbMajorVersion() {
    {
        std::lock_guard g(_lock);
        if (_adbMajor >= 0)
            return _adbMajor;
    }
    // "Android Debug Bridge version 1.0.41" then "Version 29.0.6-debian".
    const QString out = FMHelperText(runADBData({QStringLiteral("version")}, 10));
    int major = 0;
    for (const QString &line : out.split(u'\n'))
        if (line.startsWith(QStringLiteral("Version "))) {
            major = line.mid(8).section(u'.', 0, 0).toInt();
            break;
        }
    std::lock_guard g(_lock);
    if (major > 0)
        _adbMajor = major;
    return major;
}

QStringList FMDelegate::helperInstallArgs(const QString &target, const QString &apk) {
    // adb before 30 never installs incrementally and does not know the flag.
    const int major = adbMajorVersion();
    QStringList args{QStringLiteral("-s"), target, QStringLiteral("install")};
    if (major == 0 || major >= 30)
        args << QStringLiteral("--no-incremental");
    return args << QStringLiteral("-r") << apk;
}

QPixmap FMDelegate::helperIcon() const {
    static const QPixmap icon(QString::fromStdString(FMPaths::resource("brisko-helper.png")));
    return icon;
}

void FMDelegate::installHelper(const QString &serial, const QString &target, FMHelperDone done) {
    _helperBusy.insert(serial);
    refreshHelperList();
    const QString apk = QString::fromStdString(FMPaths::resource("brisko-wifidebug.apk"));
    QPointer<FMDelegate> self(this);
    FMGlobalQueue(FMQoS::UserInitiated)->async([self, serial, target, apk, done] {
        if (!self)
            return;
        FMDelegate *d = self.data();
        const QStringList on{QStringLiteral("-s"), target, QStringLiteral("shell")};
        auto run = [&](const QStringList &args, double seconds) { return FMHelperText(d->runADBData(on + args, seconds)); };
        QString error, version, wifi;
        const QString out = FMHelperText(d->runADBInstall(d->helperInstallArgs(target, apk), 120));
        if (!out.contains(QStringLiteral("Success"))) {
            QString reason = L("note.installNoAnswer");
            const int at = out.indexOf(QStringLiteral("Failure ["));
            if (at >= 0) {
                const QString rest = out.mid(at + 9);
                const int end = rest.indexOf(u']');
                reason = installReason(end >= 0 ? rest.left(end) : rest);
            }
            d->appLog(FMFormat(QStringLiteral("helper install output: %@"), {out.trimmed()}));
            error = L("ipad.installFailed", {reason});
        } else {
            run({QStringLiteral("pm"), QStringLiteral("grant"), FMHelperPackage,
                 QStringLiteral("android.permission.WRITE_SECURE_SETTINGS")}, 15);
            if (!run({QStringLiteral("dumpsys"), QStringLiteral("package"), FMHelperPackage}, 15)
                     .contains(QStringLiteral("WRITE_SECURE_SETTINGS: granted=true"))) {
                error = L("ipad.grantFailed");
            } else {
                run({QStringLiteral("pm"), QStringLiteral("grant"), FMHelperPackage,
                     QStringLiteral("android.permission.BLUETOOTH_CONNECT")}, 15);
                run({QStringLiteral("cmd"), QStringLiteral("deviceidle"), QStringLiteral("whitelist"),
                     QStringLiteral("+") + FMHelperPackage}, 15);
                run({QStringLiteral("am"), QStringLiteral("broadcast"), QStringLiteral("-f"), QStringLiteral("0x20"),
                     QStringLiteral("-n"), FMHelperPackage + QStringLiteral("/.BootReceiver")}, 15);
                // The app's first start may switch Wireless debugging on: give it 2 s.
                {
                    FMClock &clock = *d->_clock;
                    std::mutex m;
                    std::condition_variable cv;
                    const auto deadline = clock.now() + 2s;
                    const int listener = clock.addAdvanceListener([&] {
                        std::lock_guard g(m);
                        cv.notify_all();
                    });
                    {
                        std::unique_lock lock(m);
                        while (clock.now() < deadline)
                            clock.waitUntil(cv, lock, deadline);
                    }
                    clock.removeAdvanceListener(listener);
                }
                wifi = run({QStringLiteral("settings"), QStringLiteral("get"), QStringLiteral("global"),
                            QStringLiteral("adb_wifi_enabled")}, 10).trimmed();
                version = FMHelperVersionName(run({QStringLiteral("dumpsys"), QStringLiteral("package"), FMHelperPackage}, 15));
            }
        }
        d->appLog(FMFormat(QStringLiteral("helper install: %@"),
                           {error.isEmpty() ? FMFormat(QStringLiteral("%@, adb_wifi_enabled=%@"), {version, wifi}) : error}));
        QMetaObject::invokeMethod(d, [self, serial, target, done, error, version, wifi] {
            if (!self)
                return;
            FMDelegate *d = self.data();
            d->_helperBusy.remove(serial);
            if (error.isEmpty()) {
                d->_helper[serial] = FMHelperBundleCode;
                d->write(version, devKey(serial, QStringLiteral("helper_name")));
                d->write(QString::number(FMHelperBundleCode), devKey(serial, QStringLiteral("helper_code")));
                if (!d->sharedViewer(serial)) {
                    const QString m = d->helperOnDemand() ? QStringLiteral("ondemand") : QStringLiteral("always");
                    const bool wifiSession = d->_sessions.contains(serial) && target.contains(u':');
                    d->helperCtlQ()->async([d, m, target, wifiSession] {
                        const std::optional<QString> now = d->helperModeNow(target);
                        if (now && *now != m) {
                            d->helperSetMode(m, target, wifiSession);
                            d->appLog(FMFormat(QStringLiteral("helper: mode set to %@ after the update"), {m}));
                        }
                    });
                }
            }
            d->refreshHelperList();
            if (done)
                done(error, version, wifi);
        }, Qt::QueuedConnection);
    });
}

void FMDelegate::installHelperOn(const QList<HeadsetInfo> &infos) {
    for (const HeadsetInfo &info : infos) {
        const QString serial = text(info, "serial");
        if (_helperBusy.contains(serial))
            continue;
        const QString name = FMHelperName(this, info);
        note(L("note.helperInstalling", {name}));
        installHelper(serial, text(info, "target"), [this, info, serial, name](const QString &error, const QString &,
                                                                              const QString &wifi) {
            afterModal([this, info, serial, name, error, wifi] {
                FMAlert alert;
                alert.setWindowIcon(helperIcon());
                if (!error.isEmpty()) {
                    alert.setAlertStyle(FMAlert::Style::Warning);
                    alert.setMessageText(L("helper.failedTitle", {name}));
                    alert.setInformativeText(error);
                    alert.addButton(L("button.ok"));
                    runAlert(alert);
                    return;
                }
                alert.setAlertStyle(FMAlert::Style::Informational);
                alert.setMessageText(L("helper.doneTitle", {name}));
                QWidget *picture = guidePicture(QStringLiteral("wifi-allow"), serial, 0);
                if (picture)
                    alert.setAccessoryView(picture);
                const QString state = wifi == QStringLiteral("1") ? L("ipad.wifiOn") : L("ipad.wifiPending");
                alert.setInformativeText(L(picture ? "helper.doneInfo" : "helper.doneInfoText", {state}));
                alert.addButton(L("button.done"));
                const bool realwear = kindOf(serial) == QStringLiteral("realwear");
                if (realwear)
                    alert.addButton(L("menu.pairIPad"));
                if (runAlert(alert) == FMAlertSecondButtonReturn && realwear)
                    pairWithIPad(info);
            });
        });
    }
}

QList<HeadsetInfo> FMDelegate::helperCandidates(const std::optional<HeadsetInfo> &info) {
    QList<HeadsetInfo> out;
    for (const HeadsetInfo &h : info ? QList<HeadsetInfo>{*info} : headsetInfos()) {
        const QString serial = text(h, "serial");
        if (helperSupported(serial) && !_helperBusy.contains(serial))
            out << h;
    }
    return out;
}

void FMDelegate::installHelperMenu(QObject *sender) {
    const std::optional<HeadsetInfo> record = senderInfo(sender);
    QList<HeadsetInfo> list = helperCandidates(record);
    if (!record)
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [this](const HeadsetInfo &h) { return _helper.value(text(h, "serial")) >= FMHelperBundleCode; }),
                   list.end());
    FMAlert alert;
    alert.setWindowIcon(helperIcon());
    if (list.isEmpty()) {
        alert.setMessageText(L("helper.needHeadsetTitle"));
        alert.setInformativeText(L("helper.needHeadsetInfo"));
        alert.addButton(L("button.ok"));
        runAlert(alert);
        return;
    }
    alert.setMessageText(list.size() == 1 ? L("helper.confirmTitleOne", {FMHelperName(this, list[0])})
                                          : L("helper.confirmTitle", {QString::number(list.size())}));
    QString info = L("helper.confirmInfo");
    QStringList warned;
    for (const HeadsetInfo &h : list)
        if (patchVulnerable(text(h, "serial")))
            warned << FMHelperName(this, h);
    if (!warned.isEmpty()) {
        alert.setAlertStyle(FMAlert::Style::Warning);
        info = FMFormat(QStringLiteral("%@\n\n%@"), {info, L("helper.patchWarning", {warned.join(L("list.separator"))})});
        QPushButton *install = alert.addButton(L("helper.installAnyway"));
        QPushButton *cancel = alert.addButton(L("button.cancel"));
        // Return cancels: installing on a headset with an old patch level takes a deliberate click.
        install->setDefault(false);
        install->setAutoDefault(false);
        cancel->setDefault(true);
    } else {
        alert.setAlertStyle(FMAlert::Style::Informational);
        alert.addButton(L("helper.installButton"));
        alert.addButton(L("button.cancel"));
    }
    alert.setInformativeText(info);
    if (runAlert(alert) == FMAlertFirstButtonReturn)
        installHelperOn(list);
}

// ---- Removal and the settings list ----------------------------------------------------------

QString FMDelegate::helperStatus(const QString &serial) const {
    if (!helperSupported(serial))
        return L("helper.statusUnsupported");
    if (_helperBusy.contains(serial))
        return L("helper.statusWorking");
    if (!_helper.contains(serial))
        return L("helper.statusChecking");
    if (_helper.value(serial) <= 0)
        return L("helper.statusMissing");
    return L("helper.statusInstalled", {read(devKey(serial, QStringLiteral("helper_name")))});
}

void FMDelegate::refreshHelperList() {
    if (!_helperList)
        return;
    while (QLayoutItem *item = _helperList->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    const QList<HeadsetInfo> infos = headsetInfos();
    if (infos.isEmpty()) {
        _helperList->addWidget(secondary(L("settings.helperNone")));
        return;
    }
    int installButtons = 0;
    QList<HeadsetInfo> pairing;
    for (const HeadsetInfo &info : infos) {
        const QString serial = text(info, "serial");
        QLabel *name = label(FMHelperName(this, info));
        name->setSizePolicy(QSizePolicy::Preferred, name->sizePolicy().verticalPolicy());
        auto *spacer = new QWidget;
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        QList<QWidget *> views{column({name, secondary(helperStatus(serial))}, 1), spacer};
        const bool supported = helperSupported(serial), busy = _helperBusy.contains(serial);
        if (supported && _helper.contains(serial) && !busy) {
            const bool missing = _helper.value(serial) < 1;
            QPushButton *b = button(L(missing ? "helper.install" : "helper.remove"),
                                    missing ? &FMDelegate::installHelperMenu : &FMDelegate::removeHelper);
            b->setProperty("headset", QVariant(info));
            views << b;
            installButtons += missing;
        }
        QWidget *r = row(views);
        r->setFixedWidth(380);
        _helperList->addWidget(r);
        if (!text(info, "target").isEmpty() && FMHelperKind(this, info) != QStringLiteral("android") && supported &&
            helperCodeFor(serial) >= 1 && !busy)
            pairing << info;
    }
    if (installButtons > 1)
        _helperList->addWidget(button(L("helper.installAll"), &FMDelegate::installHelperMenu));
    if (!pairing.isEmpty()) {
        auto *pull = new QPushButton(L("menu.pairIPad"));
        auto *menu = new QMenu(pull);
        for (const HeadsetInfo &info : pairing) {
            QAction *a = menu->addAction(FMHelperName(this, info));
            QPointer<FMDelegate> self(this);
            QObject::connect(a, &QAction::triggered, this, [self, info] {
                if (!self)
                    return;
                FMMenuItem item;
                item.representedObject = info;
                self->pairIPadMenu(&item);
            });
        }
        pull->setMenu(menu);
        _helperList->addWidget(pull);
    }
}

void FMDelegate::removeHelper(QObject *sender) {
    const std::optional<HeadsetInfo> record = senderInfo(sender);
    if (!record)
        return;
    const QString serial = text(*record, "serial"), target = text(*record, "target");
    const QString name = FMHelperName(this, *record);
    FMAlert alert;
    alert.setWindowIcon(helperIcon());
    alert.setMessageText(L("helper.removeTitle", {name}));
    alert.setInformativeText(L("helper.removeInfo"));
    alert.addButton(L("helper.removeButton"));
    alert.addButton(L("button.cancel"));
    if (runAlert(alert) != FMAlertFirstButtonReturn)
        return;
    _helperBusy.insert(serial);
    refreshHelperList();
    QPointer<FMDelegate> self(this);
    FMGlobalQueue(FMQoS::UserInitiated)->async([self, serial, target, name] {
        if (!self)
            return;
        FMDelegate *d = self.data();
        const QStringList on{QStringLiteral("-s"), target};
        const QStringList shell = on + QStringList{QStringLiteral("shell")};
        d->runADBData(shell + QStringList{QStringLiteral("cmd"), QStringLiteral("deviceidle"), QStringLiteral("whitelist"),
                                          QStringLiteral("-") + FMHelperPackage}, 15);
        const bool removed = FMHelperText(d->runADBData(on + QStringList{QStringLiteral("uninstall"), FMHelperPackage}, 30))
                                 .contains(QStringLiteral("Success"));
        if (removed) {
            d->runADBData(shell + QStringList{QStringLiteral("settings"), QStringLiteral("delete"), QStringLiteral("global"),
                                              QStringLiteral("adb_allowed_connection_time")}, 10);
            // Wireless debugging stays on while the headset is mirrored over it.
            QString suffix = QStringLiteral(" (Wireless debugging left on: mirroring over it)");
            if (!target.contains(u':') || target.endsWith(QStringLiteral(":5555"))) {
                d->runADBData(shell + QStringList{QStringLiteral("settings"), QStringLiteral("put"), QStringLiteral("global"),
                                                  QStringLiteral("adb_wifi_enabled"), QStringLiteral("0")}, 10);
                suffix = QStringLiteral(", Wireless debugging off");
            }
            d->appLog(FMFormat(QStringLiteral("helper removed: trust expiry back to Android's default%@"), {suffix}));
        }
        QMetaObject::invokeMethod(d, [self, serial, name, removed] {
            if (!self)
                return;
            FMDelegate *d = self.data();
            d->_helperBusy.remove(serial);
            if (removed) {
                d->_helper[serial] = 0;
                d->write(QStringLiteral("1"), devKey(serial, QStringLiteral("helper_auto")));
                d->result(L("note.helperRemoved", {name}));
            } else {
                d->result(L("note.helperRemoveFailed", {name}));
            }
            d->refreshHelperList();
        }, Qt::QueuedConnection);
    });
}
