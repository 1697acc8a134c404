// The Bluetooth LE central layer: what the Ari finder and the Vuzix link need of the platform's
// Bluetooth stack. A central has a state and reports its changes, scans for peripherals that
// advertise given service UUIDs (each peripheral reported once per scan), connects to them and
// cancels connections; a connected peripheral discovers its services and their characteristics,
// reads values, switches notifications on, writes with and without response, and tells the
// largest write it takes.
//
// Every callback is delivered on the queue that the central was made with, to a delegate that is
// held weakly: a delegate that is gone gets nothing. Two backends: BlueZ through QtBluetooth
// (FMQtBLECentral), and an in-process world of fake peripherals that tests and demos drive
// (FMFakeBLE.h).
#pragma once

#include "FMDispatch.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The platform's state values; the settings show their Bluetooth-off note for 2, 3 and 4.
enum class FMBLEState {
    Unknown = 0,
    Resetting = 1,
    Unsupported = 2,
    Unauthorized = 3,
    PoweredOff = 4,
    PoweredOn = 5,
};

// The outcome of one GATT operation. `Att` is an error that the peer answered with (a refused
// write or read); `Other` covers everything else (link lost, time-out, local failure).
struct FMBLEError {
    enum Kind { None, Att, Other };
    Kind kind = None;
    int code = 0;
    QString text;

    explicit operator bool() const { return kind != None; }
    static FMBLEError att(int code, QString text = {}) { return {Att, code, std::move(text)}; }
    static FMBLEError other(QString text) { return {Other, 0, std::move(text)}; }
};

enum class FMBLEWrite { WithResponse, WithoutResponse };

// A characteristic as discovered: its UUID and the service it belongs to. UUIDs are upper-case
// text in the 8-4-4-4-12 form (FMBLEUuid normalises).
struct FMBLECharacteristic {
    QString service;
    QString uuid;
    bool operator==(const FMBLECharacteristic &o) const {
        return service == o.service && uuid == o.uuid;
    }
};

// What one advertisement told: the advertised service UUIDs, the service data by UUID, and the
// local name when one was given.
struct FMBLEAdvertisement {
    QStringList serviceUuids;
    QHash<QString, QByteArray> serviceData;
    QString localName;
};

class FMBLEPeripheral;
using FMBLEPeripheralRef = std::shared_ptr<FMBLEPeripheral>;

class FMBLEPeripheralDelegate {
public:
    virtual ~FMBLEPeripheralDelegate() = default;
    virtual void didDiscoverServices(const FMBLEPeripheralRef &p, const FMBLEError &err) = 0;
    virtual void didDiscoverCharacteristics(const FMBLEPeripheralRef &p, const QString &service,
                                            const FMBLEError &err) = 0;
    // A read answered or a notification arrived.
    virtual void didUpdateValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                                const QByteArray &value, const FMBLEError &err) = 0;
    // Only writes with response are answered.
    virtual void didWriteValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                               const FMBLEError &err) = 0;
    virtual void didUpdateNotificationState(const FMBLEPeripheralRef &p,
                                            const FMBLECharacteristic &c, const FMBLEError &err) {
        (void)p, (void)c, (void)err;
    }
};

class FMBLEPeripheral : public std::enable_shared_from_this<FMBLEPeripheral> {
public:
    virtual ~FMBLEPeripheral() = default;
    // Stable for the life of the central: the key that callers keep tables by.
    virtual QString identifier() const = 0;
    virtual void setDelegate(std::weak_ptr<FMBLEPeripheralDelegate> delegate) = 0;
    // Discovery with an empty filter finds every service.
    virtual void discoverServices(const QStringList &filter) = 0;
    virtual QStringList services() const = 0;
    virtual void discoverCharacteristics(const QString &service) = 0;
    // Characteristics discovered so far on the service, in discovery order.
    virtual QList<FMBLECharacteristic> characteristics(const QString &service) const = 0;
    virtual void readValue(const FMBLECharacteristic &c) = 0;
    virtual void setNotify(bool on, const FMBLECharacteristic &c) = 0;
    virtual void writeValue(const QByteArray &value, const FMBLECharacteristic &c,
                            FMBLEWrite type) = 0;
    // The largest value that one write of the type carries.
    virtual int maximumWriteLength(FMBLEWrite type) const = 0;
};

class FMBLECentralDelegate {
public:
    virtual ~FMBLECentralDelegate() = default;
    virtual void centralDidUpdateState(FMBLEState state) = 0;
    virtual void didDiscover(const FMBLEPeripheralRef &p, const FMBLEAdvertisement &adv) = 0;
    virtual void didConnect(const FMBLEPeripheralRef &p) = 0;
    virtual void didFailToConnect(const FMBLEPeripheralRef &p, const FMBLEError &err) = 0;
    virtual void didDisconnect(const FMBLEPeripheralRef &p, const FMBLEError &err) = 0;
};

class FMBLECentral {
public:
    virtual ~FMBLECentral() = default;
    // Any thread.
    virtual FMBLEState state() const = 0;
    // The rest: on the central's queue.
    virtual void setDelegate(std::weak_ptr<FMBLECentralDelegate> delegate) = 0;
    // Scans for peripherals that advertise any of the services (all with an empty list).
    // Without duplicates, each peripheral is reported once until the scan is stopped.
    virtual void scan(const QStringList &services, bool allowDuplicates) = 0;
    virtual void stopScan() = 0;
    virtual bool isScanning() const = 0;
    virtual void connect(const FMBLEPeripheralRef &p) = 0;
    virtual void cancelConnection(const FMBLEPeripheralRef &p) = 0;
};
using FMBLECentralRef = std::shared_ptr<FMBLECentral>;

// Makes the central of the backend in use; its callbacks and its state changes arrive on
// `queue`, which must be serial. The QtBluetooth backend needs a thread queue (FMThreadQueue):
// its objects live on that queue's thread.
using FMBLEFactory = std::function<FMBLECentralRef(FMQueueRef queue)>;
FMBLECentralRef FMMakeBLECentral(FMQueueRef queue);
// Replaces the backend (the fake in tests and demos); an empty factory restores QtBluetooth.
void FMSetBLEFactory(FMBLEFactory factory);
// The QtBluetooth backend.
FMBLECentralRef FMMakeQtBLECentral(FMQueueRef queue);

// The UUID in upper-case 8-4-4-4-12 text form ("" when it is not a UUID). 16- and 32-bit short
// forms are expanded on the Bluetooth base UUID.
QString FMBLEUuid(const QString &text);
