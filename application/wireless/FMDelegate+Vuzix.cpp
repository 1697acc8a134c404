// Vuzix links on the application's side: the link cache and markers, the reconciliation with the
// helper app, the Bluetooth wake of a linked headset (in the background and after a click) and
// the cable check that keeps Bluetooth on on a cabled headset.
#include "FMDelegate.h"

#include "platform/FMDispatch.h"
#include "wireless/FMBLEFinder.h"
#include "wireless/FMTCPReachable.h"
#include "wireless/FMVuzixBLE.h"

#include <QPointer>

#include <thread>

using namespace std::chrono_literals;

namespace {

double since(FMClock &clock, FMSteady::time_point t0) {
    return std::chrono::duration<double>(clock.now() - t0).count();
}

// "host:port" (brackets trimmed from the host); port 0 when there is none.
std::pair<QString, int> splitTarget(const QString &target) {
    const int colon = int(target.lastIndexOf(':'));
    if (colon < 0)
        return {QString(), 0};
    QString host = target.left(colon);
    while (host.startsWith('['))
        host.remove(0, 1);
    while (host.endsWith(']'))
        host.chop(1);
    bool ok = false;
    const int port = target.mid(colon + 1).toInt(&ok);
    return {host, ok && port > 0 && port <= 65535 ? port : 0};
}

QString formTarget(const QString &ip, int port) {
    return ip.contains(':') ? QString("[%1]:%2").arg(ip).arg(port) : QString("%1:%2").arg(ip).arg(port);
}

}  // namespace


QList<int> FMVzxWakePorts(int reported, const QString &last) {
    QList<int> ports;
    if (reported > 0)
        ports << reported;
    const int lastPort = splitTarget(last).second;
    if (lastPort > 0 && lastPort != reported)
        ports << lastPort;
    if (reported != 5555)
        ports << 5555;
    return ports;
}

bool FMDelegate::vzxLinked(const QString &serial) const { return exists(devKey(serial, "vzx_linked")); }

std::optional<FMVzxLink> FMDelegate::vzxLink(const QString &serial) {
    if (auto it = _vzxLinks.find(serial); it != _vzxLinks.end())
        return *it;
    auto link = FMVzxLinkGet(serial);
    if (link)
        _vzxLinks.insert(serial, *link);
    return link;
}

std::optional<std::optional<FMVzxLink>> FMDelegate::vzxHelper(const QString &target, const QString &cmd,
                                                              const std::optional<FMVzxLink> &link) {
    QStringList args = helperArgs(target, cmd, QString());
    if (args.isEmpty())
        return std::nullopt;
    if (link) {
        // Only a validated link goes onto the device's command line.
        auto valid = FMVzxValidLink(link->uid, link->key);
        if (!valid)
            return std::nullopt;
        args << "--es" << "uid" << valid->uid << "--es" << "key" << valid->key;
    }
    return FMVzxParseHelperAnswer(QString::fromUtf8(runADBData(args, 10)));
}

void FMDelegate::vzxSync(const HeadsetInfo &info) {
    const QString serial = info.value("serial").toString();
    const QString target = info.value("target").toString();
    auto log = [this](const QString &t) { appLog("vuzix bluetooth: " + t); };
    const auto answer = vzxHelper(target, "vzx-get", std::nullopt);
    if (!answer) {
        log("shared link – no answer from Brisko Helper");
        return;
    }
    const auto own = FMVzxLinkGet(serial);
    const bool sharedBefore = exists(devKey(serial, "vzx_shared"));
    const bool linkedBefore = exists(devKey(serial, "vzx_linked"));
    std::optional<FMVzxLink> keep;
    bool shared = false;
    if (*answer) {
        const FMVzxLink &theirs = **answer;
        if (!own || !(*own == theirs)) {
            FMVzxLinkSet(serial, theirs);
            log(own ? "replaced by the shared link" : "learned the shared link");
        }
        keep = theirs;
        shared = true;
    } else if (!own || sharedBefore) {
        FMVzxLinkRemove(serial);
        if (own || linkedBefore)
            log("removed on the headset or another computer – forgotten here");
    } else {
        const auto moved = vzxHelper(target, "vzx-set", own);
        if (moved && *moved) {
            log("own link moved into Brisko Helper");
            keep = **moved;
            shared = true;
        } else {
            log("own link could not be moved into Brisko Helper");
            keep = own;
        }
    }
    const bool onUSB = target == serial;
    QPointer<FMDelegate> self(this);
    FMMainQueue()->async([self, info, serial, keep, shared, onUSB] {
        if (!self)
            return;
        const bool was = self->vzxLinked(serial);
        if (!keep) {
            self->_vzxLinks.remove(serial);
            for (const char *k : {"vzx_linked", "vzx_bt", "vzx_shared"})
                self->remove(devKey(serial, k));
            return;
        }
        self->_vzxLinks.insert(serial, *keep);
        self->write("1", devKey(serial, "vzx_linked"));
        if (shared)
            self->write("1", devKey(serial, "vzx_shared"));
        if (!was && onUSB)
            self->vzxCableCheck(info);
    });
}

std::shared_ptr<FMVuzixBLE> FMDelegate::vzxCentral() {
    if (!_vzx) {
        _vzx = FMVuzixBLE::create();
        QPointer<FMDelegate> self(this);
        _vzx->setOnLog([self](QString line) {
            if (self)
                self->appLog(line);
        });
    }
    return _vzx;
}

double FMDelegate::vzxCooldownFor(const QString &serial) {
    const int m = _vzxMisses.value(serial, 0);
    double cooldown = m < 2 ? 120 : m == 2 ? 600 : 1800;
    if (helperOnDemand() && cooldown < 1800)
        cooldown = 1800;
    return cooldown;
}

void FMDelegate::vuzixAugment(const QStringList &list, const QHash<QString, QString> &last,
                              const QHash<QString, QString> &alias) {
    if (_vzxBusy || _vzxProtoBad || !bleAllowed())
        return;
    const auto now = _clock->now();
    QString serial;
    for (const QString &s : list) {
        if (_sessions.contains(s) || _lastUSB.contains(s) || !vzxLinked(s) || helperCodeFor(s) <= 9)
            continue;
        const auto cd = _vzxCooldown.find(s);
        if (cd != _vzxCooldown.end() && std::chrono::duration<double>(now - *cd).count() < vzxCooldownFor(s))
            continue;
        serial = s;
        break;
    }
    if (serial.isEmpty())
        return;
    _vzxBusy = true;
    const QString lastAddr = last.value(serial);
    QPointer<FMDelegate> self(this);
    FMClock *clock = _clock;
    FMGlobalQueue(FMQoS::Utility)->async([self, serial, lastAddr, alias, now, clock] {
        const auto [host, port] = splitTarget(lastAddr);
        const bool reachable = port > 0 && FMTCPReachable(host, port, 2000);
        auto decide = [self, serial, lastAddr, alias, reachable] {
            if (!self)
                return;
            FMDelegate *d = self;
            if (reachable || d->finderAnnounces(serial, alias) || !d->_finder || d->_sessions.contains(serial) ||
                d->_lastUSB.contains(serial) || !d->bleAllowed()) {
                d->vzxBusyDone();
                return;
            }
            const auto link = d->vzxLink(serial);
            const QByteArray key = link ? FMVzxKeyBytes(*link) : QByteArray();
            if (key.size() != 16) {
                d->vzxBusyDone();
                d->remove(devKey(serial, "vzx_linked"));
                d->appLog("vuzix bluetooth: link key missing – marked as not set up");
                return;
            }
            d->_vzxCooldown[serial] = d->_clock->now();
            d->_vzxMisses[serial] += 1;
            d->appLog("wifi start: linked Vuzix not found over Wi-Fi – trying Bluetooth");
            d->vzxWake(serial, key, link->uid, lastAddr, [self, serial](std::optional<QString> address, bool woken) {
                if (!self)
                    return;
                FMDelegate *d = self;
                if (woken && d->_finder && !d->_sessions.contains(serial) && !d->_lastUSB.contains(serial)) {
                    if (address)
                        d->write(*address, devKey(serial, "wifi_tls"));
                    d->appLog(QString("wifi start: Vuzix woken over Bluetooth%1")
                                  .arg(address ? QString() : QString(" (address via Bonjour next round)")));
                    d->finderSoon();
                }
                d->vzxBusyDone();
            });
        };
        // No earlier than 2 s after the start, however fast the test was.
        const auto wait = std::chrono::duration_cast<FMDuration>(2s - (clock->now() - now));
        if (wait > FMDuration::zero())
            FMTimers::shared().after(wait, FMMainQueue(), decide);
        else
            FMMainQueue()->async(decide);
    });
}

void FMDelegate::vzxWake(const QString &serial, const QByteArray &key, const QString &uid, const QString &last,
                         FMVzxWakeDone done) {
    (void)serial;
    QPointer<FMDelegate> self(this);
    vzxCentral()->run(uid, key, true, 15, [self, last, done](std::optional<QVariantMap> result, QString err) {
        if (!self)
            return;
        FMDelegate *d = self;
        if (!err.isEmpty()) {
            if (err == "protocol" && !d->_vzxProtoBad) {
                d->_vzxProtoBad = true;
                d->appLog("vuzix bluetooth: protocol changed – off for this run");
            } else {
                d->appLog("vuzix bluetooth: no wake (" + err + ")");
            }
        }
        if (!result) {
            done(std::nullopt, false);
            return;
        }
        const QString ip = result->value("ip").toString();
        if (!FMMacSubnetContains(ip)) {
            d->appLog("vuzix bluetooth: headset is on another network");
            done(std::nullopt, false);
            return;
        }
        const QList<int> ports = FMVzxWakePorts(result->value("port").toInt(), last);
        FMGlobalQueue(FMQoS::Utility)->async([ip, ports, done] {
            std::optional<QString> address;
            for (int port : ports)
                if (FMTCPReachable(ip, port, 1500)) {
                    address = formTarget(ip, port);
                    break;
                }
            FMMainQueue()->async([address, done] { done(address, true); });
        });
    });
}

void FMDelegate::vzxCableCheck(const HeadsetInfo &info) {
    const QString serial = info.value("serial").toString();
    const QString target = info.value("target").toString();
    QPointer<FMDelegate> self(this);
    FMGlobalQueue(FMQoS::Utility)->async([self, serial, target] {
        if (!self)
            return;
        auto reading = [&] { return self->runADB({"-s", target, "shell", "settings get global bluetooth_on"}).trimmed(); };
        QString value = reading();
        if (value == "0") {
            self->runADB({"-s", target, "shell", "cmd bluetooth_manager enable"});
            std::this_thread::sleep_for(2s);  // the headset's own switch-on time
            value = reading();
            self->appLog(QString("vuzix bluetooth: was off on the headset – %1")
                             .arg(value == "0" ? "could not switch it on" : "switched on"));
        }
        if (value.isEmpty())
            return;
        FMMainQueue()->async([self, serial, value] {
            if (self)
                self->write(value == "0" ? "0" : "1", devKey(serial, "vzx_bt"));
        });
    });
}

void FMDelegate::vzxClickStart(const QString &serial, const QString &target) {
    const auto link = vzxLink(serial);
    const QByteArray key = link ? FMVzxKeyBytes(*link) : QByteArray();
    if (key.size() != 16) {
        startSession(serial, target);
        return;
    }
    _vzxStarting.insert(serial);
    if (_vzxBusy) {
        appLog("wifi start: click waits for the Bluetooth wake in progress");
        return;
    }
    _vzxBusy = true;
    QPointer<FMDelegate> self(this);
    auto startStep = [self, serial](const QString &address) {
        if (!self)
            return;
        FMDelegate *d = self;
        d->_vzxStarting.remove(serial);
        if (!d->_sessions.contains(serial) && !d->_lastUSB.contains(serial) && !d->_quitting)
            d->startSession(serial, address);
        d->vzxBusyDone();
    };
    const QString uid = link->uid;
    FMGlobalQueue(FMQoS::Utility)->async([self, serial, target, key, uid, startStep] {
        const auto [host, port] = splitTarget(target);
        const bool answered = port > 0 && FMTCPReachable(host, port, 2000);
        FMMainQueue()->async([self, serial, target, key, uid, startStep, answered] {
            if (!self)
                return;
            if (answered) {
                startStep(target);
                return;
            }
            FMDelegate *d = self;
            d->appLog("wifi start: card address not answering – waking the linked Vuzix over Bluetooth");
            const auto t0 = d->_clock->now();
            d->vzxWake(serial, key, uid, target, [self, serial, target, startStep, t0](std::optional<QString> address,
                                                                                     bool woken) {
                if (!self)
                    return;
                FMDelegate *d = self;
                d->appLog(QString::asprintf("wifi start: Bluetooth wake after click – %s (%.1f s)",
                                            address ? "starting" : woken ? "woken, no address yet" : "no answer",
                                            since(*d->_clock, t0)));
                if (address) {
                    d->write(*address, devKey(serial, "wifi_tls"));
                    startStep(*address);
                } else {
                    startStep(target);
                }
            });
        });
    });
}

void FMDelegate::vzxBusyDone() {
    _vzxBusy = false;
    const QStringList waiting(_vzxStarting.begin(), _vzxStarting.end());
    for (const QString &s : waiting) {
        if (_vzxBusy)
            break;
        _vzxStarting.remove(s);
        if (_sessions.contains(s) || _lastUSB.contains(s) || _quitting)
            continue;
        QString address = read(devKey(s, "wifi_tls")).trimmed();
        if (address.isEmpty())
            address = _wifiAvail.value(s);
        if (!address.isEmpty()) {
            vzxClickStart(s, address);
        } else {
            appLog(QString("%1… click after the Bluetooth wake: no address known – normal start (MAC3-11)").arg(s.left(4)));
            startSession(s, QString());
        }
    }
}
