#include "FMFakeBLE.h"

#include <algorithm>
#include <map>

namespace {

class FakeCentral;

QString hex(const QByteArray &b) { return QString::fromLatin1(b.toHex()); }

}  // namespace

struct FMFakeBLEWorld::Impl {
    mutable std::mutex m;
    FMBLEState state = FMBLEState::PoweredOn;
    std::map<QString, FMFakeBLEPeer> peers;
    std::vector<std::weak_ptr<FakeCentral>> centrals;
    QStringList events;
    std::set<std::pair<const void *, QString>> open;  // (central, peer) connected

    void record(const QString &e) {
        std::lock_guard g(m);
        events << e;
    }
    std::optional<FMFakeBLEPeer> peer(const QString &id) const {
        std::lock_guard g(m);
        auto it = peers.find(id);
        if (it == peers.end())
            return std::nullopt;
        return it->second;
    }
    std::vector<std::shared_ptr<FakeCentral>> liveCentrals() {
        std::lock_guard g(m);
        std::vector<std::shared_ptr<FakeCentral>> out;
        for (auto &w : centrals)
            if (auto c = w.lock())
                out.push_back(c);
        return out;
    }
};

namespace {

using Impl = FMFakeBLEWorld::Impl;

class FakePeripheral final : public FMBLEPeripheral {
public:
    FakePeripheral(std::shared_ptr<Impl> world, std::weak_ptr<FakeCentral> central, FMQueueRef q,
                   QString id)
        : m_world(std::move(world)), m_central(std::move(central)), m_q(std::move(q)),
          m_id(std::move(id)) {}

    QString identifier() const override { return m_id; }
    void setDelegate(std::weak_ptr<FMBLEPeripheralDelegate> d) override { m_delegate = std::move(d); }

    void discoverServices(const QStringList &filter) override {
        auto peer = m_world->peer(m_id);
        FMBLEError err;
        m_services.clear();
        if (!peer || !m_connected) {
            err = FMBLEError::other("not connected");
        } else if (peer->serviceError) {
            err = peer->serviceError;
        } else {
            for (const auto &[svc, chars] : peer->gatt)
                if (filter.isEmpty() || filter.contains(svc))
                    m_services << svc;
        }
        deliver([err](auto &d, auto &self) { d.didDiscoverServices(self, err); });
    }
    QStringList services() const override { return m_services; }

    void discoverCharacteristics(const QString &service) override {
        auto peer = m_world->peer(m_id);
        FMBLEError err;
        QList<FMBLECharacteristic> found;
        if (!peer || !m_connected || !m_services.contains(service)) {
            err = FMBLEError::other("no such service");
        } else {
            for (const auto &[svc, chars] : peer->gatt)
                if (svc == service)
                    for (const auto &c : chars)
                        found << FMBLECharacteristic{svc, c};
        }
        m_chars[service] = found;
        deliver([service, err](auto &d, auto &self) { d.didDiscoverCharacteristics(self, service, err); });
    }
    QList<FMBLECharacteristic> characteristics(const QString &service) const override {
        return m_chars.value(service);
    }

    void readValue(const FMBLECharacteristic &c) override {
        m_world->record("read " + c.uuid);
        auto peer = m_world->peer(m_id);
        std::pair<QByteArray, FMBLEError> answer;
        if (!peer || !m_connected)
            answer.second = FMBLEError::other("not connected");
        else if (peer->onRead)
            answer = peer->onRead(c.uuid);
        deliver([c, answer](auto &d, auto &self) { d.didUpdateValue(self, c, answer.first, answer.second); });
    }

    void setNotify(bool on, const FMBLECharacteristic &c) override {
        m_world->record("notify " + c.uuid);
        auto peer = m_world->peer(m_id);
        FMBLEError err;
        if (!peer || !m_connected)
            err = FMBLEError::other("not connected");
        else if (peer->onNotify)
            err = peer->onNotify(c.uuid);
        if (!err) {
            if (on)
                m_subscribed.insert(c.uuid);
            else
                m_subscribed.erase(c.uuid);
        }
        deliver([c, err](auto &d, auto &self) { d.didUpdateNotificationState(self, c, err); });
    }

    void writeValue(const QByteArray &value, const FMBLECharacteristic &c, FMBLEWrite type) override {
        m_world->record("write " + c.uuid + " " + hex(value));
        auto peer = m_world->peer(m_id);
        FMBLEError err;
        if (!peer || !m_connected)
            err = FMBLEError::other("not connected");
        else if (value.size() > maximumWriteLength(type))
            err = FMBLEError::att(0x0d, "invalid attribute value length");
        else if (peer->onWrite)
            err = peer->onWrite(c.uuid, value, type);
        if (type == FMBLEWrite::WithResponse)
            deliver([c, err](auto &d, auto &self) { d.didWriteValue(self, c, err); });
    }

    int maximumWriteLength(FMBLEWrite type) const override {
        auto peer = m_world->peer(m_id);
        if (!peer)
            return 20;
        return type == FMBLEWrite::WithResponse ? peer->maxWriteWithResponse
                                                : peer->maxWriteWithoutResponse;
    }

    // From the peer: a notification.
    void pushed(const QString &uuid, const QByteArray &value) {
        if (!m_connected || !m_subscribed.count(uuid))
            return;
        FMBLECharacteristic c;
        for (const auto &list : m_chars)
            for (const auto &ch : list)
                if (ch.uuid == uuid)
                    c = ch;
        if (c.uuid.isEmpty())
            return;
        if (auto d = m_delegate.lock())
            d->didUpdateValue(shared_from_this(), c, value, {});
    }

    void setConnected(bool on) {
        m_connected = on;
        if (!on) {
            m_subscribed.clear();
            m_services.clear();
            m_chars.clear();
        }
    }
    bool connected() const { return m_connected; }

private:
    // Answers arrive as later tasks on the queue, as a real stack's do.
    template <typename F>
    void deliver(F f) {
        auto self = shared_from_this();
        m_q->async([self, f, this] {
            if (auto d = m_delegate.lock())
                f(*d, self);
        });
    }

    std::shared_ptr<Impl> m_world;
    std::weak_ptr<FakeCentral> m_central;
    FMQueueRef m_q;
    QString m_id;
    std::weak_ptr<FMBLEPeripheralDelegate> m_delegate;
    bool m_connected = false;
    QStringList m_services;
    QHash<QString, QList<FMBLECharacteristic>> m_chars;
    std::set<QString> m_subscribed;
};

class FakeCentral final : public FMBLECentral, public std::enable_shared_from_this<FakeCentral> {
public:
    FakeCentral(std::shared_ptr<Impl> world, FMQueueRef q) : m_world(std::move(world)), m_q(std::move(q)) {}

    FMBLEState state() const override {
        std::lock_guard g(m_world->m);
        return m_world->state;
    }
    void setDelegate(std::weak_ptr<FMBLECentralDelegate> d) override { m_delegate = std::move(d); }

    void scan(const QStringList &services, bool allowDuplicates) override {
        m_world->record("scan");
        if (state() != FMBLEState::PoweredOn)
            return;
        m_scanning = true;
        m_filter = services;
        m_duplicates = allowDuplicates;
        m_reported.clear();
        report();
    }
    void stopScan() override {
        if (m_scanning)
            m_world->record("stopScan");
        m_scanning = false;
    }
    bool isScanning() const override { return m_scanning; }

    void connect(const FMBLEPeripheralRef &p) override {
        auto fp = std::static_pointer_cast<FakePeripheral>(p);
        m_world->record("connect " + p->identifier());
        auto peer = m_world->peer(p->identifier());
        if (!peer || state() != FMBLEState::PoweredOn || !peer->connectable)
            return;  // pending until cancelled
        auto self = shared_from_this();
        if (peer->failConnect) {
            m_q->async([self, fp] {
                if (auto d = self->m_delegate.lock())
                    d->didFailToConnect(fp, FMBLEError::other("connection failed"));
            });
            return;
        }
        m_q->async([self, fp] {
            fp->setConnected(true);
            {
                std::lock_guard g(self->m_world->m);
                self->m_world->open.insert({self.get(), fp->identifier()});
            }
            if (auto d = self->m_delegate.lock())
                d->didConnect(fp);
        });
    }
    void cancelConnection(const FMBLEPeripheralRef &p) override {
        m_world->record("cancel " + p->identifier());
        auto fp = std::static_pointer_cast<FakePeripheral>(p);
        fp->setConnected(false);
        std::lock_guard g(m_world->m);
        m_world->open.erase({this, p->identifier()});
    }

    // On the queue: report matching peers not yet reported in this scan.
    void report() {
        if (!m_scanning || state() != FMBLEState::PoweredOn)
            return;
        std::vector<FMFakeBLEPeer> peers;
        {
            std::lock_guard g(m_world->m);
            for (const auto &[id, peer] : m_world->peers)
                peers.push_back(peer);
        }
        for (const auto &peer : peers) {
            const bool match = m_filter.isEmpty() ||
                std::any_of(m_filter.begin(), m_filter.end(),
                            [&](const QString &s) { return peer.adv.serviceUuids.contains(s); });
            if (!match || (!m_duplicates && m_reported.count(peer.identifier)))
                continue;
            m_reported.insert(peer.identifier);
            auto p = handle(peer.identifier);
            if (auto d = m_delegate.lock())
                d->didDiscover(p, peer.adv);
        }
    }
    void stateChanged(FMBLEState s) {
        if (s != FMBLEState::PoweredOn) {
            m_scanning = false;
            for (auto &[id, p] : m_handles)
                if (p->connected()) {
                    p->setConnected(false);
                    std::lock_guard g(m_world->m);
                    m_world->open.erase({this, id});
                }
        }
        if (auto d = m_delegate.lock())
            d->centralDidUpdateState(s);
    }
    void pushed(const QString &id, const QString &uuid, const QByteArray &value) {
        auto it = m_handles.find(id);
        if (it != m_handles.end())
            it->second->pushed(uuid, value);
    }
    void dropped(const QString &id) {
        auto it = m_handles.find(id);
        if (it == m_handles.end() || !it->second->connected())
            return;
        it->second->setConnected(false);
        {
            std::lock_guard g(m_world->m);
            m_world->open.erase({this, id});
        }
        if (auto d = m_delegate.lock())
            d->didDisconnect(it->second, FMBLEError::other("disconnected by the peer"));
    }
    FMQueueRef queue() const { return m_q; }

private:
    std::shared_ptr<FakePeripheral> handle(const QString &id) {
        auto &h = m_handles[id];
        if (!h)
            h = std::make_shared<FakePeripheral>(m_world, weak_from_this(), m_q, id);
        return h;
    }

    std::shared_ptr<Impl> m_world;
    FMQueueRef m_q;
    std::weak_ptr<FMBLECentralDelegate> m_delegate;
    bool m_scanning = false;
    bool m_duplicates = false;
    QStringList m_filter;
    std::set<QString> m_reported;
    std::map<QString, std::shared_ptr<FakePeripheral>> m_handles;
};

}  // namespace

FMFakeBLEWorld::FMFakeBLEWorld() : d(std::make_shared<Impl>()) {}

std::shared_ptr<FMFakeBLEWorld> FMFakeBLEWorld::create(FMBLEState state) {
    std::shared_ptr<FMFakeBLEWorld> w(new FMFakeBLEWorld);
    w->d->state = state;
    return w;
}

FMBLEFactory FMFakeBLEWorld::factory() {
    auto self = shared_from_this();
    return [self](FMQueueRef q) { return self->makeCentral(std::move(q)); };
}

FMBLECentralRef FMFakeBLEWorld::makeCentral(FMQueueRef queue) {
    auto c = std::make_shared<FakeCentral>(d, std::move(queue));
    std::lock_guard g(d->m);
    d->centrals.push_back(c);
    return c;
}

void FMFakeBLEWorld::add(FMFakeBLEPeer peer) {
    {
        std::lock_guard g(d->m);
        d->peers[peer.identifier] = std::move(peer);
    }
    for (auto &c : d->liveCentrals())
        c->queue()->async([c] { c->report(); });
}

void FMFakeBLEWorld::remove(const QString &identifier) {
    disconnect(identifier);
    std::lock_guard g(d->m);
    d->peers.erase(identifier);
}

void FMFakeBLEWorld::edit(const QString &identifier, const std::function<void(FMFakeBLEPeer &)> &change) {
    std::lock_guard g(d->m);
    auto it = d->peers.find(identifier);
    if (it != d->peers.end())
        change(it->second);
}

void FMFakeBLEWorld::setState(FMBLEState state) {
    {
        std::lock_guard g(d->m);
        if (d->state == state)
            return;
        d->state = state;
    }
    for (auto &c : d->liveCentrals())
        c->queue()->async([c, state] { c->stateChanged(state); });
}

FMBLEState FMFakeBLEWorld::state() const {
    std::lock_guard g(d->m);
    return d->state;
}

void FMFakeBLEWorld::notify(const QString &identifier, const QString &uuid, const QByteArray &value) {
    for (auto &c : d->liveCentrals())
        c->queue()->async([c, identifier, uuid, value] { c->pushed(identifier, uuid, value); });
}

void FMFakeBLEWorld::disconnect(const QString &identifier) {
    for (auto &c : d->liveCentrals())
        c->queue()->async([c, identifier] { c->dropped(identifier); });
}

QStringList FMFakeBLEWorld::events() const {
    std::lock_guard g(d->m);
    return d->events;
}

int FMFakeBLEWorld::count(const QString &event) const {
    std::lock_guard g(d->m);
    return int(d->events.count(event));
}

int FMFakeBLEWorld::openConnections() const {
    std::lock_guard g(d->m);
    return int(d->open.size());
}
