// The finder loop: every few poll rounds the known headsets are looked for over Wi-Fi; the
// answer becomes the menu's Wi-Fi cards, the stored last address and, for a session that lost
// its device and came back on the same network, an automatic takeover. And the Wi-Fi start.
#include "FMDelegate.h"

#include "FMLocalize.h"
#include "FMMenu.h"
#include "platform/FMNetInterfaces.h"
#include "wireless/FMLocalNet.h"
#include "wireless/FMLanWatch.h"
#include "wireless/FMWifiFinder.h"

#include <QDir>

#include <signal.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {
QString first4(const QString &serial) { return serial.left(4) + QStringLiteral("…"); }
QString hostOf(const QString &address) { return address.section(':', 0, 0); }
}  // namespace

std::shared_ptr<FMWifiFinder> FMDelegate::makeFinder() { return std::make_shared<FMWifiFinder>(); }

void FMDelegate::finderSoon() {
    if (!_finder)
        return;
    _finderEvery = 10;
    _finderTick = std::max(_finderTick, 9);
}

void FMDelegate::updateWifiFinder() {
    if (_quitting || !exists("wifistart")) {
        if (_finder)
            _finder->stop();
        _finder.reset();
        _wifiAvail.clear();
        _wifiSeen.clear();
        stopBleFinder();
        return;
    }
    if (!_finder) {
        if (setupWindowVisible())
            return;
        _finder = makeFinder();
        _finder->start();
        _finderTick = 9;
        _finderEvery = 10;
        _finderSince = _clock->now();
    }
    if (!bleFinderRunning() && bleAllowed() && !_bleWaitsForLan)
        startBleFinder();
    else if (bleFinderRunning() && !bleAllowed())
        stopBleFinder();

    const QString net = FMLocalIPv4s();
    if (net != _finderNet.value_or(QString())) {
        _finderNet = net;
        finderSoon();
    }
    for (auto it = _sessions.cbegin(); it != _sessions.cend(); ++it) {
        const QString &serial = it.key();
        if (exists(devKey(serial, "lost"))) {
            if (!_lostSeen.contains(serial)) {
                _lostSeen.insert(serial);
                finderSoon();
                appLog(FMFormat("%@ lost – Wi-Fi start checks for it now", {first4(serial)}));
            }
        } else {
            _lostSeen.remove(serial);
        }
    }
    for (auto it = _lostSeen.begin(); it != _lostSeen.end();)
        it = _sessions.contains(*it) ? std::next(it) : _lostSeen.erase(it);

    if (++_finderTick < _finderEvery)
        return;
    _finderTick = 0;

    QStringList list;
    QHash<QString, QString> last, aliases;
    for (const QString &serial : QDir(path("dev")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (devKey(serial).isEmpty())
            continue;
        const bool known = exists(devKey(serial, "kind")) || exists(devKey(serial, "app.noindex"));
        const bool free = !_sessions.contains(serial) || exists(devKey(serial, "lost"));
        if (!known || !free || _lastUSB.contains(serial))
            continue;
        list << serial;
        const QString tls = read(devKey(serial, "wifi_tls"));
        if (!tls.isEmpty())
            last.insert(serial, tls);
        const QString hw = read(devKey(serial, "hwserial")).trimmed();
        if (!hw.isEmpty() && hw != serial)
            aliases.insert(hw, serial);
    }
    vuzixAugment(list, last, aliases);
    std::weak_ptr<FMWifiFinder> finder = _finder;
    _finder->refresh(list, last, aliases, [this, finder, list, last, aliases](const FMWifiFinder::Result &result) {
        if (finder.expired() || finder.lock() != _finder)
            return;
        handleFinderResult(list, last, aliases, result);
    });
}

void FMDelegate::handleFinderResult(const QStringList &list, const QHash<QString, QString> &last,
                                    const QHash<QString, QString> &aliases, const QHash<QString, QString> &result) {
    QHash<QString, QString> cards = result;
    for (auto it = result.cbegin(); it != result.cend(); ++it) {
        const QString &serial = it.key(), &address = it.value();
        const bool running = _sessions.contains(serial);
        const bool usb = _lastUSB.contains(serial);
        const bool lost = exists(devKey(serial, "lost"));
        if (running && (usb || !lost)) {
            cards.remove(serial);
        } else if (running) {
            if (sameNetwork(serial, address)) {
                if (!_takeover.contains(serial)) {
                    // Entered before the identity answers, so that the next refresh does not ask again.
                    _takeover.insert(serial, address);
                    confirmWifiIdentity(serial, address, [this, serial, address](bool same) {
                        if (!same) {
                            if (_takeover.value(serial) == address)
                                _takeover.remove(serial);
                            return;
                        }
                        const pid_t pid = _sessions.value(serial);
                        if (pid <= 0 || _takeover.value(serial) != address)
                            return;
                        appLog(FMFormat("%@ back over Wireless debugging – taking over the lost session",
                                        {first4(serial)}));
                        signalSession(pid, SIGTERM);
                    });
                }
                cards.remove(serial);
            } else {
                const QString host = hostOf(address);
                if (_takeoverRefused.value(serial) != host) {
                    _takeoverRefused.insert(serial, host);
                    appLog(FMFormat("%@ back over Wireless debugging, but on another network than before – not "
                                    "taken over automatically",
                                    {first4(serial)}));
                }
            }
        } else if (usb) {
            cards.remove(serial);
        } else {
            write(address, devKey(serial, "wifi_tls"));
        }
    }
    const auto now = _clock->now();
    for (auto it = cards.cbegin(); it != cards.cend(); ++it)
        _wifiSeen.insert(it.key(), {it.value(), now});
    int kept = 0;
    for (auto it = _wifiSeen.begin(); it != _wifiSeen.end();) {
        const QString &serial = it.key();
        const bool stays = list.contains(serial) && !_sessions.contains(serial) && !_lastUSB.contains(serial) &&
                           now - it.value().second <= 75s;
        if (!stays) {
            it = _wifiSeen.erase(it);
            continue;
        }
        if (!cards.contains(serial)) {
            cards.insert(serial, it.value().first);
            ++kept;
        }
        ++it;
    }
    if (cards.size() != _wifiAvail.size() || kept > 0)
        appLog(FMFormat("wifi start: %lu listed (%d kept from an earlier round)", {(unsigned long)cards.size(), kept}));
    _wifiAvail = cards;
    _finderEvery = cards.isEmpty() ? std::min(_finderEvery * 3, 150) : 30;
    bleAugment(list, cards, last, aliases);
}

bool FMDelegate::sameNetwork(const QString &serial, const QString &address) {
    QString oldHost = read(devKey(serial, "last_ip"));
    if (oldHost.isEmpty())
        oldHost = hostOf(read(devKey(serial, "wifi_tls")));
    const QString newHost = hostOf(address);
    uint32_t a = 0, b = 0;
    if (oldHost.isEmpty() || !FMParseIPv4(oldHost, &a) || !FMParseIPv4(newHost, &b))
        return true;
    int networks = 0;
    for (const FMNetInterface &i : FMInterfaces().ipv4()) {
        if (!i.up || i.loopback || i.pointToPoint || FMIsVirtualInterface(i.name) || i.mask == 0)
            continue;
        if (++networks > 32)
            break;
        const uint32_t net = i.addr & i.mask;
        if ((a & i.mask) == net && (b & i.mask) == net)
            return true;
    }
    return (a >> 8) == (b >> 8);
}

void FMDelegate::confirmWifiIdentity(const QString &serial, const QString &address, std::function<void(bool)> done) {
    const QString hw = read(devKey(serial, "hwserial")).trimmed();
    FMGlobalQueue(FMQoS::Utility)->async([this, serial, address, hw, done] {
        runADB({"connect", address});
        const QString answer = runADB({"-s", address, "shell", "getprop ro.serialno"}).trimmed();
        FMMainQueue()->async([this, serial, address, hw, done, answer] {
            const bool same = !answer.isEmpty() && (answer == serial || answer == hw);
            if (!same && _identityRefused.value(address, QStringLiteral("\n")) != answer) {
                _identityRefused.insert(address, answer);
                appLog(FMFormat("wifi start: %@ answers as %@, not as %@ – not mirrored",
                                {address, answer.isEmpty() ? QStringLiteral("nothing") : answer, serial}));
            }
            if (same)
                _identityRefused.remove(address);
            done(same);
        });
    });
}

void FMDelegate::startWifiSession(QObject *sender) {
    auto *item = qobject_cast<FMMenuItem *>(sender);
    if (item)
        startWifiSessionFor(item->representedObject.toString());
}

void FMDelegate::startWifiSessionFor(const QString &serial) {
    QString address = _wifiAvail.value(serial);
    if (address.isEmpty() && !_sessions.contains(serial) && !_lastUSB.contains(serial)) {
        address = read(devKey(serial, "wifi_tls")).trimmed();
        appLog(FMFormat("%@: card no longer listed – %@",
                        {first4(serial), address.isEmpty() ? QStringLiteral("no address known")
                                                           : QStringLiteral("trying its last address")}));
    }
    if (address.isEmpty() || _sessions.contains(serial) || _vzxStarting.contains(serial) ||
        _fmStarting.contains(serial) || _fmClicking.contains(serial))
        return;
    QString shortName = read(devKey(serial, "short"));
    if (shortName.isEmpty())
        shortName = shortFromModel(read(devKey(serial, "model")));
    if (!shortName.isEmpty()) {
        _isFM.insert(serial);
        _short.insert(serial, shortName);
    }
    const QString kind = read(devKey(serial, "kind"));
    if (kind == "vuzix")
        _vuzix.insert(serial);
    else if (kind == "moziware")
        _mozi.insert(serial);
    else if (kind == "android")
        _generic.insert(serial);
    if (const int sdk = read(devKey(serial, "sdk")).toInt(); sdk != 0)
        _sdk.insert(serial, sdk);
    _dismissed.remove(serial);
    _unplugged.remove(serial);
    _wifiAvail.remove(serial);
    _wifiSeen.remove(serial);
    finderSoon();
    if (kind == "vuzix" && vzxLinked(serial) && bleAllowed() && !_vzxProtoBad) {
        vzxClickStart(serial, address);
    } else if (kind == "realwear" && bleFinderRunning() && bleAllowed() && !read(devKey(serial, "btname")).isEmpty()) {
        fmClickStart(serial, address);
    } else {
        confirmWifiIdentity(serial, address, [this, serial, address](bool same) {
            if (same && !_sessions.contains(serial))
                startSession(serial, address);
        });
    }
}

void FMDelegate::startLanWatch(std::unique_ptr<FMLanWatch> watch) {
    _bleWaitsForLan = true;
    _lanWatch = std::move(watch);
    _lanWatch->start([this](const QString &line) { appLog(line); },
                     [this](const QString &) {
                         // Dropped once its handler has returned.
                         FMMainQueue()->async([this] { _lanWatch.reset(); });
                         _bleWaitsForLan = false;
                         updateWifiFinder();
                     });
}
