// Moving cabled headsets onto the computer's Wi-Fi network: once per cable connection and
// network, the headset's Wi-Fi state is read with the device tool `HeadsetWifi`; a headset that
// is not on the computer's network is switched to it (or, when on no network, to the best saved
// network in range), the Wi-Fi fallback is re-armed on the new address and wireless debugging
// restarted.
#include "FMDelegate.h"

#include "FMAlert.h"
#include "FMLocalize.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"

#include <QFileInfo>
#include <QStringDecoder>

using namespace std::chrono_literals;

namespace {
const QString kDeviceDex = "/data/local/tmp/brisko-wifi.dex";

// The text after `key` up to `end` ("" when the key is absent).
QString between(const QString &text, const QString &key, QChar end) {
    const int at = text.indexOf(key);
    if (at < 0)
        return QString();
    const int from = at + key.size();
    const int to = text.indexOf(end, from);
    return text.mid(from, to < 0 ? -1 : to - from);
}

// Only a dotted IPv4 address read from the device goes on to adb or into `last_ip`.
QString dottedIPv4(const QString &text) {
    uint32_t a;
    const QString t = text.trimmed();
    // The address is written out again from the parsed number, so device text itself never passes
    // through; anything that does not parse gives "", which callers read as no address.
    return FMParseIPv4(t, &a) ? FMIPv4Text(a) : QString();
}
}  // namespace

std::optional<QString> FMDelegate::macSSID() {
    const auto now = _clock->now();
    // A failed lookup is cached as well: `_macSSIDAt` is set even when there is no name, so the
    // network service is asked at most once in 10 seconds.
    if (_macSSIDAt && now - *_macSSIDAt < 10s)
        return _macSSIDCache;
    if (!_wifiNet)
        _wifiNet = std::make_unique<FMNetworkManagerWifi>();
    std::optional<QString> name = _wifiNet->currentSSID();
    // An empty name becomes nullopt, so callers have a single "unknown" case to test.
    if (name && name->isEmpty())
        name.reset();
    _macSSIDCache = name;
    _macSSIDAt = now;
    return name;
}

// Also creates `_loc` on first use. toggleWifiJoin and locationManagerDidChangeAuthorization call
// it for that alone, ignoring the result, before they dereference `_loc`.
bool FMDelegate::locationAllowed() {
    if (!_loc)
        _loc = std::make_unique<FMLinuxLocation>();
    return _loc->status() == 3;
}

void FMDelegate::toggleWifiJoin(bool on) {
    if (!on) {
        // checkWifiJoin tests this key first, so removing it stops new checks; a check already
        // running on a worker still finishes.
        remove("wifijoin");
        _wifiJoinBoxOn = false;
        return;
    }
    // The box stays off until the user agreed and the permission is there.
    _wifiJoinBoxOn = false;
    FMAlert alert;
    alert.setMessageText(L("wifiJoin.askTitle"));
    alert.setInformativeText(L("wifiJoin.askInfo"));
    alert.addButton(L("wifiJoin.continue"));
    alert.addButton(L("button.cancel"));
    // 1000 is the answer for the first button added, here "continue"; any other answer leaves the
    // setting and the box off.
    if (runAlert(alert) != 1000)
        return;
    locationAllowed();
    const int status = _loc->status();
    if (status == 3) {
        wifiJoinAllowed();
    } else if (status == 1 || status == 2) {
        wifiJoinDenied();
    } else {
        // Set before the request, so the callback finds the flag even if it comes at once and
        // takes the answer as the reply to this question.
        _wifiJoinAsking = true;
        _loc->requestWhenInUse([this] { locationManagerDidChangeAuthorization(); });
    }
}

void FMDelegate::locationManagerDidChangeAuthorization() {
    locationAllowed();
    const int status = _loc->status();
    if (!_wifiJoinAsking) {
        if (settingsWindowVisible())
            rebuildSettings();
        return;
    }
    // Status 0 means still undecided: `_wifiJoinAsking` stays set and the next change is awaited.
    if (status == 0)
        return;
    // Cleared before the handlers run, so a later permission change only refreshes the settings
    // window and does not repeat the outcome.
    _wifiJoinAsking = false;
    if (status == 3)
        wifiJoinAllowed();
    else
        wifiJoinDenied();
}

void FMDelegate::wifiJoinAllowed() {
    write("1", "wifijoin");
    // Forgetting the finished checks makes the next checkWifiJoin look at every cabled headset
    // again, even one already checked on this network.
    _joinChecked.clear();
    _wifiJoinBoxOn = true;
    _setupJoinSwitchOn = true;
}

void FMDelegate::wifiJoinDenied() {
    remove("wifijoin");
    _wifiJoinBoxOn = false;
    _setupJoinSwitchOn = false;
    FMAlert alert;
    alert.setMessageText(L("wifiJoin.deniedTitle"));
    alert.setInformativeText(L("wifiJoin.deniedInfo"));
    alert.addButton(L("settings.openSystemSettings"));
    alert.addButton(L("button.ok"));
    if (runAlert(alert) == 1000)
        openSettingsGuide("location");
}

void FMDelegate::openLocationSettings(QObject *) { openSettingsGuide("location"); }

bool FMDelegate::macSubnetContains(const QString &address) {
    uint32_t a;
    if (!FMParseIPv4(address, &a))
        return false;
    for (const FMNetInterface &i : FMInterfaces().ipv4())
        if (i.up && !i.loopback && i.mask != 0 && (a & i.mask) == (i.addr & i.mask))
            return true;
    return false;
}

// Pushes the tool, runs it once and deletes it again. The `-f` test skips the run when the file
// did not arrive, which leaves the output empty. `arguments` goes into the shell line unquoted, so
// it may hold only fixed words and the digit-only ids that FMParseHeadsetWifi lets through. Blocks
// for up to both timeouts.
QString FMDelegate::runHeadsetWifi(const QString &target, const QString &arguments, double pushTimeout,
                                   double runTimeout) {
    const QString dex = QString::fromStdString(FMPaths::resource("brisko-wifi.dex"));
    runADBData({"-s", target, "push", QFileInfo::exists(dex) ? dex : QString(), kDeviceDex}, pushTimeout);
    const QByteArray out = runADBData(
        {"-s", target, "shell",
         FMFormat("[ -f %@ ] && CLASSPATH=%@ app_process / HeadsetWifi %@; rm -f %@", {kDeviceDex, kDeviceDex, arguments, kDeviceDex})},
        runTimeout);
    // Stateless makes a character cut off at the end count as an error too. Output that is not
    // valid UTF-8 is dropped whole and looks like no answer, so no garbled network name gets
    // compared or stored.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(out);
    return utf8.hasError() ? QString() : text;
}

// Gives nullopt when the tool is not installed, stays silent or reports ERR, so a caller can keep
// an older status. It can block for about 40 seconds and belongs on a worker queue.
std::optional<FMHeadsetWifi> FMDelegate::headsetWifiStatus(const QString &target) {
    if (!QFileInfo::exists(QString::fromStdString(FMPaths::resource("brisko-wifi.dex"))))
        return std::nullopt;
    const QString out = runHeadsetWifi(target, "status", 20, 20);
    if (out.trimmed().isEmpty() || out.startsWith("ERR"))
        return std::nullopt;
    return FMParseHeadsetWifi(out);
}

void FMDelegate::checkWifiJoin() {
    if (_quitting || !exists("wifijoin"))
        return;
    QList<HeadsetInfo> cabled;
    // A headset counts as cabled when its adb target is its own serial.
    for (const HeadsetInfo &info : headsetInfos())
        if (!info.value("serial").toString().isEmpty() && info.value("target") == info.value("serial"))
            cabled << info;
    QSet<QString> serials;
    for (const HeadsetInfo &info : cabled)
        serials.insert(info.value("serial").toString());
    // Unplugging a headset drops its records, so plugging it in again starts a new check with full
    // retries. keys() returns a copy, which allows removal inside the loop.
    for (const QString &s : _joinChecked.keys())
        if (!serials.contains(s)) {
            _joinChecked.remove(s);
            _joinRechecked.remove(s);
        }
    for (const QString &s : _joinTries.keys())
        if (!serials.contains(s))
            _joinTries.remove(s);
    for (const QString &s : _joinWaits.keys())
        if (!serials.contains(s))
            _joinWaits.remove(s);

    const std::optional<QString> ssid = macSSID();
    // Without the computer's network name there is nothing to compare with. The two flags keep
    // repeated calls from repeating the note and the log line; the log flag is reset once a name
    // is known.
    if (!ssid) {
        const bool allowed = locationAllowed();
        if (!allowed && !_joinNoLocTold) {
            _joinNoLocTold = true;
            note(L("note.wifiJoinNoLocation"));
        }
        if (!cabled.isEmpty() && !_joinNoSSIDLogged) {
            _joinNoSSIDLogged = true;
            appLog(FMFormat("wifi join: the Mac's Wi-Fi name is unknown (location %@) – skipped",
                            {allowed ? QStringLiteral("allowed") : QStringLiteral("not allowed")}));
        }
        return;
    }
    _joinNoSSIDLogged = false;
    // Failures counted on one network say nothing about the next, so a change of network gives
    // every headset its tries back.
    if (!_joinTriesSSID.isEmpty() && _joinTriesSSID != *ssid)
        _joinTries.clear();
    _joinTriesSSID = *ssid;
    for (const HeadsetInfo &info : cabled) {
        if (info.value("kind") == "android")
            continue;
        const QString serial = info.value("serial").toString(), target = info.value("target").toString();
        // With target "ABC" and network "Home" the key is "ABC|Home"; once the computer moves to
        // "Office" it no longer matches and the headset is checked again.
        const QString key = FMFormat("%@|%@", {target, *ssid});
        if (_joinChecked.value(serial) == key)
            continue;
        // Recorded before the work is queued, or the next call would start a second check while
        // the first still runs. To ask for another check, the retry paths remove this entry.
        _joinChecked.insert(serial, key);
        const QString name = info.value("name").toString(), macNet = *ssid;
        FMGlobalQueue(FMQoS::Utility)->async([=, this] { wifiJoinCheck(target, serial, macNet, name, key); });
    }
}

// Runs on a worker because the adb calls block; changes to the `_join` maps are therefore posted
// to the main queue. A plain return leaves the entry in `_joinChecked`, which ends the matter
// until the cable or the network changes.
void FMDelegate::wifiJoinCheck(const QString &target, const QString &serial, const QString &macNet,
                               const QString &name, const QString &key) {
    auto onMain = [](std::function<void()> fn) { FMMainQueue()->async(std::move(fn)); };
    const QString address =
        dottedIPv4(between(runADB({"-s", target, "shell", "ip -f inet addr show wlan0"}), "inet ", '/'));
    const bool inSubnet = !address.isEmpty() && macSubnetContains(address);
    if (inSubnet) {
        if (exists(devKey(serial, "wifiready"))) {
            appLog("wifi join: headset in the Mac's subnet and reachable – no switch");
            return;
        }
        const QString why = read(devKey(serial, "wifiwhy"));
        // Being in the same subnet without a ready fallback is only a reason to switch once the
        // stored reason says the headset can't be reached. With any other reason, or none yet, the
        // check is put off through joinWait.
        if (why != "unreachable" && why != "isolated") {
            onMain([this, serial] { joinWait(serial); });
            return;
        }
        appLog("wifi join: same subnet but the Mac can't reach the headset (band/AP isolation) – switching");
    }
    const QString out = runHeadsetWifi(target, "status", 20, 40);
    const FMHeadsetWifi w = FMParseHeadsetWifi(out);
    if (!w.cur) {
        appLog("wifi join: no answer from the headset");
        onMain([this, serial] { joinNoAnswer(serial); });
        return;
    }
    if (*w.cur == macNet) {
        appLog("wifi join: already on the Mac's network");
        return;
    }
    QString network = macNet, id = w.savedId(macNet);
    bool doSwitch = false;
    // Three cases. Network in range: switch if it is saved. Not in range and the headset on no
    // network: try the saved entry anyway, else the strongest saved network in range. Not in range
    // and the headset on another network: leave it there.
    if (w.seen.contains(macNet)) {
        doSwitch = !id.isEmpty();
    } else if (w.onNoNetwork()) {
        if (!id.isEmpty()) {
            appLog("wifi join: headset on no Wi-Fi – joining the Mac's network");
            doSwitch = true;
        } else {
            QString best;
            int level = 0;
            // `best.isEmpty()` lets the first candidate in although `level` starts at 0 and levels
            // may be negative. With saved networks at -70 and -50, the first is taken and then
            // replaced, since -50 > -70. On a tie the earlier entry stays.
            for (const auto &[savedId, ssid] : w.saved)
                if (w.seen.contains(ssid) && (best.isEmpty() || w.seen.value(ssid) > level)) {
                    best = ssid;
                    level = w.seen.value(ssid);
                    id = savedId;
                }
            if (!best.isEmpty()) {
                network = best;
                appLog("wifi join: headset on no Wi-Fi – joining another saved network in range");
                doSwitch = true;
            }
        }
    }
    // `id` is also empty when the search above found no other network. The note is shown once per
    // network, except in the same subnet, where it comes with each check.
    if (id.isEmpty()) {
        appLog("wifi join: the Mac's network is not saved on the headset");
        if (!inSubnet && read(devKey(serial, "wifijoin_told")) == macNet)
            return;
        write(macNet, devKey(serial, "wifijoin_told"));
        noteAction(L("note.wifiNotSaved", {name, macNet}), "show:headset-wifi:" + serial);
        return;
    }
    if (!doSwitch) {
        appLog("wifi join: the Mac's network is saved on the headset but not in its range");
        // The "range|" prefix keeps this marker apart from the plain name stored above, so having
        // shown one note does not suppress the other.
        if (read(devKey(serial, "wifijoin_told")) != "range|" + macNet) {
            write("range|" + macNet, devKey(serial, "wifijoin_told"));
            note(L("note.wifiNotInRange", {name, macNet}));
        }
        return;
    }
    const QString answer = runHeadsetWifi(target, "connect " + id, 20, 40).trimmed();
    const bool ok = answer.startsWith("OK");
    appLog(FMFormat("wifi join: %@", {ok ? QStringLiteral("switched")
                                      : !answer.isEmpty() ? answer.section(" (", 0, 0)
                                                          : QStringLiteral("no answer (Wi-Fi off?)")}));
    if (!ok) {
        onMain([this, serial, name, network] { joinSwitchFailed(serial, name, network); });
        return;
    }
    note(L("note.wifiMoved", {name, network}));
    // One more check a minute after a switch. `_joinRechecked` limits it to one per cable
    // connection, and the key comparison skips it when the headset was unplugged or the network
    // changed meanwhile.
    onMain([this, serial, key] {
        wirelessTimers().after(60s, FMMainQueue(), [this, serial, key] {
            if (_joinRechecked.contains(serial) || _joinChecked.value(serial) != key)
                return;
            _joinRechecked.insert(serial);
            _joinChecked.remove(serial);
        });
    });
    // Re-arm the Wi-Fi fallback on the new address.
    const QString remembered = read(devKey(serial, "last_ip"));
    // Waits up to 12 × 1.5 = 18 seconds, plus the adb calls, for an address that differs from the
    // remembered one. If none appears, the stored fallback stays as it was.
    for (int i = 0; i < 12; ++i) {
        auto pause = FMGroup::create();
        pause->enter();
        // Nobody leaves the group during the wait, so it serves as a pause that runs its full time
        // on `_clock`; the leave() afterwards balances the enter().
        pause->wait(1500ms, *_clock);
        pause->leave();
        const QString fresh =
            dottedIPv4(between(runADB({"-s", target, "shell", "ip -4 -o addr show wlan0"}), " inet ", '/'));
        if (fresh.isEmpty() || fresh == remembered)
            continue;
        if (!remembered.isEmpty())
            runADB({"disconnect", remembered + ":5555"});
        const bool connected = runADB({"connect", fresh + ":5555"}).contains("connected");
        if (connected) {
            // `last_ip` is replaced only after a successful connect. On failure the old address
            // stays and only the ready mark goes.
            write(fresh, devKey(serial, "last_ip"));
            write("", devKey(serial, "wifiready"));
            remove(devKey(serial, "wifiwhy"));
        } else {
            remove(devKey(serial, "wifiready"));
        }
        appLog(FMFormat("wifi join: Wi-Fi fallback %@", {connected ? QStringLiteral("moved to the new network")
                                                                   : QStringLiteral("not ready on the new network")}));
        break;
    }
    bool restart = false;
    // `_lastUSB` is read on the main queue. The blocking sync requires that this method never runs
    // there itself, as it would wait for itself.
    FMMainQueue()->sync([&] { restart = helperCodeFor(serial) > 0 && _lastUSB.value(serial) == "device"; });
    if (restart) {
        auto pause = FMGroup::create();
        pause->enter();
        pause->wait(4s, *_clock);
        pause->leave();
        // setsid, nohup, the redirected streams and the trailing & detach the command from the adb
        // shell, so the off-on sequence can finish after the shell has returned.
        runADB({"-s", target, "shell",
                "setsid nohup sh -c 'settings put global adb_wifi_enabled 0; sleep 1; settings put global "
                "adb_wifi_enabled 1' </dev/null >/dev/null 2>&1 &"});
        appLog("wifi join: Wireless debugging restarted on the new network");
    }
}

void FMDelegate::joinNoAnswer(const QString &serial) {
    const int before = _joinTries.value(serial);
    _joinTries.insert(serial, before + 1);
    // `before` is 0, 1, 2 on successive failures: the first two free the headset for the next
    // checkWifiJoin, the third leaves it marked as checked. joinSwitchFailed counts in the same
    // `_joinTries`, so both kinds of failure add up.
    if (before <= 1)
        _joinChecked.remove(serial);
}

void FMDelegate::joinSwitchFailed(const QString &serial, const QString &name, const QString &network) {
    const int before = _joinTries.value(serial);
    _joinTries.insert(serial, before + 1);
    // Two failures each lead to a new check after 30 seconds; the third tells the user and stops.
    if (before > 1) {
        note(L("note.wifiMoveFailed", {name, network}));
        return;
    }
    wirelessTimers().after(30s, FMMainQueue(), [this, serial] { _joinChecked.remove(serial); });
}

void FMDelegate::joinWait(const QString &serial) {
    const int before = _joinWaits.value(serial);
    _joinWaits.insert(serial, before + 1);
    // `before` runs from 0 to 3 for the first four calls, each a 30-second wait, together 2
    // minutes; the fifth call gives up.
    if (before > 3) {
        appLog("wifi join: Wi-Fi check still undecided after 2 min – not switching");
        return;
    }
    wirelessTimers().after(30s, FMMainQueue(), [this, serial] { _joinChecked.remove(serial); });
}
