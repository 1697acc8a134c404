// The device tracker against the application's own adb server: a server restart with the same
// devices, and a device plugged in.
#include "FMAdbFixture.h"

class TrackerDevsim : public AppAdb {
protected:
    void TearDown() override {
        if (d._tracker)
            d._tracker->stop();
        AppAdb::TearDown();
    }
    // The tracker reconnects on the system clock here: its pause is real.
    void startTracker() {
        d._clock = &FMRealClock();
        d.startDeviceTracker();
        ASSERT_TRUE(FMPumpUntil([&] { return d._tracker->sessions() == 1; }));
    }
};

TEST_F(TrackerDevsim, AServerRestartWithTheSameDevicesStartsNoRound) {
    startTracker();
    FMSpawnSpec kill;
    kill.argv = {kBundleAdb, "kill-server"};
    FMRun(kill, {});
    ASSERT_TRUE(FMPumpUntil([&] { return d.ourAdbServer() == 0; }));
    d.ensureAdbServer();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_GT(d.ourAdbServer(), 0);
    ASSERT_TRUE(FMPumpUntil([&] { return d._tracker->sessions() == 2; }));
    const auto took = std::chrono::steady_clock::now() - back;
    EXPECT_LT(took, 2s);
    std::printf("server back to tracker reconnected: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    // The new server's first list (no devices, as before) changes nothing: once the tracker
    // has read all there was and waits (a receive time-out), no round has started.
    const int timeouts = d._tracker->timeouts();
    ASSERT_TRUE(FMPumpUntil([&] { return d._tracker->timeouts() > timeouts; }));
    EXPECT_EQ(d.rounds, 0);

    const QString serial = plug("realwear-navigator-520");
    ASSERT_TRUE(FMPumpUntil([&] { return d._isFM.contains(serial); }, 30000));
    EXPECT_GE(d.rounds, 1);
}

TEST_F(TrackerDevsim, APluggedDeviceStartsOneRoundAtOnce) {
    startTracker();
    // A device over TCP/IP is none of the tracker's business.
    devsim::DeviceOptions tcp;
    tcp.profile = "phone";
    tcp.registration = devsim::Register::connect;
    tcp.adb = kBundleAdb;
    tcp.adb_port = static_cast<uint16_t>(port);
    tcp.root = root + "/devices";
    std::filesystem::create_directories(tcp.root);
    devsim::Device phone(tcp);
    std::string error;
    ASSERT_TRUE(phone.start(&error)) << error;

    const auto start = std::chrono::steady_clock::now();
    const QString serial = plug("realwear-navigator-500");
    ASSERT_TRUE(FMPumpUntil([&] { return d.rounds > 0; }));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(FMPumpUntil([&] { return !d._polling && !d._pollAgain; }, 30000));
    // adb lists a new device as offline first, then as device: the first change starts a round
    // at once, the second (during it) one more.
    EXPECT_EQ(d.rounds, 2);
    EXPECT_TRUE(d._isFM.contains(serial));
    EXPECT_FALSE(d._isFM.contains(QString::fromStdString(phone.serial())))
        << "the poll round does not take TCP/IP devices either";
    std::printf("plugged device to its round: %.0f ms (registration included)\n",
                std::chrono::duration<double, std::milli>(took).count());
}
