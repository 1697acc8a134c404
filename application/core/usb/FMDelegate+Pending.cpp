// Operations of other parts that the USB code calls, with the least behaviour those parts
// describe, until they land.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "FMMenu.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"
#include "platform/FMUSBRegistry.h"

#include <signal.h>

using namespace std::chrono_literals;

void FMDelegate::startSession(const QString &serial, const QString &wifi) {
    int slot = 0;
    const QList<int> taken = _slots.values();
    while (taken.contains(slot))
        ++slot;
    FMSpawnSpec spec;
    spec.argv = {"/bin/bash", _script.toStdString(), serial.toStdString(), std::to_string(slot)};
    if (!wifi.isEmpty()) {
        spec.argv.push_back("wifi");
        spec.argv.push_back(wifi.toStdString());
        spec.argv.push_back(wifiName(serial).toStdString());
    }
    FMChild child;
    if (!FMSpawn(spec, child))
        return;
    const pid_t pid = child.pid;
    _sessions.insert(serial, pid);
    _slots.insert(serial, slot);
    auto holder = std::make_shared<std::unique_ptr<FMExitWatch>>();
    _procSources.append(holder);
    const void *source = holder.get();
    *holder = FMWatchExit(pid, [this, serial, source](FMExitStatus status) {
        const int code = status.exited ? status.code : -1;
        _sessions.remove(serial);
        _slots.remove(serial);
        if ((code == 0 || code == 1 || code == 5) && !_quitting) {
            _dismissed.insert(serial);
            _closedAt.insert(serial, _clock->now());
            const auto seen = _usbSeenAt.constFind(serial);
            const bool onCable = FMUSBOnBus(serial) || _lastUSB.contains(serial) ||
                                 (seen != _usbSeenAt.constEnd() && _clock->now() - *seen < 6s);
            const QString markerKey = devKey(serial, QStringLiteral("unplugged_at_close"));
            const bool marker = exists(markerKey);
            if (marker)
                remove(markerKey);
            if (!marker && onCable) {
                _unplugged.remove(serial);
                appLog(FMFormat(QStringLiteral("[%@] window closed %@"),
                                {serial, QStringLiteral("with the cable in – waits for a re-plug or a click")}));
                watchUnplugAfterClose(serial);
            } else {
                _unplugged.insert(serial);
                appLog(FMFormat(QStringLiteral("[%@] window closed %@"),
                                {serial, QStringLiteral("while not on the cable – the next plug-in reopens it")}));
            }
        }
        // The watch is released after its callback has returned.
        FMMainQueue()->async([this, source] {
            _procSources.removeIf([source](const std::shared_ptr<void> &p) { return p.get() == source; });
        });
        const QString address = _takeover.take(serial);
        const bool clicked = _takeoverClick.remove(serial);
        if (!address.isEmpty() && !_quitting && !_lastUSB.contains(serial)) {
            if (!clicked)
                write(QStringLiteral(""), devKey(serial, QStringLiteral("auto")));
            QHash<QString, QString> avail = _wifiAvail;
            avail.insert(serial, address);
            _wifiAvail = avail;
            FMMenuItem item;
            item.representedObject = serial;
            startWifiSession(&item);
        }
    });
}

void FMDelegate::startWifiSession(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    const QString serial = item ? item->representedObject.toString() : QString();
    const QString target = _wifiAvail.value(serial);
    if (serial.isEmpty() || target.isEmpty() || _sessions.contains(serial))
        return;
    startSession(serial, target);
}

bool FMDelegate::adbDown() const { return _adbFails > 2; }

void FMDelegate::askLocalNetwork(QObject *) {}
void FMDelegate::askNotifications(QObject *) { _notifAsked = true; }

void FMDelegate::stopOurAdbServer() {
    const pid_t pid = ourAdbServer();
    if (pid > 0)
        ::kill(pid, SIGTERM);
}

bool FMDelegate::setupVisible() const { return false; }


bool FMDelegate::debounce(const QString &key) {
    const FMSteady::time_point now = _clock->now();
    const auto last = _debounced.constFind(key);
    if (last != _debounced.constEnd() && now - *last < 500ms)
        return false;
    _debounced.insert(key, now);
    return true;
}

bool FMDelegate::screenshotIPadTo(QList<QImage> &, const QString &) { return false; }
void FMDelegate::feedback(const QString &text) { note(text); }
void FMDelegate::openSettingsGuide(const QString &) {}

QList<QStringList> FMDelegate::activeTargets() {
    QList<QStringList> out;
    for (const QString &dir : devDirs()) {
        const QString serial = dir.section(u'/', -1);
        const QString target = read(dir + QStringLiteral("/target"));
        if (!target.isEmpty())
            out.append({target, wifiName(serial), serial});
    }
    return out;
}

void FMDelegate::restartSerial(const QString &serial) {
    const QString text = read(devKey(serial, QStringLiteral("tessview.pid")));
    bool ok = false;
    const long pid = text.toLong(&ok);
    if (!ok || pid <= 0)
        return;
    write(text, devKey(serial, QStringLiteral("restart")));
    stopTessview(pid_t(pid));
}

void FMDelegate::stopTessview(pid_t pid) {
    // Only an engine: a pid read from a file may have been reused.
    const std::string exe = FMProcExe(pid);
    if (pid > 0 && exe.size() >= 8 && exe.compare(exe.size() - 8, 8, "tessview") == 0)
        ::kill(pid, SIGTERM);
}

FMMenu *FMDelegate::headsetMenu(const HeadsetInfo &info) {
    const QString serial = info.value(QStringLiteral("serial")).toString();
    auto *menu = new FMMenu(info.value(QStringLiteral("name")).toString());
    const auto entry = [&](const QString &title, FMAction action) {
        FMMenuItem *item = add(title, action, menu);
        item->representedObject = serial;
        return item;
    };
    auto *name = new FMMenuItem(info.value(QStringLiteral("name")).toString());
    name->header = true;
    menu->addItem(name);
    entry(L("menu.screenshot"), &FMDelegate::screenshot);
    entry(L("menu.installApk"), &FMDelegate::chooseAPK);
    auto *line = new FMMenuItem;
    line->separator = true;
    menu->addItem(line);
    entry(L("menu.rename"), &FMDelegate::renameHeadset);
    return menu;
}

void FMDelegate::fillCtlMenu(FMMenu *) {}
