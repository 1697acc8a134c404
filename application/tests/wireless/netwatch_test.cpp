// The network change watch: the address list, which cabled sessions are woken, and the one
// check-in request after the network settled (injected clock).
#include "FMTestSupport.h"

#include "FMDelegate.h"
#include "FMLog.h"
#include "platform/FMNetInterfaces.h"
#include "platform/FMPaths.h"
#include "wireless/FMLocalNet.h"

#include <filesystem>

using namespace std::chrono_literals;

namespace {
// Notes check-in requests instead of carrying them out, and lets the test decide whether the day
// has been counted already.
class CountingDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    QStringList checkIns;
    bool counted = false;
    bool dayCounted() override { return counted; }
    void checkInIfNeeded(const QString &reason) override { checkIns << reason; }
};
}  // namespace

class NetWatch : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        // The fake is set process-wide and belongs to the fixture, so TearDown takes it out again,
        // after the delegate that reads it is gone.
        FMSetInterfaces(&fake);
        d = std::make_unique<CountingDelegate>(nullptr, clock);
        d->setUpSupportFolder();
    }
    void TearDown() override {
        d.reset();
        FMSetInterfaces(nullptr);
        FMTestEnv::TearDown();
    }
    // Builds the state that decides about waking: the stored target, the short name, the optional
    // ready mark, and the USB list, which lives in memory.
    void device(const QString &serial, const QString &target, bool ready, bool onUsb) {
        std::filesystem::create_directories(d->path("dev/" + serial).toStdString());
        d->write(target, FMDelegate::devKey(serial, "target"));
        // The first two letters, so CABLE1 appears as CA in the log line checked below.
        d->write(serial.left(2), FMDelegate::devKey(serial, "short"));
        if (ready)
            d->write("", FMDelegate::devKey(serial, "wifiready"));
        if (onUsb)
            d->_lastUSB.insert(serial, "device");
    }
    // A wake is a wifinow file in the device's folder.
    bool woken(const QString &serial) { return d->exists(FMDelegate::devKey(serial, "wifinow")); }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    // Runs what the timers queued on the main thread.
    void settle() { FMPumpUntil([] { return false; }, 50); }

    FMManualClock clock;
    FMFakeInterfaces fake;
    std::unique_ptr<CountingDelegate> d;
};

TEST_F(NetWatch, AddressListIsTextOrderedWithoutLoopback) {
    FMNetInterface lo = FMFakeInterfaces::iface("lo", "127.0.0.1", 8);
    // The flag decides, not the address: the other tests put 127.0.0.x on eth0, and it counts
    // there.
    lo.loopback = true;
    FMNetInterface down = FMFakeInterfaces::iface("eth1", "10.0.0.9", 24);
    down.up = false;
    fake.list = {FMFakeInterfaces::iface("wlan0", "192.168.1.7", 24), lo, FMFakeInterfaces::iface("eth0", "10.0.0.5", 8), down};
    EXPECT_EQ(FMLocalIPv4s(), "10.0.0.5,10.0.0.9,192.168.1.7");
    fake.list = {lo};
    EXPECT_EQ(FMLocalIPv4s(), "");
}

TEST_F(NetWatch, AChangeWakesTheCabledSessionsThatAreNotReady) {
    // One device for each rule: CABLE1 meets them all, READY1 has its Wi-Fi prepared, WIFI1 has a
    // network address as target instead of its serial, and GONE1 is not on USB.
    device("CABLE1", "CABLE1", false, true);
    device("READY1", "READY1", true, true);
    device("WIFI1", "127.0.0.5:5555", false, true);
    device("GONE1", "GONE1", false, false);
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.1", 24)};
    // There is no earlier list to compare with, so a start of the app does not count as a network
    // change.
    d->checkPrepNet();
    EXPECT_FALSE(woken("CABLE1")) << "the first poll only stores the list";
    d->checkPrepNet();
    EXPECT_FALSE(woken("CABLE1")) << "no change";
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.2", 24)};
    d->checkPrepNet();
    EXPECT_TRUE(woken("CABLE1"));
    EXPECT_FALSE(woken("READY1"));
    EXPECT_FALSE(woken("WIFI1"));
    EXPECT_FALSE(woken("GONE1"));
    EXPECT_NE(log().find("Wi-Fi fallback: Mac network changed – checking again now (CA)"), std::string::npos) << log();
    // One serial only, as the headset's Wi-Fi control asks.
    d->remove(FMDelegate::devKey("CABLE1", "wifinow"));
    device("CABLE2", "CABLE2", false, true);
    d->wakeWifiPrep("CABLE2", "headset switched Wi-Fi");
    EXPECT_TRUE(woken("CABLE2"));
    EXPECT_FALSE(woken("CABLE1"));
}

// Each change starts the ten seconds afresh. The changes come at 0 s and 5 s; at 14 s the first
// request would be overdue, yet nothing has been asked, and at 15 s exactly one check-in follows.
TEST_F(NetWatch, OneCheckInTenSecondsAfterTheLastChange) {
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.1", 24)};
    d->checkPrepNet();
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.2", 24)};
    d->checkPrepNet();
    clock.advance(5s);
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.3", 24)};
    d->checkPrepNet();
    clock.advance(9s);
    // Advancing the clock alone runs nothing that was queued for the main thread; without this the
    // empty list would prove nothing.
    settle();
    EXPECT_TRUE(d->checkIns.isEmpty()) << "the first request was replaced";
    clock.advance(1s);
    ASSERT_TRUE(FMPumpUntil([&] { return !d->checkIns.isEmpty(); }));
    EXPECT_EQ(d->checkIns, QStringList{"network changed"});
    // Losing every address wakes the sessions but asks for no check-in; nor does a counted day.
    fake.list = {};
    // The list goes from one address to none, which is a change, but there is no network to check
    // in over.
    d->checkPrepNet();
    d->counted = true;
    fake.list = {FMFakeInterfaces::iface("eth0", "127.0.0.4", 24)};
    d->checkPrepNet();
    // Twice the waiting time, so a request wrongly made by either change would have fired by now.
    clock.advance(20s);
    settle();
    EXPECT_EQ(d->checkIns.size(), 1);
}
