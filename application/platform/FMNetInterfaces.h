// The computer's IPv4 interfaces, for every caller that asks which networks are local: the
// announcement probe's targets, the address list that the network watch compares, the finder's
// same-network test. A provider answers the list; Linux reads getifaddrs, tests install a fake
// that declares loopback addresses as the local network (and then nothing may leave 127.0.0.0/8).
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

struct FMNetInterface {
    QString name;
    uint32_t addr = 0;  // host byte order
    uint32_t mask = 0;  // host byte order; 0 when the interface has none
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false;
};

class FMInterfaceProvider {
public:
    virtual ~FMInterfaceProvider() = default;
    // Every IPv4 address of every interface (one entry per address).
    virtual QList<FMNetInterface> ipv4() const = 0;
    // True when 127.0.0.0/8 counts as a local network and is the only place datagrams and
    // connections of the Wi-Fi code may go (the test provider).
    virtual bool loopbackOnly() const { return false; }
};

class FMLinuxInterfaces final : public FMInterfaceProvider {
public:
    QList<FMNetInterface> ipv4() const override;
};

// Answers what the test set; only loopback destinations are allowed while it is installed.
class FMFakeInterfaces final : public FMInterfaceProvider {
public:
    QList<FMNetInterface> list;
    QList<FMNetInterface> ipv4() const override { return list; }
    bool loopbackOnly() const override { return true; }
    // "eth0", "127.0.0.1", 24: an up, non-loopback interface with that address and prefix.
    static FMNetInterface iface(const QString &name, const QString &addr, int prefix);
};

// The installed provider: a test's, else the list the file named by BM_NET_INTERFACES holds, else
// the Linux one.
const FMInterfaceProvider &FMInterfaces();
// nullptr restores the Linux provider. The caller keeps ownership.
void FMSetInterfaces(const FMInterfaceProvider *provider);

// A physical Ethernet or Wi-Fi interface by its Linux name: en*, eth*, wl*; never bridges,
// containers or tunnels.
bool FMIsPhysicalInterface(const QString &name);
// A virtual network that never counts as the computer's own LAN (bridges, containers, tunnels).
bool FMIsVirtualInterface(const QString &name);

// Dotted-quad parsing and printing in host byte order.
bool FMParseIPv4(const QString &text, uint32_t *addr);
QString FMIPv4Text(uint32_t addr);
inline bool FMIsLoopbackIPv4(uint32_t addr) { return (addr >> 24) == 127; }
// Whether a datagram or connection to this IPv4 address is allowed by the provider.
bool FMMaySendTo(uint32_t addr);
