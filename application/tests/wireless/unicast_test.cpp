// The announcement probe: the reply parser on crafted datagrams, the targets from the interface
// list, and a real probe of two responders on loopback addresses.
#include "FMTestSupport.h"

#include "platform/FMNetInterfaces.h"
#include "wireless/FMUnicastScan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

void name(Bytes &b, std::initializer_list<const char *> labels) {
    for (const char *l : labels) {
        b.push_back(uint8_t(strlen(l)));
        b.insert(b.end(), l, l + strlen(l));
    }
    b.push_back(0);
}
void u16(Bytes &b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
Bytes header(unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    Bytes b{0x42, 0x4D, 0x84, 0x00};
    u16(b, qd);
    u16(b, an);
    u16(b, ns);
    u16(b, ar);
    return b;
}
// type, class, ttl, then the SRV data (priority, weight, port, target pointer).
void srvTail(Bytes &b, unsigned port) {
    u16(b, 33);
    u16(b, 0x8001);
    b.insert(b.end(), {0, 0, 0, 120});
    u16(b, 8);
    u16(b, 0);
    u16(b, 0);
    u16(b, port);
    b.insert(b.end(), {0xC0, 12});
}

// A reply as a headset sends it: the question, a PTR answer whose data is the instance label
// plus a pointer to the service name, and the SRV record in the additional section, named by a
// pointer into the PTR's data.
Bytes typicalReply(const char *instance, unsigned port) {
    Bytes b = header(1, 1, 0, 1);
    name(b, {"_adb-tls-connect", "_tcp", "local"});
    u16(b, 12);
    u16(b, 0x8001);
    b.insert(b.end(), {0xC0, 12});  // answer name: the question's
    u16(b, 12);
    u16(b, 1);
    b.insert(b.end(), {0, 0, 0, 120});
    const size_t len = strlen(instance);
    u16(b, unsigned(len + 3));
    const size_t instanceAt = b.size();
    b.push_back(uint8_t(len));
    b.insert(b.end(), instance, instance + len);
    b.insert(b.end(), {0xC0, 12});
    b.insert(b.end(), {0xC0, uint8_t(instanceAt)});
    srvTail(b, port);
    return b;
}

QList<FMUnicastScanHit> parse(const Bytes &b) { return FMParseUnicastReply(b.data(), b.size(), "127.0.0.9"); }

}  // namespace

TEST(UnicastQuery, IsTheFortyFiveBytePtrQuestion) {
    const QByteArray q = FMUnicastQuery();
    ASSERT_EQ(q.size(), 45);
    EXPECT_EQ(q.toHex().toStdString(),
              "424d00000001000000000000" "105f6164622d746c732d636f6e6e656374" "045f746370" "056c6f63616c" "00"
              "000c8001");
}

TEST(UnicastReply, CraftedDatagrams) {
    struct Case {
        const char *what;
        Bytes data;
        QList<FMUnicastScanHit> want;
    };
    std::vector<Case> cases;
    cases.push_back({"SRV in the additional section, named by a pointer into the answer",
                     typicalReply("adb-R3CT-456-a1b2c3", 37001),
                     {{"adb-R3CT-456-a1b2c3", "127.0.0.9", 37001}}});
    {
        // The SRV record's name points straight back into the question: its first label is the
        // question's, which is no instance.
        Bytes b = header(1, 0, 0, 1);
        name(b, {"_adb-tls-connect", "_tcp", "local"});
        u16(b, 12);
        u16(b, 1);
        b.insert(b.end(), {0xC0, 12});
        srvTail(b, 4000);
        cases.push_back({"pointer into the question, not an instance", b, {}});
    }
    {
        Bytes b = header(0, 1, 0, 0);
        name(b, {"adb-X-a", "_adb-tls-connect", "_tcp", "local"});
        srvTail(b, 5000);
        cases.push_back({"no question, plain name", b, {{"adb-X-a", "127.0.0.9", 5000}}});
    }
    {
        // Two pointers that point at each other: the walk gives up after 20 jumps.
        Bytes b = header(0, 1, 0, 0);
        b.insert(b.end(), {0xC0, 14, 0xC0, 12});
        srvTail(b, 1);
        cases.push_back({"compression loop", b, {}});
    }
    {
        Bytes b = header(0, 1, 0, 0);
        b.push_back(60);  // a label that runs past the end
        b.insert(b.end(), {'a', 'd', 'b', '-'});
        cases.push_back({"truncated label", b, {}});
    }
    {
        Bytes b = typicalReply("adb-Y-b", 4444);
        b[10] = 0xff;  // additional count far beyond the datagram
        b[11] = 0xff;
        b[6] = 0xff;
        cases.push_back({"counts past the end", b, {{"adb-Y-b", "127.0.0.9", 4444}}});
    }
    {
        Bytes b = typicalReply("adb-Y-b", 4444);
        b.resize(b.size() - 5);  // SRV data cut before its port
        cases.push_back({"SRV record cut short", b, {}});
    }
    {
        Bytes b = header(0xffff, 0xffff, 0xffff, 0xffff);
        cases.push_back({"only a header with huge counts", b, {}});
    }
    cases.push_back({"shorter than a header", Bytes{0x42, 0x4D, 0, 0, 0, 1}, {}});
    {
        Bytes b = header(0, 2, 0, 0);
        name(b, {"adb-Z-c", "x"});
        srvTail(b, 7000);
        name(b, {"adb-Z-c", "x"});
        srvTail(b, 7000);
        cases.push_back({"the same hit twice counts once", b, {{"adb-Z-c", "127.0.0.9", 7000}}});
    }
    {
        Bytes b = header(0, 1, 0, 0);
        name(b, {"phone-Z-c", "x"});
        srvTail(b, 7000);
        cases.push_back({"an instance that is not adb-", b, {}});
    }
    {
        // A length byte of 0x40-0xBF is a reserved label type, not a label of 64-191 bytes.
        Bytes b = header(0, 1, 0, 0);
        b.push_back(0x44);
        b.insert(b.end(), {'a', 'd', 'b', '-'});
        b.insert(b.end(), 0x40, 'x');
        b.push_back(0);
        srvTail(b, 7000);
        cases.push_back({"reserved label type", b, {}});
    }
    {
        // A pointer whose second byte is missing, at the very end.
        Bytes b = header(0, 1, 0, 0);
        b.push_back(0xC0);
        cases.push_back({"half a pointer", b, {}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = parse(c.data);
        ASSERT_EQ(got.size(), c.want.size());
        for (int i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].instance, c.want[i].instance);
            EXPECT_EQ(got[i].host, c.want[i].host);
            EXPECT_EQ(got[i].port, c.want[i].port);
        }
        // Every prefix of the datagram is parsed without reading past it (the sanitizers watch).
        for (size_t n = 0; n < c.data.size(); ++n) {
            std::vector<uint8_t> cut(c.data.begin(), c.data.begin() + long(n));
            FMParseUnicastReply(cut.data(), cut.size(), "x");
        }
    }
}

class UnicastTargets : public ::testing::Test {
protected:
    void TearDown() override { FMSetInterfaces(nullptr); }
    FMFakeInterfaces fake;
};

TEST_F(UnicastTargets, NetworksOfPhysicalInterfaces) {
    auto count = [&] { return FMUnicastScanTargets(std::nullopt).size(); };
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.3.7", 24)};
    FMSetInterfaces(&fake);
    auto t = FMUnicastScanTargets(std::nullopt);
    EXPECT_EQ(t.size(), 253);  // .1 to .254 without our own .7
    EXPECT_FALSE(t.contains(0x7f000307u));
    EXPECT_EQ(t.first(), 0x7f000301u);
    EXPECT_EQ(t.last(), 0x7f0003feu);

    fake.list = {FMFakeInterfaces::iface("wlp2s0", "127.0.3.7", 16)};
    EXPECT_EQ(count(), 253) << "a wider network is narrowed to /24";
    fake.list = {FMFakeInterfaces::iface("enp0s3", "127.0.3.7", 30)};
    EXPECT_EQ(count(), 2) << "/30: .5 and .6 (.7, ourselves, is the broadcast)";
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.3.7", 31)};
    EXPECT_EQ(count(), 0) << "/31";
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.3.7", 32)};
    EXPECT_EQ(count(), 0) << "/32 is only ourselves";
    for (const char *virt : {"docker0", "br-1234", "virbr0", "veth9", "lxcbr0", "tun0", "tap1", "wg0", "lo"}) {
        fake.list = {FMFakeInterfaces::iface(virt, "127.0.3.7", 24)};
        EXPECT_EQ(count(), 0) << virt;
    }
    fake.list = {FMFakeInterfaces::iface("eth0", "169.254.3.7", 24)};
    EXPECT_EQ(count(), 0) << "link-local";
    FMNetInterface down = FMFakeInterfaces::iface("eth0", "127.0.3.7", 24);
    down.up = false;
    fake.list = {down};
    EXPECT_EQ(count(), 0) << "down";

    // With a host list, only IPv4 texts count; nothing else is looked at.
    EXPECT_EQ(FMUnicastScanTargets(QStringList{"127.0.0.2", "::1", "fe80::1", "name.local", "127.0.0.2"}),
              QList<uint32_t>{0x7f000002u});
}

TEST_F(UnicastTargets, TheLinuxProviderSkipsLoopbackNetworks) {
    FMSetInterfaces(nullptr);
    for (uint32_t t : FMUnicastScanTargets(std::nullopt))
        EXPECT_FALSE(FMIsLoopbackIPv4(t));
}

TEST_F(UnicastTargets, NothingLeavesLoopbackWhileTheTestProviderIsInstalled) {
    FMSetInterfaces(&fake);
    EXPECT_TRUE(FMMaySendTo(0x7f000002u));
    EXPECT_FALSE(FMMaySendTo(0xc0a80101u));
    // A host list naming a LAN address sends nothing there: the probe ends empty at once.
    EXPECT_TRUE(FMUnicastScanHosts(QStringList{"192.168.1.1"}, 0.1).isEmpty());
}

namespace {

// A responder on one loopback address: answers every query with one SRV record.
class Responder {
public:
    Responder(const char *addr, uint16_t port, std::string instance, unsigned srvPort)
        : m_instance(std::move(instance)), m_srvPort(srvPort) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, addr, &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        timeval tv{0, 50 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_thread = std::thread([this] {
            uint8_t buf[512];
            while (!m_stop) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n != 45)
                    continue;
                ++queries;
                const Bytes reply = typicalReply(m_instance.c_str(), m_srvPort);
                ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
    }
    ~Responder() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    std::atomic<int> queries{0};

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::string m_instance;
    unsigned m_srvPort;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST_F(UnicastTargets, ProbeOfTwoResponders) {
    // Both responders share one kernel-given port, as headsets share 5353.
    std::unique_ptr<Responder> a, b;
    for (int attempt = 0; attempt < 20 && !(b && b->ok()); ++attempt) {
        a = std::make_unique<Responder>("127.0.0.2", 0, "adb-AAA-x1", 40001);
        ASSERT_TRUE(a->ok());
        b = std::make_unique<Responder>("127.0.0.3", a->port(), "adb-BBB-y2 (2)", 40002);
    }
    ASSERT_TRUE(b && b->ok());
    FMSetUnicastScanPort(a->port());
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.1", 29)};  // .2 to .6 are the network
    FMSetInterfaces(&fake);

    auto byHost = [](QList<FMUnicastScanHit> hits) {
        std::sort(hits.begin(), hits.end(), [](auto &x, auto &y) { return x.host < y.host; });
        return hits;
    };
    for (auto hosts : {std::optional<QStringList>(), std::optional<QStringList>(QStringList{"127.0.0.2", "127.0.0.3"})}) {
        const auto hits = byHost(FMUnicastScanHosts(hosts, 1.5));
        ASSERT_EQ(hits.size(), 2);
        EXPECT_EQ(hits[0].host, "127.0.0.2");
        EXPECT_EQ(hits[0].instance, "adb-AAA-x1");
        EXPECT_EQ(hits[0].port, 40001);
        EXPECT_EQ(hits[1].host, "127.0.0.3");
        EXPECT_EQ(hits[1].instance, "adb-BBB-y2 (2)");
        EXPECT_EQ(hits[1].port, 40002);
    }
    EXPECT_EQ(a->queries.load(), 6) << "three rounds per probe";
    const auto one = FMUnicastScanHosts(QStringList{"127.0.0.3"}, 1.3);
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].host, "127.0.0.3");
    FMSetUnicastScanPort(5353);
}
