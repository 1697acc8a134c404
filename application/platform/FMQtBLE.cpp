// The BlueZ backend of the Bluetooth LE layer, through QtBluetooth. Its Qt objects are made on
// the central's queue (a thread queue) and live on that thread; every signal is turned into a
// delegate call posted to the same queue, so callers see one order of events whatever the
// backend.
#include "FMBLE.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QPointer>

#include <atomic>
#include <deque>
#include <map>
#include <set>

namespace {

// UUIDs are stored and compared as text, so those coming from Qt pass through here to get one
// spelling.
QString uuidText(const QBluetoothUuid &u) { return FMBLEUuid(u.toString()); }

// Validity is tested first, as the mode of an invalid device says nothing. Any mode other than
// HostPoweredOff, connectable or discoverable, counts as powered on.
FMBLEState stateOf(const QBluetoothLocalDevice &dev) {
    if (!dev.isValid())
        return FMBLEState::Unsupported;
    return dev.hostMode() == QBluetoothLocalDevice::HostPoweredOff ? FMBLEState::PoweredOff
                                                                    : FMBLEState::PoweredOn;
}

// Qt objects must go on their own thread: the last reference, wherever it is dropped, hands the
// object to its queue to be deleted there.
// The objects hold their queue weakly: its owner (the finder's, or a test's) decides when it
// ends, never a task of its own.
template <typename T>
std::shared_ptr<T> onQueue(T *obj, const FMQueueRef &queue) {
    // On the queue, or once the queue is gone, the deleter deletes at once; otherwise it posts the
    // deletion. Taking ownership here is also what makes weak_from_this() work for a T that
    // supports it.
    return std::shared_ptr<T>(obj, [wq = std::weak_ptr<FMQueue>(queue)](T *o) {
        auto q = wq.lock();
        if (!q || q->isCurrent())
            delete o;
        else
            q->async([o] { delete o; });
    });
}

// A task for a queue that has ended is dropped silently, so delegates hear nothing more after
// that.
void post(const std::weak_ptr<FMQueue> &wq, FMTask task) {
    if (auto q = wq.lock())
        q->async(std::move(task));
}

// One remote device. Requests that Qt answers by signal are noted per service in m_ops; the
// matching signal takes the note out and reports to the delegate. The controller and service
// objects last from connectTo() to the next drop(), while the handle itself can be connected
// again.
class QtPeripheral final : public FMBLEPeripheral {
public:
    QtPeripheral(std::weak_ptr<FMQueue> q, QBluetoothDeviceInfo info, QString id)
        : m_q(std::move(q)), m_info(std::move(info)), m_id(std::move(id)) {}
    ~QtPeripheral() override { drop(); }

    QString identifier() const override { return m_id; }
    void setDelegate(std::weak_ptr<FMBLEPeripheralDelegate> d) override { m_delegate = std::move(d); }

    void discoverServices(const QStringList &filter) override {
        m_filter = filter;
        // Unconnected and Connecting come before ConnectedState in Qt's enum, so this comparison
        // turns both away.
        if (!m_ctl || m_ctl->state() < QLowEnergyController::ConnectedState) {
            deliver([](auto &d, auto &self) { d.didDiscoverServices(self, FMBLEError::other("not connected")); });
            return;
        }
        // Once discovery is done, a further call only applies its new filter to the list Qt
        // already holds.
        if (m_ctl->state() == QLowEnergyController::DiscoveredState) {
            servicesDone({});
            return;
        }
        // Set before the call, so that the discoveryFinished or error that follows is known to
        // answer this request.
        m_discovering = true;
        m_ctl->discoverServices();
    }
    QStringList services() const override { return m_services; }

    // Accepts only a service that passed the filter of the last discovery. The answer is posted by
    // detailsDone(), or by failed() on an error.
    void discoverCharacteristics(const QString &service) override {
        QLowEnergyService *svc = serviceObject(service);
        if (!svc) {
            deliver([service](auto &d, auto &self) {
                d.didDiscoverCharacteristics(self, service, FMBLEError::other("no such service"));
            });
            return;
        }
        // With the details already in, no further state change would come to trigger the answer,
        // so it is given from what Qt holds.
        if (svc->state() == QLowEnergyService::RemoteServiceDiscovered) {
            detailsDone(service, svc);
            return;
        }
        // Noted before the request goes out, because the stateChanged handler reports only if it
        // finds a Details entry to take.
        m_ops[service].push_back({Op::Details, QString()});
        svc->discoverDetails();
    }
    QList<FMBLECharacteristic> characteristics(const QString &service) const override {
        return m_chars.value(service);
    }

    // The value comes back through characteristicRead, an error through failed(). The entry keeps
    // the uuid because the error signal does not name the characteristic.
    void readValue(const FMBLECharacteristic &c) override {
        auto [svc, ch] = find(c);
        if (!svc) {
            deliver([c](auto &d, auto &self) { d.didUpdateValue(self, c, {}, FMBLEError::other("unknown characteristic")); });
            return;
        }
        m_ops[c.service].push_back({Op::Read, c.uuid});
        svc->readCharacteristic(ch);
    }

    // Notifications are switched by writing the characteristic's configuration descriptor, so a
    // characteristic without one is refused here. On and off are both confirmed through
    // descriptorWritten.
    void setNotify(bool on, const FMBLECharacteristic &c) override {
        auto [svc, ch] = find(c);
        const QLowEnergyDescriptor cccd =
            svc ? ch.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration)
                : QLowEnergyDescriptor();
        if (!svc || !cccd.isValid()) {
            deliver([c](auto &d, auto &self) {
                d.didUpdateNotificationState(self, c, FMBLEError::other("no notifications"));
            });
            return;
        }
        m_ops[c.service].push_back({Op::Notify, c.uuid});
        svc->writeDescriptor(cccd, on ? QLowEnergyCharacteristic::CCCDEnableNotification
                                      : QLowEnergyCharacteristic::CCCDDisable);
    }

    // Only a write with response leaves an entry and is answered. One without response gets no
    // didWriteValue, not even when the characteristic is unknown.
    void writeValue(const QByteArray &value, const FMBLECharacteristic &c, FMBLEWrite type) override {
        auto [svc, ch] = find(c);
        if (!svc) {
            if (type == FMBLEWrite::WithResponse)
                deliver([c](auto &d, auto &self) { d.didWriteValue(self, c, FMBLEError::other("unknown characteristic")); });
            return;
        }
        if (type == FMBLEWrite::WithResponse) {
            m_ops[c.service].push_back({Op::Write, c.uuid});
            svc->writeCharacteristic(ch, value, QLowEnergyService::WriteWithResponse);
        } else {
            svc->writeCharacteristic(ch, value, QLowEnergyService::WriteWithoutResponse);
        }
    }

    // ATT allows attribute values of up to 512 bytes. Without response the value has to fit one
    // packet, whose opcode and handle take 3 bytes: an MTU of 247 leaves 244. With no controller
    // or no known MTU the result is 20, which fits the smallest LE MTU of 23.
    int maximumWriteLength(FMBLEWrite type) const override {
        if (type == FMBLEWrite::WithResponse)
            return 512;
        const int mtu = m_ctl ? m_ctl->mtu() : 0;
        return mtu > 3 ? mtu - 3 : 20;
    }

    // ---- for the central ----
    const QBluetoothDeviceInfo &info() const { return m_info; }
    // Takes effect at the next connectTo(); a controller already made keeps the info it was given.
    void setInfo(const QBluetoothDeviceInfo &info) { m_info = info; }

    // Starts from a clean slate: drop() ends any earlier link and clears its services and waiting
    // operations. The delegate is kept weakly and looked up when a callback runs.
    void connectTo(const std::shared_ptr<FMBLECentralDelegate> &central,
                   std::weak_ptr<FMBLECentralDelegate> weakCentral) {
        (void)central;
        drop();
        m_central = std::move(weakCentral);
        m_ctl = QLowEnergyController::createCentral(m_info);
        // These handlers capture a raw this. They depend on drop(), which the destructor also
        // calls, to disconnect the controller's signals before the peripheral goes away.
        QObject::connect(m_ctl, &QLowEnergyController::connected, m_ctl, [this] {
            m_connected = true;
            centralCall([](auto &c, auto &self) { c.didConnect(self); });
        });
        QObject::connect(m_ctl, &QLowEnergyController::disconnected, m_ctl, [this] {
            // An attempt that never connected is reported by errorOccurred, so didDisconnect is
            // sent only for a link that was up.
            const bool was = m_connected;
            m_connected = false;
            if (was)
                centralCall([](auto &c, auto &self) { c.didDisconnect(self, FMBLEError::other("disconnected")); });
        });
        QObject::connect(m_ctl, &QLowEnergyController::errorOccurred, m_ctl,
                         [this](QLowEnergyController::Error e) {
            const FMBLEError err = FMBLEError::other(QString("controller error %1").arg(int(e)));
            // The error goes to whoever is waiting: a service discovery first, else the connection
            // attempt. With the link up and no discovery running nothing is reported here; a lost
            // link is told by disconnected.
            if (m_discovering) {
                m_discovering = false;
                deliver([err](auto &d, auto &self) { d.didDiscoverServices(self, err); });
            } else if (!m_connected) {
                centralCall([err](auto &c, auto &self) { c.didFailToConnect(self, err); });
            }
        });
        QObject::connect(m_ctl, &QLowEnergyController::discoveryFinished, m_ctl, [this] {
            // The flag is already down if an error has answered the request, which keeps it to one
            // answer.
            if (m_discovering) {
                m_discovering = false;
                servicesDone({});
            }
        });
        m_ctl->connectToDevice();
    }
    void cancel() { drop(); }

private:
    // A request waiting for its signal. The uuid is the characteristic's; it stays empty for
    // Details, which concerns the whole service.
    struct Op {
        enum Kind { Details, Read, Write, Notify } kind;
        QString uuid;
    };

    // Reports to the peripheral's delegate through the queue, even when already on it, so that no
    // delegate method runs inside the request that caused it.
    template <typename F>
    void deliver(F f) {
        // Holding self keeps the peripheral alive until the task has run. The delegate is looked
        // up only then, so the call goes to whichever one is set at that moment, or to none.
        auto self = shared_from_this();
        post(m_q, [self, f, this] {
            if (auto d = m_delegate.lock())
                f(*d, self);
        });
    }
    // The same for the central's delegate that connectTo() stored.
    template <typename F>
    void centralCall(F f) {
        auto self = shared_from_this();
        post(m_q, [self, f, this] {
            if (auto c = m_central.lock())
                f(*c, self);
        });
    }

    // Rebuilds the list from the controller, which must exist. An empty filter keeps every
    // service.
    void servicesDone(const FMBLEError &err) {
        m_services.clear();
        for (const auto &u : m_ctl->services()) {
            const QString s = uuidText(u);
            if (m_filter.isEmpty() || m_filter.contains(s))
                m_services << s;
        }
        deliver([err](auto &d, auto &self) { d.didDiscoverServices(self, err); });
    }

    // Finds or makes the Qt object of a service. Keeping one object per service means its signals
    // are connected once. Null when there is no controller, when the service is not in m_services,
    // or when Qt cannot make the object.
    QLowEnergyService *serviceObject(const QString &service) {
        if (!m_ctl || !m_services.contains(service))
            return nullptr;
        auto it = m_svc.find(service);
        if (it != m_svc.end())
            return it->second;
        // The controller is the parent and deletes the service objects with itself; m_svc only
        // borrows them.
        QLowEnergyService *svc = m_ctl->createServiceObject(QBluetoothUuid(QUuid::fromString(service)), m_ctl);
        if (!svc)
            return nullptr;
        m_svc[service] = svc;
        // The state also changes on the way to the final one, so a report needs both the final
        // state and a waiting Details entry.
        QObject::connect(svc, &QLowEnergyService::stateChanged, svc, [this, service, svc](auto st) {
            if (st == QLowEnergyService::RemoteServiceDiscovered && take(service, Op::Details, {}))
                detailsDone(service, svc);
        });
        QObject::connect(svc, &QLowEnergyService::characteristicRead, svc,
                         [this, service](const QLowEnergyCharacteristic &ch, const QByteArray &v) {
            const FMBLECharacteristic c{service, uuidText(ch.uuid())};
            // Takes the finished read out, so that a later read error is not charged to it. The
            // value is delivered whether or not an entry was found.
            take(service, Op::Read, c.uuid);
            deliver([c, v](auto &d, auto &self) { d.didUpdateValue(self, c, v, {}); });
        });
        // A notification answers no request: m_ops is left alone, and a read still waiting on the
        // same characteristic keeps its entry. The delegate gets both kinds of value through
        // didUpdateValue.
        QObject::connect(svc, &QLowEnergyService::characteristicChanged, svc,
                         [this, service](const QLowEnergyCharacteristic &ch, const QByteArray &v) {
            const FMBLECharacteristic c{service, uuidText(ch.uuid())};
            deliver([c, v](auto &d, auto &self) { d.didUpdateValue(self, c, v, {}); });
        });
        QObject::connect(svc, &QLowEnergyService::characteristicWritten, svc,
                         [this, service](const QLowEnergyCharacteristic &ch, const QByteArray &) {
            const FMBLECharacteristic c{service, uuidText(ch.uuid())};
            // Without a waiting Write entry nothing is reported, so one request gives at most one
            // answer.
            if (take(service, Op::Write, c.uuid))
                deliver([c](auto &d, auto &self) { d.didWriteValue(self, c, {}); });
        });
        QObject::connect(svc, &QLowEnergyService::descriptorWritten, svc,
                         [this, service](const QLowEnergyDescriptor &desc, const QByteArray &) {
            // The descriptor's characteristic is the one whose notify op is first in line.
            auto &ops = m_ops[service];
            // With entries for A and then B waiting, the first descriptorWritten answers A and the
            // second B.
            for (auto it = ops.begin(); it != ops.end(); ++it)
                if (it->kind == Op::Notify) {
                    // Copied out before the erase, which invalidates the iterator; the return
                    // keeps the loop from using it again.
                    const FMBLECharacteristic c{service, it->uuid};
                    ops.erase(it);
                    (void)desc;
                    deliver([c](auto &d, auto &self) { d.didUpdateNotificationState(self, c, {}); });
                    return;
                }
        });
        QObject::connect(svc, &QLowEnergyService::errorOccurred, svc,
                         [this, service](QLowEnergyService::ServiceError e) { failed(service, e); });
        return svc;
    }

    // Qt names no characteristic in an error: it belongs to the oldest operation of its kind.
    void failed(const QString &service, QLowEnergyService::ServiceError e) {
        auto &ops = m_ops[service];
        Op::Kind kind;
        // The error picks the kind of operation to end, and one that fits no kind is charged to
        // the oldest entry. With read A, write B and read C waiting, a CharacteristicReadError
        // ends read A and leaves the other two.
        switch (e) {
        case QLowEnergyService::CharacteristicReadError: kind = Op::Read; break;
        case QLowEnergyService::CharacteristicWriteError: kind = Op::Write; break;
        case QLowEnergyService::DescriptorWriteError: kind = Op::Notify; break;
        default:
            if (ops.empty())
                return;
            kind = ops.front().kind;
        }
        // A refused read or write is the peer's answer (an ATT error); the rest are local.
        const bool att = e == QLowEnergyService::CharacteristicReadError ||
                         e == QLowEnergyService::CharacteristicWriteError ||
                         e == QLowEnergyService::DescriptorWriteError;
        const FMBLEError err = att ? FMBLEError::att(int(e), "refused by the peer")
                                   : FMBLEError::other(QString("service error %1").arg(int(e)));
        // If nothing of that kind is waiting, the loop runs out and no report is made.
        for (auto it = ops.begin(); it != ops.end(); ++it) {
            if (it->kind != kind)
                continue;
            const FMBLECharacteristic c{service, it->uuid};
            ops.erase(it);
            switch (kind) {
            case Op::Details:
                deliver([service, err](auto &d, auto &self) { d.didDiscoverCharacteristics(self, service, err); });
                break;
            case Op::Read:
                deliver([c, err](auto &d, auto &self) { d.didUpdateValue(self, c, {}, err); });
                break;
            case Op::Write:
                deliver([c, err](auto &d, auto &self) { d.didWriteValue(self, c, err); });
                break;
            case Op::Notify:
                deliver([c, err](auto &d, auto &self) { d.didUpdateNotificationState(self, c, err); });
                break;
            }
            return;
        }
    }

    // Removes the oldest matching entry and tells whether there was one. Two reads of one
    // characteristic are thus taken off in the order they were made. Details matches by kind
    // alone, having no uuid.
    bool take(const QString &service, Op::Kind kind, const QString &uuid) {
        auto &ops = m_ops[service];
        for (auto it = ops.begin(); it != ops.end(); ++it)
            if (it->kind == kind && (kind == Op::Details || it->uuid == uuid)) {
                ops.erase(it);
                return true;
            }
        return false;
    }

    // The list is stored before the report is posted, so that the delegate can call
    // characteristics() from within it.
    void detailsDone(const QString &service, QLowEnergyService *svc) {
        QList<FMBLECharacteristic> list;
        for (const auto &ch : svc->characteristics())
            list << FMBLECharacteristic{service, uuidText(ch.uuid())};
        m_chars[service] = list;
        deliver([service](auto &d, auto &self) { d.didDiscoverCharacteristics(self, service, {}); });
    }

    // Looks only among service objects already made, so reading, writing and notifying need an
    // earlier discoverCharacteristics() on the service. An unknown characteristic also gives a
    // null service, which leaves callers one thing to test.
    std::pair<QLowEnergyService *, QLowEnergyCharacteristic> find(const FMBLECharacteristic &c) {
        auto it = m_svc.find(c.service);
        if (it == m_svc.end())
            return {nullptr, {}};
        const QLowEnergyCharacteristic ch =
            it->second->characteristic(QBluetoothUuid(QUuid::fromString(c.uuid)));
        if (!ch.isValid())
            return {nullptr, {}};
        return {it->second, ch};
    }

    // Ends the link and forgets all that belonged to it. Requests still waiting get no answer. A
    // second call finds no controller and has nothing left to end.
    void drop() {
        m_svc.clear();
        m_ops.clear();
        m_chars.clear();
        m_services.clear();
        m_discovering = false;
        m_connected = false;
        if (m_ctl) {
            // The signals are cut first, so that closing the link from this side brings no
            // didDisconnect.
            m_ctl->disconnect();  // signals
            m_ctl->disconnectFromDevice();
            m_ctl->deleteLater();
            m_ctl = nullptr;
        }
    }

    std::weak_ptr<FMQueue> m_q;
    QBluetoothDeviceInfo m_info;
    QString m_id;
    std::weak_ptr<FMBLEPeripheralDelegate> m_delegate;
    std::weak_ptr<FMBLECentralDelegate> m_central;
    QLowEnergyController *m_ctl = nullptr;
    // Tells a failed attempt from a lost link; set by connected, cleared by disconnected and
    // drop().
    bool m_connected = false;
    bool m_discovering = false;
    QStringList m_filter;
    QStringList m_services;
    std::map<QString, QLowEnergyService *> m_svc;
    // Waiting requests by service, oldest first. Signals that name no characteristic are matched
    // by this order, so entries must be appended in the order the requests are made.
    std::map<QString, std::deque<Op>> m_ops;
    QHash<QString, QList<FMBLECharacteristic>> m_chars;
};

// The local adapter: it follows the power state, scans, and keeps one handle per device seen. Its
// Qt signal handlers hold it weakly, so a late signal finds nothing to call. Apart from m_state
// the fields are plain and belong to the queue's thread.
class QtCentral final : public FMBLECentral, public std::enable_shared_from_this<QtCentral> {
public:
    explicit QtCentral(FMQueueRef q) : m_q(std::move(q)) {}
    ~QtCentral() override {
        // Handles that nobody else holds are deleted by this, which also drops their links; those
        // the caller still holds live on.
        m_handles.clear();
        if (m_agent)
            m_agent->deleteLater();
        if (m_local)
            m_local->deleteLater();
    }

    // On the queue's thread.
    void setUp() {
        m_local = new QBluetoothLocalDevice;
        m_state = int(stateOf(*m_local));
        QObject::connect(m_local, &QBluetoothLocalDevice::hostModeStateChanged, m_local,
                         [w = weak_from_this()](QBluetoothLocalDevice::HostMode) {
            if (auto self = w.lock())
                self->stateChanged();
        });
        // With no valid adapter there is no agent, which is why scan() and stopScan() test for it.
        if (m_local->isValid()) {
            m_agent = new QBluetoothDeviceDiscoveryAgent(m_local->address());
            m_agent->setLowEnergyDiscoveryTimeout(0);  // until stopped
            QObject::connect(m_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, m_agent,
                             [w = weak_from_this()](const QBluetoothDeviceInfo &info) {
                if (auto self = w.lock())
                    self->seen(info);
            });
            // Updates take the same path as first sightings; seen() decides whether there is
            // anything new to tell.
            QObject::connect(m_agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, m_agent,
                             [w = weak_from_this()](const QBluetoothDeviceInfo &info, auto) {
                if (auto self = w.lock())
                    self->seen(info);
            });
            QObject::connect(m_agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, m_agent,
                             [w = weak_from_this()](auto) {
                if (auto self = w.lock())
                    self->m_scanning = false;
            });
        }
    }

    FMBLEState state() const override { return FMBLEState(m_state.load()); }
    void setDelegate(std::weak_ptr<FMBLECentralDelegate> d) override { m_delegate = std::move(d); }

    void scan(const QStringList &services, bool allowDuplicates) override {
        if (!m_agent || state() != FMBLEState::PoweredOn)
            return;
        m_filter = services;
        m_duplicates = allowDuplicates;
        // Forgets what the last scan reported, so the same device can be reported again. An agent
        // already running is not restarted and simply works under the new filter.
        m_reported.clear();
        m_scanning = true;
        if (!m_agent->isActive())
            m_agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    }
    void stopScan() override {
        // Cleared before the agent stops, so that seen() ignores sightings still coming in.
        m_scanning = false;
        if (m_agent && m_agent->isActive())
            m_agent->stop();
    }
    bool isScanning() const override { return m_scanning; }

    // The cast is unchecked, so the handle must come from this backend. Without a delegate there
    // is nobody to report to, and no attempt is made.
    void connect(const FMBLEPeripheralRef &p) override {
        auto qp = std::static_pointer_cast<QtPeripheral>(p);
        auto d = m_delegate.lock();
        if (d)
            qp->connectTo(d, m_delegate);
    }
    void cancelConnection(const FMBLEPeripheralRef &p) override {
        std::static_pointer_cast<QtPeripheral>(p)->cancel();
    }

private:
    void stateChanged() {
        const FMBLEState s = stateOf(*m_local);
        // Several host modes map to one state, so a move from connectable to discoverable ends
        // here. The exchange stores the new state and compares with the old in one step.
        if (int(s) == m_state.exchange(int(s)))
            return;
        // The flag is not raised again when power returns; that takes a new scan().
        if (s != FMBLEState::PoweredOn)
            m_scanning = false;
        post(m_q, [w = weak_from_this(), s] {
            if (auto self = w.lock())
                if (auto d = self->m_delegate.lock())
                    d->centralDidUpdateState(s);
        });
    }

    // Turns one sighting into an advertisement, applies the filter, holds back repeats and posts
    // the device's handle to the delegate. Sightings outside a scan and devices without low energy
    // support are dropped.
    void seen(const QBluetoothDeviceInfo &info) {
        if (!m_scanning || !(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration))
            return;
        FMBLEAdvertisement adv;
        for (const auto &u : info.serviceUuids())
            adv.serviceUuids << uuidText(u);
        const auto data = info.serviceData();
        for (auto it = data.begin(); it != data.end(); ++it) {
            const QString u = uuidText(it.key());
            adv.serviceData.insert(u, it.value());
            // A UUID that shows up only with service data counts as advertised too, so the filter
            // can match it.
            if (!adv.serviceUuids.contains(u))
                adv.serviceUuids << u;
        }
        adv.localName = info.name();
        // One matching UUID is enough, and an empty filter lets every device through.
        if (!m_filter.isEmpty() &&
            std::none_of(m_filter.begin(), m_filter.end(),
                         [&](const QString &s) { return adv.serviceUuids.contains(s); }))
            return;
        // The device UUID stands in where the platform gives no address. This id is the key of
        // both m_reported and m_handles, so it has to be the same at each sighting.
        const QString id = info.address().isNull() ? uuidText(info.deviceUuid()) : info.address().toString();
        // Once per scan, unless what it advertises changed (BlueZ often fills in service data
        // after the first report).
        const QByteArray fingerprint = adv.serviceUuids.join(',').toUtf8() + '|' +
            QByteArray::number(qHash(adv.serviceData.value(adv.serviceUuids.value(0))));
        // The fingerprint covers the UUID list and the data of the first UUID. A device seen
        // without data and then with it gets a different hash after the '|' and is reported again;
        // a further identical sighting stops here.
        if (!m_duplicates && m_reported.count(id) && m_reported[id] == fingerprint)
            return;
        m_reported[id] = fingerprint;
        // A repeat sighting refreshes the existing handle instead of replacing it, so the caller's
        // references and any link on it stay in use.
        auto &h = m_handles[id];
        if (!h)
            h = onQueue(new QtPeripheral(m_q, info, id), m_q.lock());
        else
            h->setInfo(info);
        post(m_q, [w = weak_from_this(), h, adv] {
            if (auto self = w.lock())
                if (auto d = self->m_delegate.lock())
                    d->didDiscover(h, adv);
        });
    }

    std::weak_ptr<FMQueue> m_q;
    QBluetoothLocalDevice *m_local = nullptr;
    QBluetoothDeviceDiscoveryAgent *m_agent = nullptr;
    // Atomic so that state() can be read from a thread other than the queue's.
    std::atomic<int> m_state{int(FMBLEState::Unknown)};
    std::weak_ptr<FMBLECentralDelegate> m_delegate;
    bool m_scanning = false;
    bool m_duplicates = false;
    QStringList m_filter;
    std::map<QString, QByteArray> m_reported;
    std::map<QString, std::shared_ptr<QtPeripheral>> m_handles;
};

}  // namespace

FMBLECentralRef FMMakeQtBLECentral(FMQueueRef queue) {
    auto c = onQueue(new QtCentral(queue), queue);
    // The Qt objects have to be made on the queue's thread. The task captures c by reference, so
    // it must finish before this function returns.
    queue->sync([&] { c->setUp(); });
    return c;
}
