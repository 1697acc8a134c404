// The Bluetooth LE client of a linked Vuzix headset: it finds the headset by the link's uid,
// proves it holds the link's key, and either stops there (link set-up) or sends the wake
// broadcast and waits for the helper app's answer with the headset's address and port.
#pragma once

#include "platform/FMBLE.h"
#include "platform/FMDispatch.h"
#include "wireless/FMVuzixCodec.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

inline const QString FMVzxService = "9A9CEEBF-C3B1-4415-82DF-1BB70180A860";
inline const QString FMVzxVersionChar = "58160EE6-5198-402F-BD73-45D4BA73DD9A";
inline const QString FMVzxIVChar = "83EDD5DC-BAE8-4A8C-A0A4-54B6E4827BE4";
inline const QString FMVzxAuthChar = "A11AE64E-6CC4-4D74-86A9-8E15EBCD8B1E";
inline const QString FMVzxDataChar = "6B65515F-5216-4BD5-93E3-96C974A43871";

class FMVuzixBLE final : public FMBLECentralDelegate,
                         public FMBLEPeripheralDelegate,
                         public std::enable_shared_from_this<FMVuzixBLE> {
public:
    // result: {"ip", "port", "version"} for a wake run, empty without wake; error: "" on success,
    // else "busy", "off", "notfound", "timeout", "protocol", "auth" or "refused".
    using Done = std::function<void(std::optional<QVariantMap> result, QString error)>;

    static std::shared_ptr<FMVuzixBLE> create(FMTimers &timers = FMTimers::shared());
    ~FMVuzixBLE() override;

    // Returns at once; done runs once on the main thread (for an accepted run, or "busy").
    void run(const QString &uid, const QByteArray &key, bool wake, double timeoutSeconds, Done done);
    // Drops the running run's completion without calling it and closes the connection.
    void cancel();
    bool busy() const;
    int state() const;
    void setOnLog(std::function<void(QString)> f);
    FMQueueRef queue() const { return _q; }

    void centralDidUpdateState(FMBLEState state) override;
    void didDiscover(const FMBLEPeripheralRef &p, const FMBLEAdvertisement &adv) override;
    void didConnect(const FMBLEPeripheralRef &p) override;
    void didFailToConnect(const FMBLEPeripheralRef &p, const FMBLEError &err) override;
    void didDisconnect(const FMBLEPeripheralRef &p, const FMBLEError &err) override;
    void didDiscoverServices(const FMBLEPeripheralRef &p, const FMBLEError &err) override;
    void didDiscoverCharacteristics(const FMBLEPeripheralRef &p, const QString &service,
                                    const FMBLEError &err) override;
    void didUpdateValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                        const QByteArray &value, const FMBLEError &err) override;
    void didWriteValue(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                       const FMBLEError &err) override;
    void didUpdateNotificationState(const FMBLEPeripheralRef &p, const FMBLECharacteristic &c,
                                    const FMBLEError &err) override;

private:
    explicit FMVuzixBLE(FMTimers &timers);
    void start(const QString &uid, const QByteArray &key, bool wake, double timeoutSeconds, Done done);
    void scanIfReady();
    void sendWake();
    void chunk(const QByteArray &bytes);
    void finish(std::optional<QVariantMap> result, const QString &err);
    void log(const QString &text);
    double elapsed() const;
    bool isP(const FMBLEPeripheralRef &p) const { return p && _p && p.get() == _p.get(); }

    FMQueueRef _q;
    FMTimers &_timers;
    FMBLECentralRef _cm;
    QString _uid;
    QByteArray _key;
    QByteArray _iv;
    bool _wake = false;
    bool _authed = false;
    quint64 _gen = 0;
    FMSteady::time_point _t0{};
    FMBLEPeripheralRef _p;
    QHash<QString, FMBLECharacteristic> _chars;
    FMVzxReassembler _in;
    quint8 _nextId = 1;
    Done _done;
    std::atomic<bool> _busy{false};

    std::mutex _cbMutex;
    std::function<void(QString)> _onLog;
};

// The ports a woken headset is tried on, in order: the reported one, the last address's, 5555.
QList<int> FMVzxWakePorts(int reported, const QString &last);
