#include "FMUnicastScan.h"

#include "platform/FMNetInterfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<int> g_port{5353};

uint16_t be16(const uint8_t *d, size_t size, size_t at) {
    if (at > size || size - at < 2)
        return 0;
    return uint16_t(d[at] << 8 | d[at + 1]);
}

// Reads the name at `pos`; returns the position after it and fills `label` with the first
// label read (wherever it lies). Stops at the end of the data, a truncated label, a label type
// other than a length or a pointer, or the 21st compression pointer.
size_t readName(const uint8_t *d, size_t size, size_t pos, QString *label) {
    size_t p = pos;
    size_t after = 0;
    bool jumped = false;
    int jumps = 0;
    bool haveLabel = false;
    while (p < size) {
        const uint8_t b = d[p];
        if (b == 0)
            return jumped ? after : p + 1;
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= size)
                break;
            if (!jumped) {
                after = p + 2;
                jumped = true;
            }
            if (++jumps > 20)
                break;
            p = size_t(b & 0x3F) << 8 | d[p + 1];
            continue;
        }
        // 0x40 and 0x80 are reserved label types: no label is longer than 63 bytes.
        if (b & 0xC0 || size - p - 1 < b)
            break;
        if (!haveLabel && label) {
            *label = QString::fromUtf8(reinterpret_cast<const char *>(d + p + 1), b);
            haveLabel = true;
        }
        p += 1 + size_t(b);
    }
    return jumped ? after : p;
}

}  // namespace

int FMUnicastScanPort() { return g_port.load(); }
void FMSetUnicastScanPort(int port) { g_port.store(port); }

QByteArray FMUnicastQuery() {
    QByteArray q;
    const char header[] = {0x42, 0x4D, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q.append(header, sizeof header);
    for (const QString &part : QString("_adb-tls-connect._tcp.local").split('.')) {
        const QByteArray b = part.toUtf8();
        q.append(char(b.size()));
        q.append(b);
    }
    q.append('\0');
    const char tail[] = {0, 12, char(0x80), 1};
    q.append(tail, sizeof tail);
    return q;
}

QList<FMUnicastScanHit> FMParseUnicastReply(const uint8_t *d, size_t size, const QString &sender) {
    QList<FMUnicastScanHit> hits;
    if (size < 12)
        return hits;
    const unsigned qd = be16(d, size, 4);
    const unsigned records = unsigned(be16(d, size, 6)) + be16(d, size, 8) + be16(d, size, 10);
    size_t pos = 12;
    for (unsigned i = 0; i < qd && pos < size; ++i)
        pos = readName(d, size, pos, nullptr) + 4;
    for (unsigned i = 0; i < records && pos < size; ++i) {
        QString label;
        const size_t end = readName(d, size, pos, &label);
        const uint16_t type = be16(d, size, end);
        const uint16_t length = be16(d, size, end + 8);
        if (type == 33 && end <= size && size - end >= 16 && label.startsWith("adb-")) {
            FMUnicastScanHit hit{label, sender, be16(d, size, end + 14)};
            if (!hits.contains(hit))
                hits << hit;
        }
        pos = end + 10 + length;
    }
    return hits;
}

QList<uint32_t> FMUnicastScanTargets(const std::optional<QStringList> &hosts) {
    QList<uint32_t> targets;
    if (hosts) {
        for (const QString &h : *hosts) {
            uint32_t a;
            if (FMParseIPv4(h, &a) && !targets.contains(a))
                targets << a;
        }
        return targets;
    }
    const FMInterfaceProvider &provider = FMInterfaces();
    for (const FMNetInterface &i : provider.ipv4()) {
        if (!i.up || i.mask == 0 || !FMIsPhysicalInterface(i.name))
            continue;
        if ((FMIsLoopbackIPv4(i.addr) && !provider.loopbackOnly()) || (i.addr >> 16) == 0xA9FE)
            continue;
        const uint32_t mask = i.mask < 0xffffff00u ? 0xffffff00u : i.mask;
        const uint32_t net = i.addr & mask;
        const uint32_t broadcast = net | ~mask;
        // A /31 has no host numbers between network and broadcast; a /32 is only ourselves.
        for (uint32_t h = net + 1; h < broadcast; ++h)
            if (h != i.addr && !targets.contains(h))
                targets << h;
    }
    return targets;
}

QList<FMUnicastScanHit> FMUnicastScanHosts(const std::optional<QStringList> &hosts, double budget) {
    QList<FMUnicastScanHit> hits;
    QList<uint32_t> targets;
    for (uint32_t t : FMUnicastScanTargets(hosts))
        if (FMMaySendTo(t))
            targets << t;
    if (targets.isEmpty())
        return hits;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return hits;
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(qint64(budget * 1000));
    const QByteArray query = FMUnicastQuery();
    const uint16_t port = uint16_t(FMUnicastScanPort());
    auto readUntil = [&](clock::time_point until) {
        uint8_t buf[9000];
        while (clock::now() < until) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (n < 12 || from.sin_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            if (!::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text))
                continue;
            for (const FMUnicastScanHit &h : FMParseUnicastReply(buf, size_t(n), QString::fromLatin1(text)))
                if (!hits.contains(h))
                    hits << h;
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (uint32_t t : targets) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(t);
            ::sendto(fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        readUntil(round < 2 ? clock::now() + std::chrono::milliseconds(600) : deadline);
    }
    ::close(fd);
    return hits;
}
