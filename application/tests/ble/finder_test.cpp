#include "FMFakeAri.h"
#include "FMTestSupport.h"

#include "wireless/FMBLEFinder.h"

#include <QCoreApplication>

using namespace std::chrono_literals;

TEST(AriNames, DecodeAdvForm) {
    struct Case {
        QByteArray data;
        QString name;
    } cases[] = {
        {QByteArray::fromHex("083105"), "abcd"},
        {QByteArray::fromHex("0831"), "ab"},
        {QByteArray::fromHex("08310500"), "abcd$"},
        {QByteArray(), ""},
        {QByteArray::fromHex("ff"), "9"},  // 8 bits: one character, two bits left over
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMBLEDecodeName(c.data), c.name) << c.data.toHex().constData();
    // Packing and decoding agree on the whole alphabet.
    EXPECT_EQ(FMBLEDecodeName(FMPackBLEName(FMBLENameAlphabet)), FMBLENameAlphabet);

    EXPECT_EQ(FMBLEAdvForm("HMT-1 N500_12.ü 34"), "HMT-1N5001234");
    EXPECT_EQ(FMBLEAdvForm("__  ..."), "");
}

TEST(AriNames, JsonStringAndService) {
    EXPECT_EQ(FMBLEJsonString(R"({"serialNumber":"S1"})", "serialNumber"), QString("S1"));
    for (const char *bad : {"", "{", "[]", R"({"serialNumber":5})", R"({"other":"x"})", "\"S1\""})
        EXPECT_FALSE(FMBLEJsonString(bad, "serialNumber").has_value()) << bad;
    EXPECT_TRUE(FMBLEIsAriService("ff578b5f-68ba-4843-9a89-50f1822b27dc"));
    EXPECT_TRUE(FMBLEIsAriService(FMAriService1));
    EXPECT_FALSE(FMBLEIsAriService("180A"));
    EXPECT_EQ(FMAriToken(""), "qavrex");
    EXPECT_EQ(FMAriToken("abcdef"), "abcdef");
    EXPECT_EQ(FMAriToken("ABCDEF"), "qavrex");
}

TEST(AriNames, SubnetContains) {
    const QList<FMInterfaceAddress> ifs = {
        {"127.0.0.1", "255.0.0.0", true, true},
        {"192.168.7.20", "255.255.255.0", true, false},
        {"10.1.0.5", "255.255.0.0", false, false},  // down
        {"172.16.0.9", "0.0.0.0", true, false},      // no netmask
        {"", "", true, false},                      // an IPv6 entry
    };
    struct Case {
        const char *ip;
        bool in;
    } cases[] = {
        {"192.168.7.99", true}, {"192.168.8.99", false}, {"10.1.2.3", false}, {"127.0.0.5", false},
        {"172.16.0.10", false}, {"", false},             {"fe80::1", false},  {"192.168.7", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMMacSubnetContains(c.ip, ifs), c.in) << c.ip;
}

namespace {

struct Result {
    QMap<QString, QString> out;
    QSet<QString> woke, seen;
    bool done = false;
};

class AriFinder : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        FMSetInterfaceAddresses([] {
            return QList<FMInterfaceAddress>{{"192.168.7.20", "255.255.255.0", true, false}};
        });
        finder = FMBLEFinder::create(FMAriToken(""), timers);
        finder->setOnLog([this](QString s) { logs << s; });
        finder->startScan();
    }
    void TearDown() override {
        finder->stop();
        settle();
        finder.reset();
        FMSetBLEFactory({});
        FMSetInterfaceAddresses({});
        FMTestEnv::TearDown();
    }
    // Lets every task that the queue has (and the ones they post) run.
    void settle() {
        for (int i = 0; i < 5; ++i)
            finder->queue()->sync([] {});
        QCoreApplication::processEvents();
    }
    void add(const FMFakeAri &ari) {
        world->add(ari.peer(world));
        settle();
    }
    std::shared_ptr<Result> request(QStringList names, QSet<QString> launch = {}, QStringList exclude = {},
                                    QSet<QString> ours = {"S1", "S2"}) {
        auto r = std::make_shared<Result>();
        finder->probeKnownNames(names, exclude, launch, ours, [r](auto o, auto w, auto s) {
            r->out = o, r->woke = w, r->seen = s, r->done = true;
        });
        return r;
    }
    std::shared_ptr<Result> probe(QStringList names, QSet<QString> launch = {}, QStringList exclude = {},
                                  QSet<QString> ours = {"S1", "S2"}) {
        auto r = request(names, launch, exclude, ours);
        EXPECT_TRUE(FMPumpUntil([&] { return r->done; }));
        return r;
    }
    int launches() const {
        int n = 0;
        for (const auto &e : world->events())
            n += e.startsWith("write " + FMAriLaunchChar);
        return n;
    }

    FMManualClock clock;
    FMTimers timers{clock};
    std::shared_ptr<FMFakeBLEWorld> world;
    std::shared_ptr<FMBLEFinder> finder;
    QStringList logs;
};

}  // namespace

TEST_F(AriFinder, ReadsSerialAndAddressAndLaunchesOnlyWhenWantedAndLocal) {
    struct Case {
        const char *what;
        QString ip;
        bool wanted;
        bool launchChar;
        bool launchFails;
        bool woke;
        int launchWrites;
        bool otherNetworkLogged;
    } cases[] = {
        {"not wanted", "192.168.7.31", false, true, false, false, 0, false},
        {"wanted, local", "192.168.7.31", true, true, false, true, 1, false},
        {"wanted, other network", "10.9.9.9", true, true, false, false, 0, true},
        {"wanted, no launch characteristic", "192.168.7.31", true, false, false, false, 0, false},
        {"wanted, launch refused", "192.168.7.31", true, true, true, false, 1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own: the peers of earlier cases stay in the finder's table.
        FMFakeAri ari{QString("p%1").arg(n), QString("N500-%1").arg(n), "S1", c.ip};
        ++n;
        ari.launchChar = c.launchChar;
        ari.launchFails = c.launchFails;
        const int before = launches();
        logs.clear();
        add(ari);
        auto r = probe({ari.name + "9"}, c.wanted ? QSet<QString>{"S1"} : QSet<QString>{});
        EXPECT_EQ(r->out, (QMap<QString, QString>{{"S1", c.ip}}));
        EXPECT_EQ(r->seen, QSet<QString>{"S1"});
        EXPECT_EQ(r->woke.contains("S1"), c.woke);
        EXPECT_EQ(launches() - before, c.launchWrites);
        if (c.launchWrites) {
            EXPECT_TRUE(world->events().contains("write " + FMAriLaunchChar + " " +
                                                 QString::fromLatin1(QByteArray("\"com.brisko.wifidebug\"").toHex())));
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(logs.contains("bluetooth: headset is on another network – not woken"), c.otherNetworkLogged);
        // The token went out as its six bytes, and the connection was closed.
        EXPECT_TRUE(world->events().contains("write " + FMAriAuthChar + " " + QString::fromLatin1(QByteArray("qavrex").toHex())));
        EXPECT_EQ(world->openConnections(), 0);
        world->remove(ari.id);
        settle();
        // Back to scanning once the request is over (the test's next peer is found).
    }
    for (const auto &l : logs)
        EXPECT_FALSE(l.contains("qavrex"));
}

TEST_F(AriFinder, MatchesByPrefixHonoursExcludeAndEitherServiceUuid) {
    FMFakeAri second{"p2", "N500-12", "S2", "192.168.7.32"};
    second.secondUuid = true;
    add(second);
    // The advertised name is a prefix of the known one; not the other way round.
    EXPECT_TRUE(probe({"N50"})->seen.isEmpty());
    EXPECT_TRUE(probe({"N500-1234"}, {}, {"N500-1234"})->seen.isEmpty());
    EXPECT_EQ(world->count("connect p2"), 0);
    EXPECT_EQ(probe({"N500-1234"})->out.value("S2"), "192.168.7.32");

    // Data under both UUIDs: the first one's name counts.
    FMFakeBLEPeer both = FMFakeAri{"p3", "abc", "S1", "192.168.7.33"}.peer(world);
    both.adv.serviceUuids << FMAriService2;
    both.adv.serviceData.insert(FMAriService2, FMPackBLEName("zzz"));
    world->add(both);
    settle();
    EXPECT_EQ(world->count("connect p3"), 0);
    EXPECT_TRUE(probe({"zzz"})->seen.isEmpty());
    EXPECT_EQ(probe({"abcdef"})->seen, QSet<QString>{"S1"});
}

TEST_F(AriFinder, NameWithZeroPaddingMatchesWithoutItsDollar) {
    // Four characters in three bytes leave no padding, so a fourth byte decodes as "$".
    FMFakeBLEPeer p = FMFakeAri{"p1", "", "S1", "192.168.7.31"}.peer(world);
    p.adv.serviceData[FMAriService1] = FMPackBLEName("N500") + QByteArray(1, '\0');
    world->add(p);
    settle();
    EXPECT_EQ(probe({"N500-77"})->seen, QSet<QString>{"S1"});
}

TEST_F(AriFinder, ForeignSerialIsRejectedForLaterRequests) {
    add(FMFakeAri{"p1", "N500", "X9", "192.168.7.31"});
    auto r = probe({"N500"});
    EXPECT_TRUE(r->seen.isEmpty());
    EXPECT_TRUE(r->out.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(logs.contains("bluetooth: a headset that isn't ours matched a known name – skipped for this run"));
    clock.advance(3600s);
    EXPECT_TRUE(probe({"N500"})->seen.isEmpty());
    EXPECT_EQ(world->count("connect p1"), 1);
}

TEST_F(AriFinder, RefusedTokenTurnsProtocolOff) {
    FMFakeAri refusing{"p1", "N500", "S1", "192.168.7.31"};
    refusing.token = "zzzzzz";
    add(refusing);
    add(FMFakeAri{"p2", "N500", "S2", "192.168.7.32"});
    auto r = probe({"N500"});
    // The request ends with what it had: the second headset was never tried.
    EXPECT_TRUE(r->seen.isEmpty());
    EXPECT_EQ(world->count("connect p2"), 0);
    EXPECT_TRUE(probe({"N500"})->seen.isEmpty());
    EXPECT_EQ(world->count("connect p1") + world->count("connect p2"), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(logs.count("bluetooth: protocol changed (AUTH refused) – off for this run"), 1);
}

TEST_F(AriFinder, ProtocolFaultsEachTurnItOff) {
    struct Case {
        const char *reason;
        std::function<void(FMFakeAri &, FMFakeBLEPeer &)> change;
    } cases[] = {
        {"no AUTH characteristic", [](FMFakeAri &a, FMFakeBLEPeer &) { a.authChar = false; }},
        {"GetDeviceInfo without serialNumber", [](FMFakeAri &a, FMFakeBLEPeer &) { a.serialInInfo = false; }},
        {"no Ari service",
         [](FMFakeAri &, FMFakeBLEPeer &p) { p.gatt = {qMakePair(QString("0000180A-0000-1000-8000-00805F9B34FB"), QStringList{})}; }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        finder->stop();
        finder = FMBLEFinder::create(FMAriToken(""), timers);
        finder->setOnLog([this](QString s) { logs << s; });
        finder->startScan();
        FMFakeAri ari{QString("q%1").arg(n++), "N500", "S1", "192.168.7.31"};
        FMFakeBLEPeer dummy;
        c.change(ari, dummy);
        FMFakeBLEPeer p = ari.peer(world);
        if (!dummy.gatt.isEmpty())
            p.gatt = dummy.gatt;
        world->add(p);
        settle();
        logs.clear();
        EXPECT_TRUE(probe({"N500"})->seen.isEmpty());
        QCoreApplication::processEvents();
        EXPECT_EQ(logs, QStringList{QString("bluetooth: protocol changed (%1) – off for this run").arg(c.reason)});
        world->remove(ari.id);
        settle();
    }
}

TEST_F(AriFinder, UnreachableHeadsetIsSkippedFor600Seconds) {
    FMFakeAri silent{"p1", "N500", "S1", "192.168.7.31"};
    silent.connectable = false;
    add(silent);
    auto r = request({"N500"});
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect p1") == 1; }));
    settle();
    EXPECT_FALSE(r->done);
    clock.advance(6s);  // the watchdog
    ASSERT_TRUE(FMPumpUntil([&] { return r->done; }));
    EXPECT_TRUE(r->seen.isEmpty());
    EXPECT_EQ(world->count("cancel p1"), 1);

    clock.advance(599s);  // since the failure
    EXPECT_TRUE(probe({"N500"})->seen.isEmpty());
    EXPECT_EQ(world->count("connect p1"), 1);
    clock.advance(1s);
    // Now it is tried again (and still does not answer).
    auto again = request({"N500"});
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect p1") == 2; }));
    settle();  // the watchdog is armed
    clock.advance(6s);
    ASSERT_TRUE(FMPumpUntil([&] { return again->done; }));
}

TEST_F(AriFinder, WatchdogEndsProbeWithWhatWasRead) {
    FMFakeAri quiet{"p1", "N500", "S1", "192.168.7.31"};
    quiet.notifyIp = false;  // never tells its address
    add(quiet);
    add(FMFakeAri{"p2", "N500", "S2", "192.168.7.32"});
    auto r = request({"N500"}, {"S1"});
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("notify " + FMAriNetworkChar) == 1; }));
    settle();
    EXPECT_FALSE(r->done);
    clock.advance(5s);
    settle();
    EXPECT_FALSE(r->done);
    clock.advance(1s);
    ASSERT_TRUE(FMPumpUntil([&] { return r->done; }));
    // The serial counts as seen; with no address nothing is in the map and nothing launched.
    EXPECT_EQ(r->seen, (QSet<QString>{"S1", "S2"}));
    EXPECT_EQ(r->out, (QMap<QString, QString>{{"S2", "192.168.7.32"}}));
    EXPECT_EQ(launches(), 0);
    // Having given a serial, the quiet one is not backed off: the next request tries it again.
    auto again = request({"N500"});
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect p1") == 2; }));
    settle();  // the watchdog is armed
    clock.advance(6s);
    ASSERT_TRUE(FMPumpUntil([&] { return again->done; }));
    EXPECT_EQ(again->seen, (QSet<QString>{"S1", "S2"}));
}

TEST_F(AriFinder, DeadFinderAnswersEmptyAtOnce) {
    add(FMFakeAri{"p1", "N500", "S1", "192.168.7.31"});
    finder->stop();
    auto r = probe({"N500"});
    EXPECT_TRUE(r->out.isEmpty() && r->seen.isEmpty() && r->woke.isEmpty());
    EXPECT_EQ(world->count("connect p1"), 0);
}

TEST_F(AriFinder, StateFollowsTheCentralAndScanningResumes) {
    int changes = 0;
    finder->setOnState([&] { ++changes; });
    EXPECT_TRUE(finder->available());
    world->setState(FMBLEState::PoweredOff);
    ASSERT_TRUE(FMPumpUntil([&] { return changes == 1; }));
    EXPECT_EQ(finder->state(), 4);
    EXPECT_FALSE(finder->available());
    const int scans = world->count("scan");
    world->setState(FMBLEState::PoweredOn);
    ASSERT_TRUE(FMPumpUntil([&] { return changes == 2; }));
    settle();
    EXPECT_EQ(world->count("scan"), scans + 1);
}
