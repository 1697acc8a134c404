// Waking known RealWear headsets over Bluetooth LE, and starting a clicked RealWear card whose
// address went stale. The finder (FMBLEFinder) reaches the headset; here the application picks
// who is worth a try, keeps the back-off, and probes the addresses it gets for an open adb port.
#include "FMDelegate.h"

#include "platform/FMDispatch.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMTCPReachable.h"

#include <QDir>
#include <QPointer>

#include <memory>

using namespace std::chrono_literals;

namespace {

double secondsSince(FMClock &clock, FMSteady::time_point t0) {
    return std::chrono::duration<double>(clock.now() - t0).count();
}

}  // namespace

bool FMDelegate::bleAllowed() const { return exists("ble") && !exists("ble_off"); }

// The finder loop keeps one Ari finder while Wi-Fi start and Bluetooth use are on; it scans for as
// long as it exists.
bool FMDelegate::bleFinderRunning() { return _ble != nullptr; }

void FMDelegate::startBleFinder() {
    _ble = FMBLEFinder::create(FMAriToken(read(QStringLiteral("ari_token"))));
    QPointer<FMDelegate> self(this);
    _ble->setOnState([self] {
        if (self && self->settingsWindowVisible())
            self->rebuildSettings();
    });
    _ble->setOnLog([self](const QString &line) {
        if (self)
            self->appLog(line);
    });
    _ble->startScan();
}

void FMDelegate::stopBleFinder() {
    if (std::shared_ptr<FMBLEFinder> finder = std::move(_ble))
        finder->stop();
}

double FMDelegate::bleCooldownFor(const QString &serial) const {
    const int m = _bleMisses.value(serial, 0);
    double cooldown = m < 2 ? 600 : m == 2 ? 1800 : 3600;
    if (helperOnDemand() && cooldown < 1800)
        cooldown = 1800;
    return cooldown;
}

void FMDelegate::bleAugment(const QStringList &known, const QHash<QString, QString> &avail,
                            const QHash<QString, QString> &last, const QHash<QString, QString> &alias,
                            const QString &force, FMBLEAugmentDone done) {
    auto finish = [done](std::optional<QString> found, bool answered) {
        if (done)
            done(std::move(found), answered);
    };
    if (!_ble || _bleBusy || !_ble->available()) {
        finish(std::nullopt, false);
        return;
    }
    auto nameOf = [this](const QString &serial) { return FMBLEAdvForm(read(devKey(serial, "btname"))); };
    QHash<QString, QString> inverse;
    for (auto it = alias.begin(); it != alias.end(); ++it)
        inverse.insert(it.value(), it.key());

    QSet<QString> alone;
    for (auto it = avail.begin(); it != avail.end(); ++it)
        alone.insert(it.key());
    for (auto it = _sessions.begin(); it != _sessions.end(); ++it)
        alone.insert(it.key());
    for (auto it = _lastUSB.begin(); it != _lastUSB.end(); ++it)
        alone.insert(it.key());
    QStringList exclude;
    for (const QString &s : alone)
        if (const QString n = nameOf(s); !n.isEmpty())
            exclude << n;

    const auto now = _clock->now();
    QStringList names;
    QSet<QString> launch;
    for (const QString &s : known) {
        if (alone.contains(s))
            continue;
        const QString name = nameOf(s);
        if (name.isEmpty())
            continue;
        const auto cd = _bleCooldown.find(s);
        const bool due = cd == _bleCooldown.end() ||
                         std::chrono::duration<double>(now - *cd).count() >= bleCooldownFor(s) || s == force;
        if (!due)
            continue;
        names << name;
        const int code = helperCodeFor(s);
        if (code >= 9 && code <= 11)
            launch.insert(inverse.value(s, s));
    }
    if (names.isEmpty()) {
        finish(std::nullopt, false);
        return;
    }
    _bleBusy = true;
    QSet<QString> ours;
    for (const QString &entry : QDir(path("dev")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ours.insert(entry);
        if (const QString hw = read(devKey(entry, "hwserial")); !hw.isEmpty())
            ours.insert(hw);
    }

    QPointer<FMDelegate> self(this);
    _ble->probeKnownNames(names, exclude, launch, ours,
                          [self, known, last, alias, force, finish](QMap<QString, QString> out, QSet<QString> woke,
                                                                    QSet<QString> seen) {
        if (!self)
            return;
        FMDelegate *d = self;
        if (!d->_finder || !d->_ble) {
            finish(std::nullopt, false);
            d->bleBusyDone();
            return;
        }
        auto mapSerial = [&](const QString &hw) -> QString {
            if (alias.contains(hw))
                return alias.value(hw);
            return known.contains(hw) ? hw : QString();
        };
        for (const QString &hw : seen)
            if (const QString a = mapSerial(hw); !a.isEmpty()) {
                d->_bleCooldown[a] = d->_clock->now();
                d->_bleMisses[a] += 1;
            }
        struct Round {
            std::optional<QString> found;
            bool answered = false;
        };
        auto round = std::make_shared<Round>();
        auto group = FMGroup::create();
        for (auto it = out.begin(); it != out.end(); ++it) {
            const QString a = mapSerial(it.key());
            const QString ip = it.value();
            if (a.isEmpty() || d->_sessions.contains(a) || d->_lastUSB.contains(a) || ip.isEmpty())
                continue;
            if (a == force)
                round->answered = true;
            QList<int> ports;
            const QString lastTarget = last.value(a);
            if (const int colon = int(lastTarget.lastIndexOf(':')); colon >= 0) {
                bool ok = false;
                const int port = lastTarget.mid(colon + 1).toInt(&ok);
                if (ok && port > 0 && port <= 65535)
                    ports << port;
            }
            ports << 5555;
            group->enter();
            FMGlobalQueue(FMQoS::Utility)->async([self, group, round, a, ip, ports, force] {
                for (int port : ports) {
                    if (!FMTCPReachable(ip, port, 1500))
                        continue;
                    const QString target = ip.contains(':') ? QString("[%1]:%2").arg(ip).arg(port)
                                                            : QString("%1:%2").arg(ip).arg(port);
                    group->async(FMMainQueue(), [self, round, a, target, force] {
                        if (!self)
                            return;
                        if (self->_finder && !self->_sessions.contains(a) && !self->_lastUSB.contains(a))
                            self->write(target, devKey(a, "wifi_tls"));
                        if (a == force)
                            round->found = target;
                    });
                    break;
                }
                group->leave();
            });
        }
        if (!out.isEmpty() || !woke.isEmpty()) {
            d->appLog(QString("wifi start: Bluetooth %1%2")
                          .arg(out.isEmpty() ? QString("woke a headset (no IP yet)")
                                             : QString("reached %1 headset(s)").arg(out.size()),
                               woke.isEmpty() ? QString() : QString(" (woke Wireless debugging)")));
            d->finderSoon();
        }
        for (const QString &hw : woke)
            if (!force.isEmpty() && mapSerial(hw) == force)
                round->answered = true;
        group->notify(FMMainQueue(), [self, round, finish] {
            finish(round->found, round->answered);
            if (self)
                self->bleBusyDone();
        });
    });
}

void FMDelegate::bleBusyDone() {
    _bleBusy = false;
    const QStringList waiting = _fmStarting.keys();
    for (const QString &s : waiting) {
        if (_bleBusy)
            break;
        if (!_fmStarting.contains(s))
            continue;
        QString target = _wifiAvail.value(s);
        if (target.isEmpty())
            target = _fmStarting.value(s);
        _fmStarting.remove(s);
        if (!_sessions.contains(s) && !_lastUSB.contains(s) && !_quitting)
            fmClickStart(s, target);
    }
}

void FMDelegate::fmClickStart(const QString &serial, const QString &target) {
    auto startStep = [this, serial](const QString &t) {
        _fmClicking.remove(serial);
        if (!_sessions.contains(serial) && !_lastUSB.contains(serial) && !_quitting)
            startSession(serial, t);
    };
    const QString waits = "wifi start: click waits for the Bluetooth round in progress";
    if (_bleBusy) {
        _fmStarting[serial] = target;
        appLog(waits);
        return;
    }
    _fmClicking.insert(serial);
    QPointer<FMDelegate> self(this);
    FMGlobalQueue(FMQoS::Utility)->async([self, serial, target, startStep, waits] {
        bool answered = false;
        if (const int colon = int(target.lastIndexOf(':')); colon >= 0) {
            QString host = target.left(colon);
            while (host.startsWith('['))
                host.remove(0, 1);
            while (host.endsWith(']'))
                host.chop(1);
            answered = FMTCPReachable(host, target.mid(colon + 1).toInt(), 2000);
        }
        FMMainQueue()->async([self, serial, target, startStep, waits, answered] {
            if (!self)
                return;
            FMDelegate *d = self;
            if (answered) {
                startStep(target);
                return;
            }
            if (d->_bleBusy) {
                d->_fmClicking.remove(serial);
                d->_fmStarting[serial] = target;
                d->appLog(waits);
                return;
            }
            d->appLog("wifi start: card address not answering – waking the headset over Bluetooth");
            const auto t0 = d->_clock->now();
            const QString hw = d->read(devKey(serial, "hwserial"));
            QHash<QString, QString> alias;
            if (!hw.isEmpty() && hw != serial)
                alias.insert(hw, serial);
            d->bleAugment({serial}, {}, {{serial, target}}, alias, serial,
                          [self, serial, target, startStep, t0](std::optional<QString> found, bool woken) {
                if (!self)
                    return;
                FMDelegate *d = self;
                if (found) {
                    d->appLog(QString::asprintf("wifi start: Bluetooth wake after click – starting (%.1f s)",
                                                secondsSince(*d->_clock, t0)));
                    startStep(*found);
                    return;
                }
                if (!woken) {
                    d->appLog("wifi start: Bluetooth wake after click – no answer");
                    startStep(target);
                    return;
                }
                d->appLog("wifi start: Bluetooth wake after click – woken, waiting for the new address");
                d->finderSoon();
                // Tested once a second, at most 16 times, for an address other than the card's.
                auto counter = std::make_shared<int>(0);
                auto test = std::make_shared<std::function<void()>>();
                *test = [self, serial, target, startStep, t0, counter, test] {
                    auto end = [test] { *test = nullptr; };  // drops the self-reference
                    if (!self)
                        return end();
                    FMDelegate *d = self;
                    const QString a = d->_wifiAvail.value(serial);
                    if (!a.isEmpty() && a != target) {
                        d->appLog(QString::asprintf("wifi start: new address announced – starting (%.1f s)",
                                                    secondsSince(*d->_clock, t0)));
                        startStep(a);
                        return end();
                    }
                    const int before = (*counter)++;
                    const bool present = d->_sessions.contains(serial) || d->_lastUSB.contains(serial);
                    if (before <= 14 && !present) {
                        d->finderSoon();
                        FMTimers::shared().after(1s, FMMainQueue(), [test] {
                            if (*test)
                                (*test)();
                        });
                        return;
                    }
                    if (present) {
                        d->_fmClicking.remove(serial);
                    } else {
                        d->appLog("wifi start: no new address announced – starting the normal way");
                        startStep(target);
                    }
                    end();
                };
                FMTimers::shared().after(1s, FMMainQueue(), [test] {
                    if (*test)
                        (*test)();
                });
            });
        });
    });
}
