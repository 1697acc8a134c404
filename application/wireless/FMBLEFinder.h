// The Ari finder: RealWear headsets running the Ari launcher advertise its Bluetooth LE service
// with a 6-bit packed short form of their Bluetooth name. The finder scans all the time it
// exists, remembers every advertiser, and on request connects to those whose name matches a
// known headset: it authenticates, reads the hardware serial and the Wi-Fi IPv4 address, and
// can launch the companion app, which wakes the headset's Wireless debugging.
#pragma once

#include "platform/FMBLE.h"
#include "platform/FMDispatch.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// GATT identifiers of the Ari service (fixed by the launcher).
inline const QString FMAriService1 = "43CC659E-CF53-415C-BF07-5DDA78C38D7F";
inline const QString FMAriService2 = "FF578B5F-68BA-4843-9A89-50F1822B27DC";
inline const QString FMAriAuthChar = "B0EA0C81-CF09-4B9E-BED8-69B5287D6180";
inline const QString FMAriDeviceInfoChar = "F242E7F6-A9C1-4F52-9B3E-7C61D73D5DFF";
inline const QString FMAriNetworkChar = "50028A8F-3001-46F0-BE85-2BF3A0C1BA82";
inline const QString FMAriLaunchChar = "3CD06E08-B88B-4E80-8586-27D886516947";
// The package whose start wakes Wireless debugging.
inline const QString FMAriLaunchPackage = "com.brisko.wifidebug";

// The authentication token the Ari launcher expects: the state-store setting `ari_token` when it
// holds six lower-case letters, else the launcher's value. Never logged.
QString FMAriToken(const QString &setting);

// The 64 characters of advertised names, by their 6-bit number.
inline const QString FMBLENameAlphabet =
    "$-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Service data -> advertised name: 6 bits a character, most significant bit first.
QString FMBLEDecodeName(const QByteArray &data);
// The name with every character outside the name alphabet removed.
QString FMBLEAdvForm(const QString &name);
bool FMBLEIsAriService(const QString &uuid);
// The text member `key` of a JSON object in `data`; nullopt for anything else.
std::optional<QString> FMBLEJsonString(const QByteArray &data, const QString &key);

// One address of a network interface, as the subnet test needs it.
struct FMInterfaceAddress {
    QString ipv4;     // "" for other families
    QString netmask;  // dotted IPv4
    bool up = false;
    bool loopback = false;
};
// The machine's interface addresses (getifaddrs), unless a test installed a list.
QList<FMInterfaceAddress> FMInterfaceAddresses();
void FMSetInterfaceAddresses(std::function<QList<FMInterfaceAddress>()> lister);
// The text is a dotted IPv4 address on the network of an interface that is up and not the
// loopback.
bool FMMacSubnetContains(const QString &text);
bool FMMacSubnetContains(const QString &text, const QList<FMInterfaceAddress> &interfaces);

class FMBLEFinder final : public FMBLECentralDelegate,
                          public FMBLEPeripheralDelegate,
                          public std::enable_shared_from_this<FMBLEFinder> {
public:
    using Done = std::function<void(QMap<QString, QString> out, QSet<QString> woke, QSet<QString> seen)>;

    // `timers` runs the watchdog and `clock` dates failures (tests pass a manual clock's).
    static std::shared_ptr<FMBLEFinder> create(const QString &token, FMTimers &timers = FMTimers::shared());
    ~FMBLEFinder() override;

    // Any thread.
    bool available() const;
    int state() const;

    void startScan();
    void stopScan();
    void stop();
    // Probes the advertisers whose name begins some entry of names and no entry of exclude, one
    // after the other; done runs once on the main thread.
    void probeKnownNames(const QStringList &names, const QStringList &exclude,
                         const QSet<QString> &launchSerials, const QSet<QString> &ourSerials, Done done);

    // Run on the main thread. Set them before startScan.
    void setOnState(std::function<void()> f);
    void setOnLog(std::function<void(QString)> f);

    // For tests: the queue everything runs on.
    FMQueueRef queue() const { return _q; }

    // ---- central and peripheral callbacks (on the queue) ----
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

private:
    FMBLEFinder(const QString &token, FMTimers &timers);

    void scanIfReady();
    void startRequest(QStringList names, QStringList exclude, QSet<QString> launch, QSet<QString> ours, Done done);
    void startNext();
    void advanceCurrent();
    void protocolChanged(const QString &reason);
    void maybeLaunch();
    void maybeFinish();
    void log(const QString &text);
    std::optional<FMBLECharacteristic> curChar(const QString &uuid) const;
    bool isCur(const FMBLEPeripheralRef &p) const { return p && _cur && p.get() == _cur.get(); }

    FMQueueRef _q;
    FMTimers &_timers;
    FMBLECentralRef _cm;
    QByteArray _token;
    QStringList _advOrder;
    QHash<QString, FMBLEPeripheralRef> _adv;
    QHash<QString, QString> _advName;
    bool _scanning = false;
    bool _dead = false;
    FMBLEPeripheralRef _cur;
    QString _curPid;
    QString _curName;
    QString _curSerial;
    QString _curIP;
    bool _curLaunchPending = false;
    bool _curWoke = false;
    bool _curLaunchSkipped = false;
    QList<FMBLECharacteristic> _curChars;
    quint64 _curGen = 0;
    bool _protoBad = false;
    QStringList _todo;
    int _idx = 0;
    QMap<QString, QString> _out;
    QSet<QString> _woke;
    QSet<QString> _seen;
    QSet<QString> _launchSet;
    QSet<QString> _ours;
    QSet<QString> _rejected;
    QHash<QString, FMSteady::time_point> _failAt;
    Done _done;

    mutable std::mutex _cbMutex;
    std::function<void()> _onState;
    std::function<void(QString)> _onLog;
};
