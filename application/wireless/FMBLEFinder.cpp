#include "FMBLEFinder.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

using namespace std::chrono_literals;

namespace {

// The launcher's own token; a setting can replace it (FMAriToken).
const char *const kAriTokenDefault = "qavrex";
// An advertiser that gave no serial is left out for this long.
constexpr auto kFailBackoff = 600s;
// A probe that makes no progress for this long ends with what it has.
constexpr auto kWatchdog = 6s;

std::mutex g_ifMutex;
std::function<QList<FMInterfaceAddress>()> g_ifLister;

// One queue for every finder: its thread hosts the Bluetooth stack's objects, and it outlives
// any finder (a thread queue must not lose its last reference inside one of its own tasks).
FMQueueRef bleQueue() {
    static auto *q = new FMQueueRef(FMThreadQueue("com.brisko.mirror.ble"));
    return *q;
}

}  // namespace

QString FMAriToken(const QString &setting) {
    static const QRegularExpression sixLetters("^[a-z]{6}$");
    return sixLetters.match(setting).hasMatch() ? setting : QString::fromLatin1(kAriTokenDefault);
}

QString FMBLEDecodeName(const QByteArray &data) {
    const int bits = int(data.size()) * 8;
    QString name;
    for (int k = 0; (k + 1) * 6 <= bits; ++k) {
        int v = 0;
        for (int i = k * 6; i < k * 6 + 6; ++i)
            v = (v << 1) | ((quint8(data[i / 8]) >> (7 - i % 8)) & 1);
        name += FMBLENameAlphabet[v];
    }
    return name;
}

QString FMBLEAdvForm(const QString &name) {
    QString out;
    for (const QChar c : name)
        if (FMBLENameAlphabet.contains(c))
            out += c;
    return out;
}

bool FMBLEIsAriService(const QString &uuid) {
    const QString u = FMBLEUuid(uuid);
    return u == FMAriService1 || u == FMAriService2;
}

std::optional<QString> FMBLEJsonString(const QByteArray &data, const QString &key) {
    if (data.isEmpty())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue v = doc.object().value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

QList<FMInterfaceAddress> FMInterfaceAddresses() {
    {
        std::lock_guard g(g_ifMutex);
        if (g_ifLister)
            return g_ifLister();
    }
    QList<FMInterfaceAddress> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        FMInterfaceAddress e;
        e.up = a->ifa_flags & IFF_UP;
        e.loopback = a->ifa_flags & IFF_LOOPBACK;
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            const auto *sin = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf))
                e.ipv4 = buf;
            if (a->ifa_netmask) {
                const auto *mask = reinterpret_cast<const sockaddr_in *>(a->ifa_netmask);
                if (::inet_ntop(AF_INET, &mask->sin_addr, buf, sizeof buf))
                    e.netmask = buf;
            }
        }
        out << e;
    }
    ::freeifaddrs(list);
    return out;
}

void FMSetInterfaceAddresses(std::function<QList<FMInterfaceAddress>()> lister) {
    std::lock_guard g(g_ifMutex);
    g_ifLister = std::move(lister);
}

bool FMMacSubnetContains(const QString &text) { return FMMacSubnetContains(text, FMInterfaceAddresses()); }

bool FMMacSubnetContains(const QString &text, const QList<FMInterfaceAddress> &interfaces) {
    in_addr want{};
    if (text.isEmpty() || ::inet_pton(AF_INET, text.toLatin1().constData(), &want) != 1)
        return false;
    for (const auto &i : interfaces) {
        in_addr addr{}, mask{};
        if (i.ipv4.isEmpty() || !i.up || i.loopback)
            continue;
        if (::inet_pton(AF_INET, i.ipv4.toLatin1().constData(), &addr) != 1 ||
            ::inet_pton(AF_INET, i.netmask.toLatin1().constData(), &mask) != 1 || mask.s_addr == 0)
            continue;
        if ((addr.s_addr & mask.s_addr) == (want.s_addr & mask.s_addr))
            return true;
    }
    return false;
}

// ---- FMBLEFinder ----------------------------------------------------------------------------

FMBLEFinder::FMBLEFinder(const QString &token, FMTimers &timers)
    : _q(bleQueue()), _timers(timers), _token(token.toUtf8()) {}

FMBLEFinder::~FMBLEFinder() = default;

std::shared_ptr<FMBLEFinder> FMBLEFinder::create(const QString &token, FMTimers &timers) {
    std::shared_ptr<FMBLEFinder> f(new FMBLEFinder(token, timers));
    f->_cm = FMMakeBLECentral(f->_q);
    std::weak_ptr<FMBLEFinder> w = f;
    f->_q->async([w] {
        if (auto self = w.lock())
            self->_cm->setDelegate(w);
    });
    return f;
}

bool FMBLEFinder::available() const { return _cm->state() == FMBLEState::PoweredOn; }
int FMBLEFinder::state() const { return int(_cm->state()); }

void FMBLEFinder::setOnState(std::function<void()> f) {
    std::lock_guard g(_cbMutex);
    _onState = std::move(f);
}

void FMBLEFinder::setOnLog(std::function<void(QString)> f) {
    std::lock_guard g(_cbMutex);
    _onLog = std::move(f);
}

void FMBLEFinder::startScan() {
    _q->async([self = shared_from_this()] {
        self->_scanning = true;
        self->scanIfReady();
    });
}

void FMBLEFinder::stopScan() {
    _q->async([self = shared_from_this()] {
        self->_scanning = false;
        if (self->_cm->state() == FMBLEState::PoweredOn)
            self->_cm->stopScan();
        self->_adv.clear();
        self->_advName.clear();
        self->_advOrder.clear();
    });
}

void FMBLEFinder::stop() {
    _q->async([self = shared_from_this()] {
        self->_dead = true;
        self->_scanning = false;
        if (self->_cm->state() == FMBLEState::PoweredOn)
            self->_cm->stopScan();
        self->_adv.clear();
        self->_advName.clear();
        self->_advOrder.clear();
    });
}

void FMBLEFinder::scanIfReady() {
    if (!_scanning || _dead || _cm->state() != FMBLEState::PoweredOn || _cur)
        return;
    _cm->scan({FMAriService1, FMAriService2}, false);
}

void FMBLEFinder::log(const QString &text) {
    std::function<void(QString)> f;
    {
        std::lock_guard g(_cbMutex);
        f = _onLog;
    }
    if (f)
        FMMainQueue()->async([f, text] { f(text); });
}

void FMBLEFinder::centralDidUpdateState(FMBLEState) {
    scanIfReady();
    std::function<void()> f;
    {
        std::lock_guard g(_cbMutex);
        f = _onState;
    }
    if (f)
        FMMainQueue()->async(f);
}

void FMBLEFinder::didDiscover(const FMBLEPeripheralRef &p, const FMBLEAdvertisement &adv) {
    QByteArray data = adv.serviceData.value(FMAriService1);
    if (data.isEmpty())
        data = adv.serviceData.value(FMAriService2);
    if (data.isEmpty())
        return;
    const QString name = FMBLEDecodeName(data);
    if (name.isEmpty())
        return;
    const QString id = p->identifier();
    if (!_adv.contains(id))
        _advOrder << id;
    _adv[id] = p;
    _advName[id] = name;
}

void FMBLEFinder::probeKnownNames(const QStringList &names, const QStringList &exclude,
                                  const QSet<QString> &launchSerials, const QSet<QString> &ourSerials,
                                  Done done) {
    _q->async([self = shared_from_this(), names, exclude, launchSerials, ourSerials, done] {
        self->startRequest(names, exclude, launchSerials, ourSerials, done);
    });
}

void FMBLEFinder::startRequest(QStringList names, QStringList exclude, QSet<QString> launch,
                               QSet<QString> ours, Done done) {
    if (_dead || _protoBad) {
        if (done)
            FMMainQueue()->async([done] { done({}, {}, {}); });
        return;
    }
    // A name whose bits left no padding can end in "$" (a zero character): the headset's real
    // name has no such character, so matching also tries the name without it.
    auto matches = [](const QStringList &list, const QString &adv) {
        QString bare = adv;
        while (bare.endsWith('$'))
            bare.chop(1);
        for (const auto &n : list)
            if (n.startsWith(adv) || (!bare.isEmpty() && n.startsWith(bare)))
                return true;
        return false;
    };
    const auto now = _timers.clock().now();
    QStringList todo;
    for (const QString &id : _advOrder) {
        const QString name = _advName.value(id);
        if (name.isEmpty() || _rejected.contains(id))
            continue;
        if (auto it = _failAt.find(id); it != _failAt.end() && now - *it < kFailBackoff)
            continue;
        if (matches(exclude, name) || !matches(names, name))
            continue;
        todo << id;
    }
    _todo = todo;
    _idx = 0;
    _launchSet = launch;
    _ours = ours;
    _out.clear();
    _woke.clear();
    _seen.clear();
    _done = done;
    startNext();
}

void FMBLEFinder::startNext() {
    while (!_dead && !_protoBad && _idx < _todo.size()) {
        const QString id = _todo[_idx];
        FMBLEPeripheralRef p = _adv.value(id);
        if (!p) {
            ++_idx;
            continue;
        }
        if (_cm->isScanning())
            _cm->stopScan();
        _cur = p;
        _curPid = id;
        _curName = _advName.value(id);
        _curSerial.clear();
        _curIP.clear();
        _curLaunchPending = _curWoke = _curLaunchSkipped = false;
        _curChars.clear();
        const quint64 gen = ++_curGen;
        p->setDelegate(weak_from_this());
        _cm->connect(p);
        std::weak_ptr<FMBLEFinder> w = weak_from_this();
        _timers.after(kWatchdog, _q, [w, gen] {
            if (auto self = w.lock())
                if (self->_curGen == gen)
                    self->advanceCurrent();
        });
        return;
    }
    // The request is over.
    Done done = std::move(_done);
    _done = nullptr;
    const auto out = _out;
    const auto woke = _woke;
    const auto seen = _seen;
    _todo.clear();
    _out.clear();
    _woke.clear();
    _seen.clear();
    _launchSet.clear();
    if (_scanning && _cm->state() == FMBLEState::PoweredOn)
        scanIfReady();
    if (done)
        FMMainQueue()->async([done, out, woke, seen] { done(out, woke, seen); });
}

void FMBLEFinder::advanceCurrent() {
    ++_curGen;
    if (!_curSerial.isEmpty()) {
        _seen.insert(_curSerial);
        if (!_curIP.isEmpty())
            _out[_curSerial] = _curIP;
        if (_curWoke)
            _woke.insert(_curSerial);
    } else if (!_curPid.isEmpty()) {
        _failAt[_curPid] = _timers.clock().now();
    }
    FMBLEPeripheralRef p = std::move(_cur);
    _cur = nullptr;
    _curPid.clear();
    _curName.clear();
    _curChars.clear();
    _curSerial.clear();
    _curIP.clear();
    _curLaunchPending = _curWoke = _curLaunchSkipped = false;
    if (p) {
        p->setDelegate({});
        _cm->cancelConnection(p);
    }
    ++_idx;
    startNext();
}

void FMBLEFinder::protocolChanged(const QString &reason) {
    if (!_protoBad)
        log("bluetooth: protocol changed (" + reason + ") – off for this run");
    _protoBad = true;
    advanceCurrent();
}

std::optional<FMBLECharacteristic> FMBLEFinder::curChar(const QString &uuid) const {
    for (const auto &c : _curChars)
        if (c.uuid == uuid)
            return c;
    return std::nullopt;
}

void FMBLEFinder::didConnect(const FMBLEPeripheralRef &p) {
    if (isCur(p))
        p->discoverServices({FMAriService1, FMAriService2});
}

void FMBLEFinder::didFailToConnect(const FMBLEPeripheralRef &p, const FMBLEError &) {
    if (isCur(p))
        advanceCurrent();
}

void FMBLEFinder::didDisconnect(const FMBLEPeripheralRef &, const FMBLEError &) {}

void FMBLEFinder::didDiscoverServices(const FMBLEPeripheralRef &p, const FMBLEError &err) {
    if (!isCur(p))
        return;
    if (err) {
        advanceCurrent();
        return;
    }
    const QStringList services = p->services();
    if (std::none_of(services.begin(), services.end(), FMBLEIsAriService)) {
        protocolChanged("no Ari service");
        return;
    }
    for (const auto &s : services)
        p->discoverCharacteristics(s);
}

void FMBLEFinder::didDiscoverCharacteristics(const FMBLEPeripheralRef &p, const QString &service,
                                             const FMBLEError &) {
    if (!isCur(p))
        return;
    _curChars << p->characteristics(service);
    if (!FMBLEIsAriService(service))
        return;
    if (auto auth = curChar(FMAriAuthChar))
        p->writeValue(_token, *auth, FMBLEWrite::WithResponse);
    else
        protocolChanged("no AUTH characteristic");
}

void FMBLEFinder::didWriteValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                                const FMBLEError &err) {
    if (!isCur(p))
        return;
    if (c.uuid == FMAriAuthChar) {
        if (err.kind == FMBLEError::Att) {
            protocolChanged("AUTH refused");
            return;
        }
        if (err) {
            advanceCurrent();
            return;
        }
        if (auto info = curChar(FMAriDeviceInfoChar))
            p->readValue(*info);
        if (auto net = curChar(FMAriNetworkChar))
            p->setNotify(true, *net);
    } else if (c.uuid == FMAriLaunchChar) {
        _curLaunchPending = false;
        if (!err)
            _curWoke = true;
        maybeFinish();
    }
}

void FMBLEFinder::didUpdateValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                                 const QByteArray &value, const FMBLEError &err) {
    if (!isCur(p))
        return;
    if (c.uuid == FMAriDeviceInfoChar) {
        if (err) {
            advanceCurrent();
            return;
        }
        const QString serial = FMBLEJsonString(value, "serialNumber").value_or(QString());
        if (serial.isEmpty()) {
            protocolChanged("GetDeviceInfo without serialNumber");
            return;
        }
        if (!_ours.contains(serial)) {
            _rejected.insert(_curPid);
            log("bluetooth: a headset that isn't ours matched a known name – skipped for this run");
            advanceCurrent();
            return;
        }
        _curSerial = serial;
    } else if (c.uuid == FMAriNetworkChar) {
        if (!err) {
            const QString ip = FMBLEJsonString(value, "networkIp").value_or(QString());
            if (!ip.isEmpty())
                _curIP = ip;
        }
    } else {
        return;
    }
    maybeLaunch();
    maybeFinish();
}

void FMBLEFinder::maybeLaunch() {
    if (_curWoke || _curLaunchPending || _curLaunchSkipped || _curSerial.isEmpty() || _curIP.isEmpty() ||
        !_launchSet.contains(_curSerial))
        return;
    auto launch = curChar(FMAriLaunchChar);
    if (!launch)
        return;
    if (FMMacSubnetContains(_curIP)) {
        _curLaunchPending = true;
        // The JSON string literal of the package (it has nothing to escape).
        _cur->writeValue("\"" + FMAriLaunchPackage.toUtf8() + "\"", *launch, FMBLEWrite::WithResponse);
    } else {
        _curLaunchSkipped = true;
        log("bluetooth: headset is on another network – not woken");
    }
}

void FMBLEFinder::maybeFinish() {
    if (_cur && !_curSerial.isEmpty() && !_curIP.isEmpty() && !_curLaunchPending)
        advanceCurrent();
}
