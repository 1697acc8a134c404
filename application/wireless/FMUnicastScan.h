// The announcement probe: a DNS-SD PTR query for the wireless-debugging service sent by unicast
// UDP to port 5353 of chosen hosts (or of every host of the computer's Ethernet and Wi-Fi
// networks), collecting the SRV records of the answers.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <optional>

struct FMUnicastScanHit {
    QString instance;  // the SRV record's first label, "adb-..."
    QString host;      // dotted IPv4 of the datagram's sender
    int port = 0;      // the SRV record's port
    bool operator==(const FMUnicastScanHit &o) const {
        return instance == o.instance && host == o.host && port == o.port;
    }
};

// The 45-byte query.
QByteArray FMUnicastQuery();
// Hits of one reply datagram. Bounded everywhere: counts beyond the datagram, compression loops
// and truncated labels end the walk.
QList<FMUnicastScanHit> FMParseUnicastReply(const uint8_t *data, size_t size, const QString &sender);
// The target addresses (host byte order): the IPv4 texts of `hosts`, or with no list every host
// of every up physical interface's network (narrowed to /24; not the computer's own address; a
// /31 or /32 network gives none).
QList<uint32_t> FMUnicastScanTargets(const std::optional<QStringList> &hosts);
// Blocking; call it off the main thread. `budget` in seconds for the whole probe.
QList<FMUnicastScanHit> FMUnicastScanHosts(const std::optional<QStringList> &hosts, double budget);

// The UDP port the query goes to: 5353. Tests move it so that their responders do not meet.
int FMUnicastScanPort();
void FMSetUnicastScanPort(int port);
