/*
 * Answers which IPv4 addresses the computer has and whether a given address may be sent to.
 * FMInterfaces picks the provider at each call: one installed through FMSetInterfaces wins, then
 * the file-backed one, then the getifaddrs reader. FMMaySendTo asks that same provider, so
 * replacing the list can also change which destinations are allowed. Addresses are held in host
 * byte order; the getifaddrs reader and FMParseIPv4 convert them from network order on the way in.
 */
#include "FMNetInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QFile>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {
// Not owned: an installed provider must outlive its installation and any reference that
// FMInterfaces has handed out to it.
std::atomic<const FMInterfaceProvider *> g_provider{nullptr};

// The list that BM_NET_INTERFACES names, for runs on a machine without a network of its own:
// one interface per line, "NAME ADDRESS/PREFIX" (read at each call). Like the test provider it
// keeps the Wi-Fi code on loopback addresses, so the setting can only narrow where it sends.
class FMFileInterfaces final : public FMInterfaceProvider {
public:
    explicit FMFileInterfaces(QString path) : m_path(std::move(path)) {}
    QList<FMNetInterface> ipv4() const override {
        QList<FMNetInterface> out;
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const QStringList words = QString::fromUtf8(raw).simplified().split(' ', Qt::SkipEmptyParts);
            const QStringList cidr = words.size() == 2 ? words[1].split('/') : QStringList();
            bool ok = false;
            const int prefix = cidr.size() == 2 ? cidr[1].toInt(&ok) : -1;
            uint32_t addr = 0;
            if (!ok || prefix < 0 || prefix > 32 || !FMParseIPv4(cidr[0], &addr))
                continue;
            out << FMFakeInterfaces::iface(words[0], cidr[0], prefix);
        }
        return out;
    }
    bool loopbackOnly() const override { return true; }

private:
    QString m_path;
};

const FMInterfaceProvider *fileProvider() {
    // The variable is looked up once, at the first call that gets here; changing it later has no
    // effect. Unset or empty gives nullptr.
    static const std::unique_ptr<FMFileInterfaces> file = []() -> std::unique_ptr<FMFileInterfaces> {
        const char *path = std::getenv("BM_NET_INTERFACES");
        return path && *path ? std::make_unique<FMFileInterfaces>(QString::fromLocal8Bit(path)) : nullptr;
    }();
    return file.get();
}
}  // namespace

QList<FMNetInterface> FMLinuxInterfaces::ipv4() const {
    QList<FMNetInterface> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // ifa_addr is null for an interface that has no address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        FMNetInterface n;
        n.name = QString::fromUtf8(i->ifa_name);
        n.addr = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
            n.mask = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
        n.up = i->ifa_flags & IFF_UP;
        n.loopback = i->ifa_flags & IFF_LOOPBACK;
        n.pointToPoint = i->ifa_flags & IFF_POINTOPOINT;
        out << n;
    }
    ::freeifaddrs(list);
    return out;
}

FMNetInterface FMFakeInterfaces::iface(const QString &name, const QString &addr, int prefix) {
    FMNetInterface n;
    n.name = name;
    FMParseIPv4(addr, &n.addr);
    // Prefix 24 gives 1 << 8 = 256, less one is 255, inverted 0xffffff00. Prefix 0 is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    n.mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
    n.up = true;
    return n;
}

const FMInterfaceProvider &FMInterfaces() {
    static const FMLinuxInterfaces linux_;
    const FMInterfaceProvider *p = g_provider.load();
    if (!p)
        p = fileProvider();
    return p ? *p : linux_;
}

void FMSetInterfaces(const FMInterfaceProvider *provider) { g_provider.store(provider); }

bool FMIsVirtualInterface(const QString &name) {
    for (const char *prefix : {"br-", "br", "docker", "virbr", "veth", "lxc", "tun", "tap", "wg", "vmnet", "bridge"})
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

bool FMIsPhysicalInterface(const QString &name) {
    if (FMIsVirtualInterface(name))
        return false;
    return name.startsWith("en") || name.startsWith("eth") || name.startsWith("wl");
}

bool FMParseIPv4(const QString &text, uint32_t *addr) {
    in_addr a{};
    const QByteArray t = text.toLatin1();
    if (text.isEmpty() || text.size() > 15 || ::inet_pton(AF_INET, t.constData(), &a) != 1)
        return false;
    *addr = ntohl(a.s_addr);
    return true;
}

QString FMIPv4Text(uint32_t addr) {
    return QStringLiteral("%1.%2.%3.%4").arg(addr >> 24).arg((addr >> 16) & 255).arg((addr >> 8) & 255).arg(addr & 255);
}

bool FMMaySendTo(uint32_t addr) { return !FMInterfaces().loopbackOnly() || FMIsLoopbackIPv4(addr); }
