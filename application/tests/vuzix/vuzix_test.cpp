/*
 * Checks the Vuzix Bluetooth client in two layers: first the message codec by direct calls, then
 * whole runs against a fake headset in a fake BLE world. The codec tests cover encryption,
 * framing, chunking, inflating and the typed JSON. In the client tests the fixture installs the
 * fake factory, creates the client on a manual clock and collects the end of each run in an
 * Outcome. Time-outs and pauses pass only when a test advances that clock, so the client's queue
 * has to be drained before a step for its timers to be in place.
 */
#include "FMFakeVuzix.h"
#include "FMTestSupport.h"

#include <QCoreApplication>
#include <QRegularExpression>

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(VuzixCodec, AesKnownAnswerAndRefusals) {
    // NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128), two blocks.
    const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const QByteArray cipher = QByteArray::fromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    EXPECT_EQ(VZXAES(true, key, iv, plain), cipher);
    EXPECT_EQ(VZXAES(false, key, iv, cipher), plain);
    // A refusal is an empty result, not an error code. The four cases are a missing key, an IV of
    // 15 bytes, an input of 17 bytes that is no multiple of the 16-byte block, and an empty input.
    EXPECT_TRUE(VZXAES(true, {}, iv, plain).isEmpty());
    EXPECT_TRUE(VZXAES(true, key, iv.left(15), plain).isEmpty());
    EXPECT_TRUE(VZXAES(true, key, iv, plain.left(17)).isEmpty());
    EXPECT_TRUE(VZXAES(true, key, iv, {}).isEmpty());

    // The well-known check value of the common CRC-32; another polynomial or bit order would give
    // a different number.
    EXPECT_EQ(FMVzxCRC32("123456789"), 0xCBF43926u);
}

TEST(VuzixCodec, FramingPadsToBlocksAndChecksItsCrc) {
    // The filler is a run of 'R' bytes: fixed, so the frames are repeatable, and not zero, so
    // FMVzxOpen must remove it by the pad count and cannot just strip zeros.
    auto zeros = [](int n) { return QByteArray(n, 'R'); };
    struct Case {
        int payload, total, pad;
    } cases[] = {{14, 16, 0}, {15, 32, 15}, {0, 16, 14}, {30, 32, 0}};
    // Two bytes go before the payload, the pad count and the low byte of the CRC, and the sum is
    // filled up to a multiple of 16. A payload of 15 makes 17, so 15 bytes of filler bring it to
    // 32; a payload of 14 makes 16 and needs none.
    for (const auto &c : cases) {
        const QByteArray payload(c.payload, 'x');
        const QByteArray plain = FMVzxPlain(payload, zeros);
        EXPECT_EQ(plain.size(), c.total) << c.payload;
        EXPECT_EQ(int(quint8(plain[0])), c.pad) << c.payload;
        EXPECT_EQ(quint8(plain[1]), FMVzxCRC32(payload) & 0xff);
        EXPECT_EQ(FMVzxOpen(plain), payload);
    }
    QByteArray bad = FMVzxPlain("{\"a\":1}", zeros);
    // One flipped bit in the check byte is enough, though the payload itself is intact.
    bad[1] = char(bad[1] ^ 1);
    EXPECT_FALSE(FMVzxOpen(bad));
    // A single byte is shorter than the two-byte header.
    EXPECT_FALSE(FMVzxOpen("\x0f"));
    EXPECT_FALSE(FMVzxOpen(QByteArray("\x0f\x00\x01", 3)));  // pad count beyond the length
    // A reader uses only the low four bits of the pad count.
    QByteArray high = FMVzxPlain(QByteArray(14, 'x'), zeros);
    high[0] = char(0xf0);
    EXPECT_EQ(FMVzxOpen(high), QByteArray(14, 'x'));
}

TEST(VuzixCodec, ChunksAndReassembly) {
    // One byte of each chunk is its header, and the chunk size is held between 20 and 512: 10 is
    // raised to 20 and leaves 19, 182 leaves 181, and 600 is lowered to 512 and leaves 511.
    EXPECT_EQ(FMVzxChunkPayload(10), 19);
    EXPECT_EQ(FMVzxChunkPayload(600), 511);
    EXPECT_EQ(FMVzxChunkPayload(182), 181);
    const QByteArray one(19, 'a');
    auto c1 = FMVzxChunks(one, 3, 10);
    ASSERT_EQ(c1.size(), 1);
    // The header holds the message id in its low seven bits, and its top bit says that more chunks
    // follow. A message that fits into one chunk therefore starts with the bare id.
    EXPECT_EQ(quint8(c1[0][0]), 0x03);
    auto c2 = FMVzxChunks(one + "b", 0x85, 10);  // the id keeps its low 7 bits
    ASSERT_EQ(c2.size(), 2);
    EXPECT_EQ(quint8(c2[0][0]), 0x85);
    EXPECT_EQ(quint8(c2[1][0]), 0x05);
    EXPECT_EQ(c2[1].mid(1), "b");

    // Two messages interleaved come apart by their ids.
    const QByteArray m1(50, '1'), m2(30, '2');  // three chunks and two
    // With 19 bytes to a chunk, 50 bytes split into 19, 19 and 12, and 30 bytes into 19 and 11.
    // Fed in turns, the second message is complete in the second round and so comes out before the
    // first.
    auto a = FMVzxChunks(m1, 1, 20), b = FMVzxChunks(m2, 2, 20);
    FMVzxReassembler r;
    QList<QByteArray> done;
    for (int i = 0; i < std::max(a.size(), b.size()); ++i)
        for (const auto *list : {&a, &b})
            if (i < list->size())
                if (auto whole = r.add((*list)[i]))
                    done << *whole;
    EXPECT_EQ(done, (QList<QByteArray>{m2, m1}));

    // Bounds: a message past the limit is dropped; the oldest id gives way to a new one.
    FMVzxReassembler small(40, 2);
    // The chunks hold 19, 19, 19 and 3 bytes, so the third takes the sum to 57, past the limit of
    // 40. The last one must not be taken for a short message of its own.
    for (const auto &c : FMVzxChunks(QByteArray(60, 'x'), 1, 20))
        EXPECT_FALSE(small.add(c));
    EXPECT_EQ(small.inFlight(), 0);  // the rest of the dropped message is skipped
    small.clear();
    // The literals are split because "\x81aa" would be read as one long hex escape. Each header
    // has the top bit set, so these three messages stay open, and the third exceeds the limit of
    // two.
    small.add(QByteArray("\x81" "aa", 3));
    small.add(QByteArray("\x82" "bb", 3));
    small.add(QByteArray("\x83" "cc", 3));
    EXPECT_EQ(small.inFlight(), 2);
    EXPECT_EQ(small.add(QByteArray("\x03" "z", 2)), QByteArray("ccz"));
    EXPECT_EQ(small.add(QByteArray("\x02" "z", 2)), QByteArray("bbz"));
    // A last chunk with a forgotten id counts as a new message of one chunk, so the result is "z"
    // and not "aaz".
    EXPECT_EQ(small.add(QByteArray("\x01" "z", 2)), QByteArray("z"));  // id 1 had given way
}

// The limit applies to the inflated size: 2 << 20 spaces are 2 MiB and fail although they compress
// to very little, while 1000000 stays below the 1048576 bytes of 1 MiB.
TEST(VuzixCodec, GzipRepliesAndBombs) {
    const QByteArray text = R"({"command":"broadcastResult","id":"brisko-wake"})";
    EXPECT_EQ(FMVzxInflate(FMGzip(text)), text);
    EXPECT_EQ(FMVzxInflate(text), text);  // not gzip: unchanged
    // Inflates past 1 MiB: dropped.
    EXPECT_FALSE(FMVzxInflate(FMGzip(QByteArray(2 << 20, ' '))));
    // Just under the limit still inflates.
    EXPECT_EQ(FMVzxInflate(FMGzip(QByteArray(1000000, ' '))).value_or("").size(), 1000000);
    // The magic bytes without a valid stream, and a cut stream.
    EXPECT_FALSE(FMVzxInflate(QByteArray("\x1f\x8b") + QByteArray(20, 'x')));
    EXPECT_FALSE(FMVzxInflate(FMGzip(text).left(20)));
}

TEST(VuzixCodec, UnwrapAndWakeMessage) {
    // An object with both "t" and "v" gives way to its value, and this goes on inside nested
    // objects. Arrays are left as they are, so "d" keeps its typed element; "e" has no "v" and "f"
    // is a bare number, so both stay unchanged.
    const json typed = json::parse(R"({"a":{"t":20,"v":"x"},"b":{"t":14,"v":{"c":{"t":12,"v":3},"d":[{"t":1,"v":2}]}},
                                       "e":{"t":1},"f":5})");
    const json plain = VZXUnwrap(typed);
    EXPECT_EQ(plain, json::parse(R"({"a":"x","b":{"c":3,"d":[{"t":1,"v":2}]},"e":{"t":1},"f":5})"));

    const json wake = VZXUnwrap(json::parse(FMVzxWakeMessage().toStdString()));
    EXPECT_EQ(wake, json::parse(R"({"command":"sendOrderedBroadcast","id":"brisko-wake","code":0,
        "intent":{"action":"com.brisko.wifidebug.VUZIX","package":"com.brisko.wifidebug",
                  "component":{"package":"com.brisko.wifidebug","class":"com.brisko.wifidebug.VuzixReceiver"},
                  "flags":268435488,
                  "extras":{"cmd":"wake","com.vuzix.connectivity.extra.SENDING_PACKAGE":"com.vuzix.companion"}}})"));
    // Unwrapping throws the type tags away, so they are checked on the raw message.
    const json raw = json::parse(FMVzxWakeMessage().toStdString());
    EXPECT_EQ(raw["code"], json::parse(R"({"t":12,"v":0})"));
    EXPECT_EQ(raw["intent"]["t"], 14);
    // json("42") is a JSON string, not a number: text with digits is converted, while other text
    // and null give the fallback.
    EXPECT_EQ(FMVzxInt(json("42")), 42);
    EXPECT_EQ(FMVzxInt(json("x"), 7), 7);
    EXPECT_EQ(FMVzxInt(json(), 0), 0);
}

namespace {

// How a run ended. `done` tells a run that is still going, or was cancelled, from one that failed;
// a success has a result and an empty error.
struct Outcome {
    bool done = false;
    std::optional<QVariantMap> result;
    QString error;
};

class VuzixClient : public FMTestEnv {
protected:
    // The factory is set before the client is created, so that the client can only get the fake
    // Bluetooth.
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        world = FMFakeBLEWorld::create();
        FMSetBLEFactory(world->factory());
        client = FMVuzixBLE::create(timers);
        client->setOnLog([this](QString s) { logs << s; });
    }
    // The order matters: cancelling and draining the queue first lets pending work finish while
    // the client, the world and the log list still exist. The factory is global and is cleared for
    // the next test.
    void TearDown() override {
        client->cancel();
        settle();
        client.reset();
        FMSetBLEFactory({});
        FMTestEnv::TearDown();
    }
    // An empty synchronous task returns once the work queued before it has run. One such pass is
    // not enough, as that work can queue more, hence the five rounds; then the events posted to
    // the test's own thread are delivered.
    void settle() {
        for (int i = 0; i < 5; ++i)
            client->queue()->sync([] {});
        QCoreApplication::processEvents();
    }
    // An empty key means the headset's own, so an empty key itself cannot be tried through this
    // helper. The run may take 15 s. The completion holds its own share of the Outcome, which
    // therefore outlives this call.
    std::shared_ptr<Outcome> start(const FMFakeVuzix &v, bool wake = true, QByteArray key = {}) {
        auto o = std::make_shared<Outcome>();
        client->run(v.uid, key.isEmpty() ? v.key : key, wake, 15, [o](auto r, QString e) {
            o->done = true, o->result = r, o->error = e;
        });
        return o;
    }
    // Runs until the client ends by itself; the 0.3 s pause after authenticating is stepped.
    std::shared_ptr<Outcome> runToEnd(const FMFakeVuzix &v, bool wake = true, QByteArray key = {}) {
        auto o = start(v, wake, key);
        // At most 100 steps of 100 ms make 10 s, which is less than the 15 s a run may take, so
        // this loop cannot itself bring about the time-out.
        for (int i = 0; i < 100 && !o->done; ++i) {
            settle();
            clock.advance(100ms);
        }
        EXPECT_TRUE(FMPumpUntil([&] { return o->done; }));
        return o;
    }

    FMManualClock clock;
    // Must stay below the clock: members are initialised in the order of their declaration, and
    // the timers are given the clock.
    FMTimers timers{clock};
    std::shared_ptr<FMFakeBLEWorld> world;
    std::shared_ptr<FMVuzixBLE> client;
    QStringList logs;
};

}  // namespace

TEST_F(VuzixClient, WakeSucceedsWithRealCrypto) {
    FMFakeVuzix v;
    world->add(v.peer(world));
    auto o = runToEnd(v);
    EXPECT_EQ(o->error, "");
    ASSERT_TRUE(o->result);
    // The whole map is compared, so an additional key in the result would fail too.
    EXPECT_EQ(*o->result, (QVariantMap{{"ip", "127.0.0.1"}, {"port", 5555}, {"version", "13"}}));
    // The headset got the wake broadcast as the helper expects it.
    EXPECT_EQ(v.seen->wake["intent"]["extras"]["cmd"], "wake");
    EXPECT_EQ(v.seen->wake["id"], "brisko-wake");
    QCoreApplication::processEvents();
    // The headset was there before the run began and the clock had not yet moved, so this time is
    // exact. The later ones depend on the number of steps and are matched by pattern.
    EXPECT_TRUE(logs.contains("vuzix bluetooth: found after 0.0 s"));
    EXPECT_EQ(logs.filter(QRegularExpression("^vuzix bluetooth: authenticated after \\d+\\.\\d s$")).size(), 1);
    EXPECT_TRUE(logs.filter(QRegularExpression("^vuzix bluetooth: woken after \\d+\\.\\d s \\(port known\\)$")).size() == 1);
    EXPECT_EQ(world->openConnections(), 0);
    // The key must not reach the log; it is looked for in its hex form.
    for (const auto &l : logs)
        EXPECT_FALSE(l.contains(QString::fromLatin1(v.key.toHex())));
}

TEST_F(VuzixClient, RepliesAndFailuresGiveTheirErrors) {
    struct Case {
        // One row is one altered headset. An empty `error` stands for success, which then also has
        // its port compared, and a null `line` skips the log check.
        const char *what;
        std::function<void(FMFakeVuzix &)> change;
        QString error;
        QVariant port;  // for successes
        const char *line;
    } cases[] = {
        {"gzip reply without port",
         [](FMFakeVuzix &v) {
             // A missing port is no failure: the run succeeds with port 0 and the log says that
             // the port is not there yet.
             v.gzipReply = true;
             v.reply["extras"]["v"].erase("port");
         },
         "", 0, "(port not yet)"},
        {"reply in small chunks", [](FMFakeVuzix &v) { v.notifyChunk = 20; v.maxWrite = 20; }, "", 5555, "(port known)"},
        {"refused", [](FMFakeVuzix &v) { v.reply["code"]["v"] = 1; }, "refused", {},
         "Brisko Helper refused or answered without an address"},
        {"empty ip", [](FMFakeVuzix &v) { v.reply["extras"]["v"]["ip"]["v"] = ""; }, "refused", {},
         "Brisko Helper refused or answered without an address"},
        {"version 3/", [](FMFakeVuzix &v) { v.version = "3/0.1"; }, "protocol", {}, nullptr},
        {"15-byte IV", [](FMFakeVuzix &v) { v.ivLength = 15; }, "protocol", {}, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FMFakeVuzix v;
        v.id = QString("vz%1").arg(n);
        // The number is padded to two digits so that the last group of the uid keeps its twelve:
        // case 3 ends in "1a03".
        v.uid = QString("5b0e1c2a-9d4f-4e3b-8a61-2f7c9d0e1a%1").arg(n, 2, 10, QChar('0'));
        ++n;
        // The change has to come before peer() builds the fake device from this headset.
        c.change(v);
        world->add(v.peer(world));
        // The count below expects exactly one matching line, and both refused cases log the same
        // one.
        logs.clear();
        auto o = runToEnd(v);
        EXPECT_EQ(o->error, c.error);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(o->result);
            EXPECT_EQ(o->result->value("port"), c.port);
        } else {
            EXPECT_FALSE(o->result);
        }
        QCoreApplication::processEvents();
        if (c.line) {
            EXPECT_EQ(logs.filter(c.line).size(), 1) << logs.join("\n").toStdString();
        }
        world->remove(v.id);
        settle();
    }
}

TEST_F(VuzixClient, WrongKeyIsAnAuthenticationError) {
    FMFakeVuzix v;
    world->add(v.peer(world));
    // The key is wrong but has the right length of 16 bytes. One of another length would be turned
    // away as "busy" before the headset is contacted.
    auto o = runToEnd(v, true, QByteArray(16, '\x42'));
    EXPECT_EQ(o->error, "auth");
    EXPECT_FALSE(v.seen->authed);
}

// One client goes through all these endings in turn, so each part also shows that the run before
// it left the client ready for use.
TEST_F(VuzixClient, NotFoundOffTimeoutBusyAndCancel) {
    // Nobody advertises the uid: "notfound" at the time-out.
    FMFakeVuzix v;
    // This headset is not added to the world. The steps of 14 s and 1 s then lie on either side of
    // the 15 s limit.
    auto nf = start(v);
    settle();
    clock.advance(14s);
    settle();
    EXPECT_FALSE(nf->done);
    clock.advance(1s);
    ASSERT_TRUE(FMPumpUntil([&] { return nf->done; }));
    EXPECT_EQ(nf->error, "notfound");

    // Found but it never connects: "timeout". A second run meanwhile is "busy" and leaves the
    // first alone.
    FMFakeVuzix silent = v;
    silent.id = "silent";
    FMFakeBLEPeer p = silent.peer(world);
    p.connectable = false;
    world->add(p);
    auto to = start(silent);
    // Waits for the attempt to connect. If the clock moved before the headset was found, the run
    // would end with "notfound" instead of "timeout".
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect silent") == 1; }));
    auto busy = start(silent);
    ASSERT_TRUE(FMPumpUntil([&] { return busy->done; }));
    EXPECT_EQ(busy->error, "busy");
    EXPECT_FALSE(to->done);
    clock.advance(15s);
    ASSERT_TRUE(FMPumpUntil([&] { return to->done; }));
    EXPECT_EQ(to->error, "timeout");
    // A late time-out does nothing more (the run is over).
    clock.advance(30s);
    settle();

    // Cancelled: the completion is never called, and the connection is closed.
    auto cancelled = start(silent);
    ASSERT_TRUE(FMPumpUntil([&] { return world->count("connect silent") == 2; }));
    client->cancel();
    settle();
    // 20 s is more than the 15 s limit, so a time-out left over from the cancelled run would show
    // up here.
    clock.advance(20s);
    settle();
    EXPECT_FALSE(cancelled->done);
    EXPECT_FALSE(client->busy());
    // One was sent when the earlier run timed out, the other by this cancel().
    EXPECT_EQ(world->count("cancel silent"), 2);

    // Bluetooth off: "off" at once.
    world->setState(FMBLEState::PoweredOff);
    settle();
    // The clock is not advanced here, so the answer cannot come from the time-out.
    auto off = start(v);
    ASSERT_TRUE(FMPumpUntil([&] { return off->done; }));
    EXPECT_EQ(off->error, "off");
    // A key of the wrong size is refused as "busy".
    auto badKey = start(v, true, QByteArray(15, 'k'));
    // Bluetooth is still off at this point, yet the answer is "busy" and not "off": the key's size
    // is checked first.
    ASSERT_TRUE(FMPumpUntil([&] { return badKey->done; }));
    EXPECT_EQ(badKey->error, "busy");
}

TEST_F(VuzixClient, WithoutWakeEndsAfterAuthentication) {
    FMFakeVuzix v;
    world->add(v.peer(world));
    auto o = runToEnd(v, false);
    EXPECT_EQ(o->error, "");
    ASSERT_TRUE(o->result);
    // An empty map is still a success, unlike a result that is not set: there is no reply to read
    // an address from.
    EXPECT_TRUE(o->result->isEmpty());
    EXPECT_TRUE(v.seen->authed);
    EXPECT_TRUE(v.seen->wake.is_null());
}
