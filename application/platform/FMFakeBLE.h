// The in-process Bluetooth LE backend: a world of fake peripherals that centrals made from it
// scan, connect to and talk GATT with. Tests and demos build the peers (their advertisement,
// services, characteristics and how they answer reads and writes) and switch the world's state;
// the centrals behave as the QtBluetooth one does, with every callback on the central's queue.
#pragma once

#include "FMBLE.h"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

class FMFakeBLEWorld;

// One fake peer. Its handlers run on the queue of the central that talks to it; the peer's own
// fields may be changed between operations (under the world's lock, through `edit`).
struct FMFakeBLEPeer {
    QString identifier;
    FMBLEAdvertisement adv;
    // Service UUID -> its characteristic UUIDs, in order.
    QList<QPair<QString, QStringList>> gatt;
    // Connecting: false keeps the connection pending for ever; `failConnect` answers it with an
    // error instead.
    bool connectable = true;
    bool failConnect = false;
    FMBLEError serviceError;
    int maxWriteWithoutResponse = 182;
    int maxWriteWithResponse = 512;
    // A read: the value and the error to answer with. Unset: an empty value.
    std::function<std::pair<QByteArray, FMBLEError>(const QString &uuid)> onRead;
    // A write (with either type): the error to answer with; writes without response ignore it.
    std::function<FMBLEError(const QString &uuid, const QByteArray &value, FMBLEWrite type)> onWrite;
    // Switching notifications on: the error to answer with.
    std::function<FMBLEError(const QString &uuid)> onNotify;
};

class FMFakeBLEWorld : public std::enable_shared_from_this<FMFakeBLEWorld> {
public:
    static std::shared_ptr<FMFakeBLEWorld> create(FMBLEState state = FMBLEState::PoweredOn);

    // A factory for FMSetBLEFactory: centrals of this world.
    FMBLEFactory factory();
    FMBLECentralRef makeCentral(FMQueueRef queue);

    // Adds or replaces a peer; a central that scans for it reports it.
    void add(FMFakeBLEPeer peer);
    void remove(const QString &identifier);
    // Changes a peer under the lock.
    void edit(const QString &identifier, const std::function<void(FMFakeBLEPeer &)> &change);
    // Every central gets the change on its queue.
    void setState(FMBLEState state);
    FMBLEState state() const;

    // The peer sends a notification of the characteristic to every central that is connected
    // and subscribed to it.
    void notify(const QString &identifier, const QString &uuid, const QByteArray &value);
    // The peer drops every connection to it.
    void disconnect(const QString &identifier);

    // What the centrals did, for tests: "connect <id>", "cancel <id>", "scan", "stopScan",
    // "write <uuid> <hex>", "read <uuid>", "notify <uuid>".
    QStringList events() const;
    int count(const QString &event) const;
    // Connections currently open (connected and not cancelled).
    int openConnections() const;

    struct Impl;
    std::shared_ptr<Impl> d;

private:
    FMFakeBLEWorld();
};
