// Wireless-debugging discovery: browses and resolves the `_adb-tls-connect._tcp` announcements
// and turns them, the last address that worked and the unicast probe's hits into one address
// per headset that accepts a TCP connection.
#pragma once

#include "FMUnicastScan.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "platform/FMServiceBrowser.h"

// The serial in an instance name "adb-SERIAL-suffix" (an optional " (N)" after it); null when the
// name does not name a device.
QString FMSerialFromInstance(const QString &name);
// "host:port", or "[host]:port" when the host contains a colon.
QString FMAddressText(const QString &host, int port);
// The address texts of the pairs that accept a TCP connection within `eachMs`, all tried at once
// in one poll loop that ends after `totalMs` at the latest. Hosts are numeric only.
QSet<QString> FMTCPReachableAll(const QList<QPair<QString, int>> &pairs, int eachMs, int totalMs);

class FMWifiFinder : public std::enable_shared_from_this<FMWifiFinder> {
public:
    struct Record {
        QString host;  // numeric host text
        int port = 0;
        bool operator==(const Record &o) const { return host == o.host && port == o.port; }
    };
    using Result = QHash<QString, QString>;  // serial -> address text

    // Without a browser the finder browses through Avahi on the system bus.
    explicit FMWifiFinder(std::unique_ptr<FMServiceBrowser> browser = nullptr);
    ~FMWifiFinder();

    // Main thread, all of them.
    void start();
    void stop();
    bool running() const { return _browsing; }
    // Whether some announcement names the serial, or a hardware serial whose alias it is.
    bool announces(const QString &serial, const QHash<QString, QString> &aliases) const;
    // Dropped (done never runs) while a refresh runs; an empty list answers at once. Otherwise
    // the work runs in the background and `done` runs on the main thread, unless the finder was
    // destroyed meanwhile.
    void refresh(const QStringList &serials, const QHash<QString, QString> &lastKnown,
                 const QHash<QString, QString> &aliases, std::function<void(const Result &)> done);
    bool busy() const { return _busy; }
    QHash<QString, QList<Record>> bonjour() const { return _bonjour; }
    QSet<QString> resolving() const { return _resolving; }

    // The unicast probe of every local host (2.5 s); tests give their own.
    std::function<QList<FMUnicastScanHit>()> scan;
    // Per candidate and for all of them, in milliseconds.
    int probeMs = 2000;
    int boundMs = 4000;

private:
    void found(const QString &name);
    void removed(const QString &name);
    void resolved(const QString &name, const QList<Record> &records);

    std::unique_ptr<FMServiceBrowser> _browser;
    bool _browsing = false;
    QSet<QString> _resolving;
    QSet<QString> _fresh;  // names whose next resolved address replaces the stored list
    QHash<QString, QList<Record>> _bonjour;
    bool _busy = false;
};
