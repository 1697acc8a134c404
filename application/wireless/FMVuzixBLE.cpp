#include "FMVuzixBLE.h"

#include <chrono>

namespace {

// The client's queue hosts the Bluetooth stack's objects and lives as long as the process.
FMQueueRef vuzixQueue() {
    static auto *q = new FMQueueRef(FMThreadQueue("com.brisko.mirror.vuzixble"));
    return *q;
}

FMDuration seconds(double s) { return std::chrono::duration_cast<FMDuration>(std::chrono::duration<double>(s)); }

}  // namespace

FMVuzixBLE::FMVuzixBLE(FMTimers &timers) : _q(vuzixQueue()), _timers(timers) {}

FMVuzixBLE::~FMVuzixBLE() { FMVzxWipe(_key); }

std::shared_ptr<FMVuzixBLE> FMVuzixBLE::create(FMTimers &timers) {
    std::shared_ptr<FMVuzixBLE> v(new FMVuzixBLE(timers));
    v->_cm = FMMakeBLECentral(v->_q);
    std::weak_ptr<FMVuzixBLE> w = v;
    v->_q->async([w] {
        if (auto self = w.lock())
            self->_cm->setDelegate(w);
    });
    return v;
}

bool FMVuzixBLE::busy() const { return _busy; }
int FMVuzixBLE::state() const { return int(_cm->state()); }

void FMVuzixBLE::setOnLog(std::function<void(QString)> f) {
    std::lock_guard g(_cbMutex);
    _onLog = std::move(f);
}

void FMVuzixBLE::log(const QString &text) {
    std::function<void(QString)> f;
    {
        std::lock_guard g(_cbMutex);
        f = _onLog;
    }
    if (f)
        FMMainQueue()->async([f, text] { f(text); });
}

double FMVuzixBLE::elapsed() const {
    return std::chrono::duration<double>(_timers.clock().now() - _t0).count();
}

void FMVuzixBLE::run(const QString &uid, const QByteArray &key, bool wake, double timeoutSeconds, Done done) {
    _q->async([self = shared_from_this(), uid, key, wake, timeoutSeconds, done] {
        self->start(uid, key, wake, timeoutSeconds, done);
    });
}

void FMVuzixBLE::start(const QString &uid, const QByteArray &key, bool wake, double timeoutSeconds, Done done) {
    if (_done || uid.isEmpty() || key.size() != 16) {
        if (done)
            FMMainQueue()->async([done] { done(std::nullopt, "busy"); });
        return;
    }
    _uid = FMBLEUuid(uid);
    _key = key;
    _wake = wake;
    _done = done;
    _busy = true;
    _t0 = _timers.clock().now();
    const quint64 gen = ++_gen;
    std::weak_ptr<FMVuzixBLE> w = weak_from_this();
    _timers.after(seconds(timeoutSeconds), _q, [w, gen] {
        auto self = w.lock();
        if (!self || self->_gen != gen)
            return;
        if (self->_p)
            self->finish(std::nullopt, "timeout");
        else
            self->finish(std::nullopt, self->_cm->state() == FMBLEState::PoweredOn ? "notfound" : "off");
    });
    scanIfReady();
}

void FMVuzixBLE::cancel() {
    _q->async([self = shared_from_this()] {
        self->_done = nullptr;
        self->finish(std::nullopt, {});
    });
}

void FMVuzixBLE::scanIfReady() {
    if (!_done || _p)
        return;
    switch (_cm->state()) {
    case FMBLEState::PoweredOn:
        if (!_uid.isEmpty())
            _cm->scan({_uid}, false);
        break;
    case FMBLEState::Unsupported:
    case FMBLEState::Unauthorized:
    case FMBLEState::PoweredOff:
        finish(std::nullopt, "off");
        break;
    default:
        break;  // wait for the next state change
    }
}

void FMVuzixBLE::centralDidUpdateState(FMBLEState) { scanIfReady(); }

void FMVuzixBLE::didDiscover(const FMBLEPeripheralRef &p, const FMBLEAdvertisement &) {
    if (!_done || _p)
        return;
    log(QString::asprintf("vuzix bluetooth: found after %.1f s", elapsed()));
    if (_cm->isScanning())
        _cm->stopScan();
    _p = p;
    p->setDelegate(weak_from_this());
    _chars.clear();
    _in.clear();
    _nextId = 1;
    _cm->connect(p);
}

void FMVuzixBLE::didConnect(const FMBLEPeripheralRef &p) {
    if (isP(p))
        p->discoverServices({FMVzxService});
}

void FMVuzixBLE::didFailToConnect(const FMBLEPeripheralRef &p, const FMBLEError &) {
    if (isP(p))
        finish(std::nullopt, "timeout");
}

void FMVuzixBLE::didDisconnect(const FMBLEPeripheralRef &p, const FMBLEError &) {
    if (isP(p))
        finish(std::nullopt, "timeout");
}

void FMVuzixBLE::didDiscoverServices(const FMBLEPeripheralRef &p, const FMBLEError &err) {
    if (!isP(p))
        return;
    if (p->services().contains(FMVzxService))
        p->discoverCharacteristics(FMVzxService);
    else
        finish(std::nullopt, err ? "timeout" : "protocol");
}

void FMVuzixBLE::didDiscoverCharacteristics(const FMBLEPeripheralRef &p, const QString &service,
                                            const FMBLEError &) {
    if (!isP(p))
        return;
    for (const auto &c : p->characteristics(service))
        _chars.insert(c.uuid, c);
    for (const QString &u : {FMVzxVersionChar, FMVzxIVChar, FMVzxAuthChar, FMVzxDataChar})
        if (!_chars.contains(u)) {
            finish(std::nullopt, "protocol");
            return;
        }
    p->readValue(_chars.value(FMVzxVersionChar));
}

void FMVuzixBLE::didUpdateValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                                const QByteArray &value, const FMBLEError &err) {
    if (!isP(p))
        return;
    if (err) {
        finish(std::nullopt, "timeout");
        return;
    }
    if (c.uuid == FMVzxVersionChar) {
        const QString version = QString::fromUtf8(value);
        if (version.startsWith("2/"))
            p->readValue(_chars.value(FMVzxIVChar));
        else
            finish(std::nullopt, "protocol");
    } else if (c.uuid == FMVzxIVChar) {
        if (value.size() != 16) {
            finish(std::nullopt, "protocol");
            return;
        }
        _iv = value;
        p->setNotify(true, _chars.value(FMVzxDataChar));
    } else if (c.uuid == FMVzxDataChar) {
        chunk(value);
    }
}

void FMVuzixBLE::didUpdateNotificationState(const FMBLEPeripheralRef &p, const FMBLECharacteristic &,
                                            const FMBLEError &err) {
    if (!isP(p) || _authed)
        return;
    if (err) {
        finish(std::nullopt, "timeout");
        return;
    }
    QByteArray token = FMVzxRandom(11);
    if (token.size() == 11)
        token.append("VUZIX");
    const QByteArray cipher = token.size() == 16 ? VZXAES(true, _key, _iv, token) : QByteArray();
    FMVzxWipe(token);
    if (cipher.isEmpty()) {
        finish(std::nullopt, "protocol");
        return;
    }
    p->writeValue(cipher, _chars.value(FMVzxAuthChar), FMBLEWrite::WithResponse);
}

void FMVuzixBLE::didWriteValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c, const FMBLEError &err) {
    if (!isP(p) || c.uuid != FMVzxAuthChar)
        return;
    if (err) {
        finish(std::nullopt, "auth");
        return;
    }
    _authed = true;
    log(QString::asprintf("vuzix bluetooth: authenticated after %.1f s", elapsed()));
    if (!_wake) {
        finish(QVariantMap(), {});
        return;
    }
    const quint64 gen = _gen;
    std::weak_ptr<FMVuzixBLE> w = weak_from_this();
    _timers.after(std::chrono::milliseconds(300), _q, [w, gen] {
        if (auto self = w.lock())
            if (self->_gen == gen && self->_p)
                self->sendWake();
    });
}

void FMVuzixBLE::sendWake() {
    QByteArray plain = FMVzxPlain(FMVzxWakeMessage());
    const QByteArray cipher = VZXAES(true, _key, _iv, plain);
    FMVzxWipe(plain);
    if (cipher.isEmpty()) {
        finish(std::nullopt, "protocol");
        return;
    }
    const int id = _nextId++;
    const int maxWrite = _p->maximumWriteLength(FMBLEWrite::WithoutResponse);
    for (const QByteArray &c : FMVzxChunks(cipher, id, maxWrite))
        _p->writeValue(c, _chars.value(FMVzxDataChar), FMBLEWrite::WithoutResponse);
}

void FMVuzixBLE::chunk(const QByteArray &bytes) {
    if (bytes.isEmpty() || _iv.isEmpty())
        return;
    const auto whole = _in.add(bytes);
    if (!whole)
        return;
    QByteArray plain = VZXAES(false, _key, _iv, *whole);
    const auto opened = FMVzxOpen(plain);
    FMVzxWipe(plain);
    if (!opened)
        return;
    const auto payload = FMVzxInflate(*opened);
    if (!payload)
        return;
    const nlohmann::json parsed = nlohmann::json::parse(payload->constData(), payload->constData() + payload->size(),
                                                        nullptr, false);
    if (parsed.is_discarded())
        return;
    const nlohmann::json msg = VZXUnwrap(parsed);
    if (!msg.is_object() || msg.value("command", nlohmann::json()) != "broadcastResult" ||
        msg.value("id", nlohmann::json()) != "brisko-wake")
        return;
    nlohmann::json extras = msg.value("extras", nlohmann::json::object());
    if (!extras.is_object())
        extras = nlohmann::json::object();
    const nlohmann::json ipv = extras.value("ip", nlohmann::json());
    const QString ip = ipv.is_string() ? QString::fromStdString(ipv.get<std::string>()) : QString();
    long long port = FMVzxInt(extras.value("port", nlohmann::json()), 0);
    // A port outside TCP's range is as good as unknown.
    if (port < 0 || port > 65535)
        port = 0;
    const long long code = FMVzxInt(msg.value("code", nlohmann::json()), 0);
    const nlohmann::json vv = extras.value("version", nlohmann::json());
    const QString version = vv.is_string() ? QString::fromStdString(vv.get<std::string>()) : QString();
    if (code == 0 && !ip.isEmpty()) {
        log(QString::asprintf("vuzix bluetooth: woken after %.1f s (port %s)", elapsed(),
                              port > 0 ? "known" : "not yet"));
        finish(QVariantMap{{"ip", ip}, {"port", int(port)}, {"version", version}}, {});
    } else {
        log("vuzix bluetooth: Brisko Helper refused or answered without an address");
        finish(std::nullopt, "refused");
    }
}

void FMVuzixBLE::finish(std::optional<QVariantMap> result, const QString &err) {
    ++_gen;
    if (_cm->state() == FMBLEState::PoweredOn && _cm->isScanning())
        _cm->stopScan();
    FMBLEPeripheralRef p = std::move(_p);
    _p = nullptr;
    _chars.clear();
    _in.clear();
    FMVzxWipe(_iv);
    FMVzxWipe(_key);
    _authed = false;
    if (p) {
        p->setDelegate({});
        _cm->cancelConnection(p);
    }
    Done done = std::move(_done);
    _done = nullptr;
    _busy = false;
    if (done)
        FMMainQueue()->async([done, result, err] { done(result, err); });
}
