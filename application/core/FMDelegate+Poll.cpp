// The poll round, the application's heartbeat: per-round checks on the main thread, then
// `adb devices` and the identity probes of new devices in the background, then the merge of what
// was learned into the tables and device folders, and everything that reacts to the device list.
#include "FMDelegate.h"

#include "FMIdentity.h"
#include "FMLocalize.h"

#include <QDir>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace std::chrono_literals;

// What one round's background half hands to its merge.
struct FMPollRound {
    QHash<QString, QString> states;  // serial -> adb state
    bool ranAdb = false;
    bool answered = false;
    FMDelegate::ProcessScan scan;

    // The probes, which run in parallel, add their results under this lock.
    std::mutex lock;
    QSet<QString> identified, vuzix, mozi, generic, failed;
    QHash<QString, QString> shorts, models, names;
    QHash<QString, int> sdk;
};

namespace {

// Reads manufacturer, model, SDK level, boot state and screen size with one shell command and
// records the device as a headset, a generic Android device, or failed (asked again later).
void probeIdentity(FMDelegate &d, const QString &serial, FMPollRound &r) {
    const QString out = d.runADB({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                  FMIdentityProbeCommand});
    const QHash<QChar, QString> f = FMParseIdentity(out);
    const QString maker = f.value(u'M').toLower();
    const QString model = f.value(u'D');
    auto failed = [&] {
        std::lock_guard g(r.lock);
        r.failed.insert(serial);
    };
    if (maker.isEmpty() || !out.contains(QLatin1String("D=")))
        return failed();
    if (!model.isEmpty()) {
        // Known also while the device still boots.
        std::lock_guard g(r.lock);
        r.models.insert(serial, model);
    }
    if (f.value(u'B') != QLatin1String("1"))
        return failed();
    bool isNumber = false;
    int sdk = f.value(u'S').toInt(&isNumber);
    if (!isNumber)
        sdk = 0;

    const QString headset = FMHeadsetShortName(maker, model, f.value(u'W'));
    if (!headset.isNull()) {
        std::lock_guard g(r.lock);
        r.identified.insert(serial);
        if (maker.contains(QLatin1String("vuzix")))
            r.vuzix.insert(serial);
        else if (maker.contains(QLatin1String("moziware")))
            r.mozi.insert(serial);
        r.shorts.insert(serial, headset);
        r.sdk.insert(serial, sdk);
        return;
    }
    const std::optional<QVariantMap> names = d.androidNameFor(serial);
    if (!names)
        return failed();
    std::lock_guard g(r.lock);
    r.identified.insert(serial);
    r.generic.insert(serial);
    r.shorts.insert(serial, names->value(QStringLiteral("short")).toString());
    r.names.insert(serial, names->value(QStringLiteral("name")).toString());
    r.sdk.insert(serial, sdk);
}

// Writes what the round learned into the device folders. It runs in the background half, before
// the merge is queued: a hundred small file reads and writes cost the main thread milliseconds,
// and tens of them on a busy disk. Readers on the main thread (names, the sessions the merge
// starts) still find the files in place once the merge runs. The kind is the one kindOf gives
// after the merge: a serial joins the identity sets only through a merge, all sets at once, so
// one the round identified is in none of them yet.
void storeIdentities(const FMDelegate &d, const FMPollRound &r) {
    for (auto it = r.shorts.cbegin(); it != r.shorts.cend(); ++it) {
        const QString &serial = it.key();
        const QString dir = FMDelegate::devKey(serial);
        if (dir.isEmpty())
            continue;
        QDir().mkpath(d.path(dir));
        d.write(it.value(), FMDelegate::devKey(serial, QStringLiteral("short")));
        d.write(FMDelegate::kindFor(r.generic.contains(serial), r.vuzix.contains(serial),
                                    r.mozi.contains(serial)),
                FMDelegate::devKey(serial, QStringLiteral("kind")));
        const auto sdk = r.sdk.constFind(serial);
        d.write(sdk == r.sdk.cend() ? QString() : QString::number(*sdk),
                FMDelegate::devKey(serial, QStringLiteral("sdk")));
        const auto name = r.names.constFind(serial);
        if (name != r.names.cend()) {
            d.write(*name, FMDelegate::devKey(serial, QStringLiteral("android_name")));
            d.write(*name, FMDelegate::devKey(serial, QStringLiteral("model")));
        }
    }
}

}  // namespace

void FMDelegate::startPollTimer(FMTimers &timers) {
    poll();
    // Kept in _timer, which termination cancels.
    _timer = timers.every(2s, FMMainQueue(), [this] { poll(); }, FMRunMode::Common);
}

void FMDelegate::poll() {
    updateIdleCheck();
    releaseWindowData();
    reconcileHeadsetIdentities();
    updateWifiFinder();
    checkPrepNet();
    checkWifiJoin();
    checkHelpers();
    helperKeepAlive();
    checkAnnouncements();
    checkUSBWithoutADB();
    if (_polling || _quitting)
        return;

    _polling = true;
    const QSet<QString> known = _isFM;
    const QHash<QString, ProbeRetry> retry = _probeRetry;
    const bool runAdb = !_adbRetryAt || *_adbRetryAt <= _clock->now();

    QPointer<FMDelegate> self(this);
    _pollWork->async(FMGlobalQueue(FMQoS::Utility), [this, self, known, retry, runAdb] {
        auto round = std::make_shared<FMPollRound>();
        round->scan = scanProcesses();
        const QString out = runAdb ? runADB({QStringLiteral("devices")}) : QString();
        round->ranAdb = runAdb;
        round->answered = out.contains(QLatin1String("List of devices"));
        round->states = FMParseAdbDevices(out);

        const FMSteady::time_point now = _clock->now();
        auto probes = FMGroup::create();
        for (auto it = round->states.cbegin(); it != round->states.cend(); ++it) {
            const QString serial = it.key();
            const auto r = retry.constFind(serial);
            if (it.value() != QLatin1String("device") || known.contains(serial) ||
                (r != retry.cend() && r->at > now))
                continue;
            probes->async(FMGlobalQueue(FMQoS::Utility),
                          [this, serial, round] { probeIdentity(*this, serial, *round); });
        }
        probes->wait();
        // The probes are done, so the round is read without its lock from here on. A quit
        // leaves the folders as they are, as the merge leaves the tables.
        if (!_quitting)
            storeIdentities(*this, *round);
        FMMainQueue()->async([self, round] {
            if (self)
                self->mergePoll(*round);
        });
    });
}

void FMDelegate::mergePoll(FMPollRound &round) {
    if (_quitting) {
        _polling = false;
        return;
    }

    const FMSteady::time_point now = _clock->now();
    for (const QString &serial : std::as_const(round.failed)) {
        const int n = _probeRetry.value(serial).n;
        const int count = std::min(n, 5) + 1;
        const int delay = std::min(1 << count, 60);
        _probeRetry.insert(serial, ProbeRetry{count, now + std::chrono::seconds(delay)});
        if (n < 2)
            appLog(FMFormat(QStringLiteral("[%@] not answering yet (booting, adbd restarting or "
                                           "busy) \u2013 asked again in %d s"),
                            {serial, delay}));
    }
    for (auto it = _probeRetry.begin(); it != _probeRetry.end();) {
        if (round.identified.contains(it.key()) || !round.states.contains(it.key()))
            it = _probeRetry.erase(it);
        else
            ++it;
    }

    _isFM.unite(round.identified);
    _short.insert(round.shorts);
    _adbModel.insert(round.models);
    _sdk.insert(round.sdk);
    _vuzix.unite(round.vuzix);
    _mozi.unite(round.mozi);
    _generic.unite(round.generic);

    for (auto it = round.shorts.cbegin(); it != round.shorts.cend(); ++it) {
        const QString &serial = it.key();
        if (devKey(serial).isEmpty())
            continue;
        if (it.value() == QLatin1String("N520") || it.value() == QLatin1String("N500") ||
            it.value() == QLatin1String("Arc 3")) {
            _pollWork->async(FMGlobalQueue(FMQoS::Utility), [this, serial] {
                const QString name =
                    runADB({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                            QStringLiteral("settings get secure bluetooth_name")})
                        .trimmed();
                const QString key = devKey(serial, QStringLiteral("btname"));
                if (!name.isEmpty() && name != QLatin1String("null") && name != read(key))
                    write(name, key);
            });
        }
    }

    _procExe = round.scan.exe;
    updateVysor(round.scan.vysor);
    updateOtherAdb(round.scan.adb);
    if (round.ranAdb)
        adbAnswered(round.answered);
    if (round.answered)
        handleUSB(round.states);
    raiseNewWindows();
    updateEscKey();
    updateAwake();
    deliverSpooledNotes();
    if (dashScreen())
        updateTilesRestarting(true);
    if (gettingStartedVisible())
        refreshHeadsetsWindow();
    updateStatusIcon();
    checkIPads();
    checkAndroidRotation();

    _polling = false;
    if (_pollAgain) {
        _pollAgain = false;
        poll();
    }
}
