// The QtBluetooth backend against BlueZ's D-Bus API as python3-dbusmock's bluez5 template offers
// it, on a private bus that stands in for the system bus.
#include "FMTestSupport.h"

#include "platform/FMBLE.h"
#include "wireless/FMBLEFinder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>

#include <atomic>

namespace {

// Records state reports and ignores the other callbacks. The fields are atomic because reports can
// arrive on the central's queue while the test thread polls them.
struct StateLog final : FMBLECentralDelegate {
    std::atomic<int> last{-1};
    std::atomic<int> changes{0};
    void centralDidUpdateState(FMBLEState s) override {
        last = int(s);
        ++changes;
    }
    void didDiscover(const FMBLEPeripheralRef &, const FMBLEAdvertisement &) override {}
    void didConnect(const FMBLEPeripheralRef &) override {}
    void didFailToConnect(const FMBLEPeripheralRef &, const FMBLEError &) override {}
    void didDisconnect(const FMBLEPeripheralRef &, const FMBLEError &) override {}
};

class BlueZ : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        // --nofork keeps the daemon a child of this QProcess, so terminate() in TearDown reaches
        // it; --print-address=1 makes it write its address to stdout, which is read below.
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus.waitForReadyRead(10000));
        address = QString::fromUtf8(bus.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
        // The process's system bus is this one; nothing here ever reaches the machine's.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With --system the mock connects to whatever this variable names, so it joins the private
        // bus too.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
        mock.setProcessEnvironment(env);
        mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock.start("/usr/bin/python3", {"-m", "dbusmock", "--template", "bluez5", "--system"});
        ASSERT_TRUE(mock.waitForStarted(10000));
        // A named connection of the test's own, so that TearDown can close it by name without
        // touching others in the process.
        conn = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "bm-test-bluez"));
        // waitForStarted() only says that Python runs. The template claims org.bluez later, and
        // calls made before that would fail.
        ASSERT_TRUE(FMPumpUntil([&] { return conn->interface()->isServiceRegistered("org.bluez").value(); }, 20000));
    }
    void TearDown() override {
        // Clients go before servers: first the central, then its queue once the pending deletion
        // has run there, then the test's connection, and last the mock and the bus it needs.
        central.reset();
        if (queue)
            queue->sync([] {});  // the central is deleted on its thread
        queue.reset();
        // This only gives up the name; the connection closes when the last QDBusConnection object
        // for it is gone, hence the reset that follows.
        QDBusConnection::disconnectFromBus("bm-test-bluez");
        conn.reset();
        mock.terminate();
        mock.waitForFinished(5000);
        bus.terminate();
        bus.waitForFinished(5000);
        FMTestEnv::TearDown();
    }
    // Until this is called the mock offers the BlueZ service without an adapter. A failed ASSERT
    // here ends only this helper, not the calling test.
    void addAdapter() {
        QDBusInterface m("org.bluez", "/org/bluez", "org.bluez.Mock", *conn);
        QDBusReply<QString> r = m.call("AddAdapter", "hci0", "bm-test");
        ASSERT_TRUE(r.isValid()) << r.error().message().toStdString();
    }
    void setPowered(bool on) {
        QDBusInterface props("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", *conn);
        // Properties.Set takes its value as a D-Bus variant, so the bool is wrapped in
        // QDBusVariant; a bare bool would give the call the wrong signature.
        QDBusMessage r = props.call("Set", "org.bluez.Adapter1", "Powered", QVariant::fromValue(QDBusVariant(on)));
        ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
    }
    // Call this after addAdapter() when the test wants an adapter. sync() returns only when the
    // delegate is set.
    void makeCentral() {
        queue = FMThreadQueue("bm.test.bluez");
        central = FMMakeQtBLECentral(queue);
        queue->sync([&] { central->setDelegate(log); });
    }

    QProcess bus, mock;
    QString address;
    std::unique_ptr<QDBusConnection> conn;
    FMQueueRef queue;
    FMBLECentralRef central;
    std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
};

}  // namespace

TEST_F(BlueZ, StateFollowsTheAdapterPower) {
    addAdapter();
    makeCentral();
    // Checked without pumping the event loop: the state must be known when makeCentral() returns.
    EXPECT_EQ(central->state(), FMBLEState::PoweredOn);

    setPowered(false);
    ASSERT_TRUE(FMPumpUntil([&] { return log->last == int(FMBLEState::PoweredOff); }));
    EXPECT_EQ(central->state(), FMBLEState::PoweredOff);
    // Taken here so that the later check counts only what powering on reports, which must be
    // exactly one change.
    const int changes = log->changes;

    setPowered(true);
    ASSERT_TRUE(FMPumpUntil([&] { return log->last == int(FMBLEState::PoweredOn); }));
    EXPECT_EQ(central->state(), FMBLEState::PoweredOn);
    EXPECT_EQ(log->changes, changes + 1);

    // Scanning starts BlueZ discovery on the adapter and stopping ends it.
    queue->sync([&] { central->scan({FMAriService1, FMAriService2}, false); });
    // Asks the mock over the test's own connection, so the check does not rest on what the central
    // believes.
    QDBusInterface adapter("org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", *conn);
    ASSERT_TRUE(FMPumpUntil([&] {
        QDBusReply<QDBusVariant> r = adapter.call("Get", "org.bluez.Adapter1", "Discovering");
        return r.isValid() && r.value().variant().toBool();
    }));
    queue->sync([&] {
        EXPECT_TRUE(central->isScanning());
        central->stopScan();
        EXPECT_FALSE(central->isScanning());
    });
}

TEST_F(BlueZ, NoAdapterIsUnsupported) {
    makeCentral();
    EXPECT_EQ(central->state(), FMBLEState::Unsupported);
    // Scanning does nothing and says so.
    queue->sync([&] {
        central->scan({}, false);
        EXPECT_FALSE(central->isScanning());
    });
    // The Ari finder on this backend is not available: wake rounds end at once.
    FMSetBLEFactory({});
    auto finder = FMBLEFinder::create(FMAriToken(""));
    EXPECT_EQ(finder->state(), 2);
    EXPECT_FALSE(finder->available());
    finder->stop();
}
