// Wireless-debugging discovery: instance names, the browse and resolve through Avahi's D-Bus
// API (python3-dbusmock on a bus of the test's own), and the refresh's choice of addresses.
#include "FMPrivateBus.h"
#include "FMTestSupport.h"

#include "platform/FMServiceBrowser.h"
#include "wireless/FMWifiFinder.h"

#include <QDBusMessage>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP listener on a loopback address, on a port the kernel gives.
struct Listener {
    // The storage is large enough for either family, and `len` carries the size of the one in use,
    // which bind needs. The port field stays 0, so the kernel chooses.
    explicit Listener(const char *addr, int family = AF_INET) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, addr, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, addr, &a->sin_addr);
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            // A failed listener is left with fd -1 and port 0; tests that depend on one check for
            // a port above 0 first.
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    int port = 0;
};

// A port on which nothing listens (the kernel gave it to a socket that is closed again).
int closedPort(const char *addr) {
    // The port is read before the destructor closes the socket. Connecting there is then refused
    // for as long as no other program takes the port.
    Listener l(addr);
    return l.port;
}

}  // namespace

TEST(WifiFinder, SerialFromInstance) {
    // The serial lies between "adb-" and the last dash, once a conflict suffix such as " (3)" is
    // cut off: "adb-R3CT-456-a1b2c3 (2)" gives "R3CT-456", inner dash kept. nullptr marks names
    // that must give no serial, such as "adb--xyz", where it would be empty.
    const std::pair<const char *, const char *> cases[] = {
        {"adb-ABCD-xyz", "ABCD"},
        {"adb-ABCD-xyz (3)", "ABCD"},
        {"adb-R3CT-456-a1b2c3 (2)", "R3CT-456"},
        {"adb--xyz", nullptr},
        {"adb-ABCD", nullptr},
        {"phone-ABCD-xyz", nullptr},
        {"adb-", nullptr},
        {"", nullptr},
    };
    for (const auto &[name, serial] : cases) {
        const QString got = FMSerialFromInstance(name);
        if (serial)
            EXPECT_EQ(got.toStdString(), serial) << name;
        else
            EXPECT_TRUE(got.isNull()) << name << " gave " << got.toStdString();
    }
    // IPv6 hosts get brackets, as otherwise the port could not be told from the address's own
    // colons.
    EXPECT_EQ(FMAddressText("::1", 5), "[::1]:5");
    EXPECT_EQ(FMAddressText("127.0.0.2", 5), "127.0.0.2:5");
}

TEST(WifiFinder, ReachabilityOfMany) {
    FMTestApp();
    Listener open("127.0.0.1");
    ASSERT_GT(open.port, 0);
    const int closed = closedPort("127.0.0.1");
    // Only the first pair may be reported. "localhost" points at the same open port, so it would
    // show up if names were resolved; port 0 is no valid target.
    QList<QPair<QString, int>> pairs{{"127.0.0.1", open.port}, {"127.0.0.1", closed}, {"localhost", open.port},
                                     {"127.0.0.1", 0}};
    // Refused ones among many do not hold the answer back.
    for (int i = 0; i < 200; ++i)
        pairs.append({"127.0.0.1", closed});
    const auto t0 = std::chrono::steady_clock::now();
    // The 200 further pairs all name the same refused port; the result is a set of address texts,
    // so the one open address appears once.
    const QSet<QString> got = FMTCPReachableAll(pairs, 2000, 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(got, QSet<QString>{FMAddressText("127.0.0.1", open.port)}) << "a host name is never looked up";
}

class WifiFinderAvahi : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        std::string error;
        ASSERT_TRUE(bus.start(root, &error)) << error;
        ASSERT_TRUE(bus.startMock(BM_WIRELESS_TESTS "/avahi_template.py", "org.freedesktop.Avahi", &error)) << error;
        // The browser talks to the test's own bus, so a real Avahi daemon on the machine has no
        // influence.
        finder = std::make_shared<FMWifiFinder>(std::make_unique<FMAvahiBrowser>(bus.bus()));
        // With an empty probe, results can come only from announcements or a last known address,
        // unless a test sets its own scan.
        finder->scan = [] { return QList<FMUnicastScanHit>(); };
    }
    void TearDown() override {
        // Dropped here, while the private bus still runs, because `bus` is destroyed only with the
        // fixture.
        finder.reset();
        FMTestEnv::TearDown();
    }
    void announce(const QString &name, int port, const QStringList &addresses) {
        const QDBusMessage r = bus.mockCall("org.freedesktop.Avahi", "/", "AddService",
                                            {name, QVariant::fromValue(ushort(port)), addresses});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    }
    void withdraw(const QString &name) { bus.mockCall("org.freedesktop.Avahi", "/", "RemoveService", {name}); }
    // The number of resolvers the mock still holds open, which shows whether the finder has
    // released its own.
    int resolvers() { return bus.mockCall("org.freedesktop.Avahi", "/", "ResolverCount").arguments().value(0).toInt(); }
    // Turns the asynchronous refresh into a blocking call by running the event loop until the
    // handler fires. The handler writes to locals of this function, so it must not return while a
    // refresh is still going to answer.
    FMWifiFinder::Result refresh(const QStringList &serials, const QHash<QString, QString> &last,
                                 const QHash<QString, QString> &aliases = {}) {
        bool done = false;
        FMWifiFinder::Result result;
        finder->refresh(serials, last, aliases, [&](const FMWifiFinder::Result &r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(FMPumpUntil([&] { return done; }));
        return result;
    }

    FMPrivateBus bus;
    std::shared_ptr<FMWifiFinder> finder;
};

TEST_F(WifiFinderAvahi, TheHigherConflictNumberFirstAndTheLastKnownAddressAboveAll) {
    Listener first("127.0.0.4"), second("127.0.0.5"), v6("::1", AF_INET6);
    ASSERT_GT(first.port, 0);
    ASSERT_GT(second.port, 0);
    finder->start();
    announce("adb-X-a", first.port, {"4:127.0.0.4"});
    // Same name with a conflict number, and both ports answer, so only the order of preference
    // decides between them.
    announce("adb-X-a (2)", second.port, {"4:127.0.0.5"});
    announce("adb-nothing", 1, {"4:127.0.0.6"});  // names no device: never resolved
    ASSERT_TRUE(FMPumpUntil([&] { return finder->bonjour().size() == 2; }));
    EXPECT_FALSE(finder->bonjour().contains("adb-nothing"));
    EXPECT_TRUE(finder->announces("X", {}));
    // The map leads from the announced serial to the folder's: X is announced, so S counts as
    // announced too.
    EXPECT_TRUE(finder->announces("S", {{"X", "S"}}));
    EXPECT_FALSE(finder->announces("Y", {}));

    EXPECT_EQ(refresh({"X"}, {}).value("X"), FMAddressText("127.0.0.5", second.port));
    const QString last = FMAddressText("::1", v6.port);
    // The IPv6 address was never announced, yet it beats two reachable announcements because it
    // was the last one known and still answers.
    EXPECT_EQ(refresh({"X"}, {{"X", last}}).value("X"), last) << "reported in brackets";
    // A last address that no longer answers gives way to the announcements.
    EXPECT_EQ(refresh({"X"}, {{"X", FMAddressText("127.0.0.1", closedPort("127.0.0.1"))}}).value("X"),
              FMAddressText("127.0.0.5", second.port));
    // A headset announcing under its hardware serial X, whose folder is S.
    const auto aliased = refresh({"S"}, {}, {{"X", "S"}});
    // The result is keyed by the requested folder serial S, never by the announced X.
    EXPECT_EQ(aliased.value("S"), FMAddressText("127.0.0.5", second.port));
    EXPECT_FALSE(aliased.contains("X"));
}

TEST_F(WifiFinderAvahi, AddressesOfOneAnnouncementIPv4First) {
    finder->start();
    // The IPv6 address is announced first on purpose, so that its last place in the list must come
    // from sorting. Nothing listens on port 4000, which does no harm, as only the table of
    // resolved announcements is examined.
    announce("adb-Q-z", 4000, {"6:::1", "4:127.0.0.7", "4:127.0.0.8"});
    ASSERT_TRUE(FMPumpUntil([&] { return finder->bonjour().value("adb-Q-z").size() == 3; }));
    const auto list = finder->bonjour().value("adb-Q-z");
    EXPECT_EQ(list[0].host, "127.0.0.8") << "the one reported later stands first";
    EXPECT_EQ(list[1].host, "127.0.0.7");
    EXPECT_EQ(list[2].host, "::1");
    EXPECT_EQ(list[2].port, 4000);
}

TEST_F(WifiFinderAvahi, ARemovedAnnouncementEndsItsResolution) {
    finder->start();
    announce("adb-R-slow", 4000, {});  // announced but not resolvable (yet)
    // Both sides are checked: the finder lists the name as being resolved and the mock has one
    // open resolver. Without that, the later count of 0 could simply mean that none was ever
    // created.
    ASSERT_TRUE(FMPumpUntil([&] { return finder->resolving().contains("adb-R-slow") && resolvers() == 1; }, 3000))
        << finder->resolving().size() << " " << resolvers();
    withdraw("adb-R-slow");
    ASSERT_TRUE(FMPumpUntil([&] { return resolvers() == 0; })) << "the resolver was freed";
    EXPECT_TRUE(finder->resolving().isEmpty());
    EXPECT_TRUE(finder->bonjour().isEmpty());
    // A resolved one leaves the table when it is withdrawn.
    announce("adb-R-b", 4000, {"4:127.0.0.9"});
    ASSERT_TRUE(FMPumpUntil([&] { return finder->bonjour().contains("adb-R-b"); }));
    withdraw("adb-R-b");
    ASSERT_TRUE(FMPumpUntil([&] { return !finder->bonjour().contains("adb-R-b"); }));
    // Stopping must release the resolvers on the bus as well, not only forget them locally.
    finder->stop();
    EXPECT_TRUE(FMPumpUntil([&] { return resolvers() == 0; }));
}

TEST_F(WifiFinderAvahi, RefreshRules) {
    // An empty list answers at once, on the calling thread.
    bool answered = false;
    finder->refresh({}, {}, {}, [&](const FMWifiFinder::Result &r) { answered = r.isEmpty(); });
    // Checked without running the event loop, so a handler that was merely queued would fail here.
    EXPECT_TRUE(answered);
    // A second refresh while one runs is dropped: its handler never runs.
    int firstDone = 0, secondDone = 0;
    finder->refresh({"A"}, {}, {}, [&](const FMWifiFinder::Result &) { ++firstDone; });
    EXPECT_TRUE(finder->busy());
    // Started while the first is still busy. A caller therefore cannot count on an answer to each
    // call and has to look at busy() beforehand.
    finder->refresh({"A"}, {}, {}, [&](const FMWifiFinder::Result &) { ++secondDone; });
    ASSERT_TRUE(FMPumpUntil([&] { return firstDone == 1; }));
    // Leaves a wrongly queued second handler 200 ms to show itself.
    FMPumpUntil([] { return false; }, 200);
    EXPECT_EQ(secondDone, 0);
    EXPECT_FALSE(finder->busy());
    // The probe's hits are the third source.
    Listener hit("127.0.0.10");
    finder->scan = [&] { return QList<FMUnicastScanHit>{{"adb-P-q", "127.0.0.10", hit.port}}; };
    // P has neither an announcement nor a last address, so only the probe can supply this one.
    EXPECT_EQ(refresh({"P"}, {}).value("P"), FMAddressText("127.0.0.10", hit.port));
    // A finder dropped while its refresh runs never answers.
    finder->scan = [] { return QList<FMUnicastScanHit>(); };
    bool late = false;
    finder->refresh({"P"}, {}, {}, [&](const FMWifiFinder::Result &) { late = true; });
    // Releases the test's reference right after the start; a late answer would run a handler whose
    // owner has already let go.
    finder.reset();
    FMPumpUntil([] { return false; }, 300);
    EXPECT_FALSE(late);
}

// Separate from the Avahi fixture so that no mock service is put on the bus.
class WifiFinderNoAvahi : public FMTestEnv {};

TEST_F(WifiFinderNoAvahi, TheBrowseFailsQuietly) {
    FMTestApp();
    // A bus without Avahi: the browse is refused and the refresh still works from the probe.
    FMPrivateBus bus;
    std::string error;
    ASSERT_TRUE(bus.start(root, &error)) << error;
    auto browser = std::make_unique<FMAvahiBrowser>(bus.bus());
    bool refused = false;
    // Set before the browser is moved into the finder, since the finder owns it from then on.
    browser->onRefused = [&](const QString &) { refused = true; };
    auto finder = std::make_shared<FMWifiFinder>(std::move(browser));
    finder->start();
    // Waits until the refusal has really arrived, so that the refresh below runs with a browse
    // that has already failed.
    ASSERT_TRUE(FMPumpUntil([&] { return refused; }));
    Listener hit("127.0.0.11");
    finder->scan = [&] { return QList<FMUnicastScanHit>{{"adb-P-q", "127.0.0.11", hit.port}}; };
    bool done = false;
    // `done` turns true only for the expected address, so a wrong result ends in the wait's
    // timeout and fails there.
    finder->refresh({"P"}, {}, {}, [&](const FMWifiFinder::Result &r) { done = r.value("P") == FMAddressText("127.0.0.11", hit.port); });
    EXPECT_TRUE(FMPumpUntil([&] { return done; }));
    finder.reset();
}
