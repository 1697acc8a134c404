// Headsets on the bus that adb does not list: debugging off, file transfer only, a stuck server.
#include "usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"

#include <sys/stat.h>

TEST_F(FMUSBTest, DebuggingOffIsShownAfter8sAndToldOnceAfter45s) {
    plug(1, "RealWear", "RealWear Navigator 500 SN:77", "RW1", {kMtpIf});
    d.checkUSBWithoutADB();
    roundAfter(7.9);
    EXPECT_TRUE(d._noAdb.isEmpty());
    EXPECT_EQ(d.refreshes, 0);
    roundAfter(0.1);
    ASSERT_TRUE(d._noAdb.contains("RW1"));
    EXPECT_EQ(d._noAdb["RW1"].name, "RealWear Navigator");
    EXPECT_EQ(d._noAdb["RW1"].kind, "realwear");
    EXPECT_EQ(d.refreshes, 1);
    roundAfter(36.9);
    EXPECT_TRUE(notes().isEmpty());
    roundAfter(0.1);  // 45 s on the bus
    EXPECT_EQ(notes(), QStringList{L("guide.noAdbNote", {"RealWear Navigator"}) + " -> guide:RW1"});
    for (int i = 0; i < 10; ++i)
        roundAfter(2);
    EXPECT_EQ(notes().size(), 1);
    EXPECT_EQ(d.refreshes, 1);  // the list did not change again

    // Unplugged, it is forgotten; plugged in again, it is told again after another 45 s.
    unplug(1);
    roundAfter(2);
    EXPECT_TRUE(d._noAdb.isEmpty());
    EXPECT_TRUE(d._noAdbNotified.isEmpty());
    EXPECT_EQ(d.refreshes, 2);
    plug(1, "RealWear", "RealWear Navigator 500 SN:77", "RW1", {kMtpIf});
    roundAfter(2);
    roundAfter(44.9);
    EXPECT_EQ(notes().size(), 1);
    roundAfter(0.1);
    EXPECT_EQ(notes().size(), 2);
}

TEST_F(FMUSBTest, TheCustomNameNamesTheHeadset) {
    std::filesystem::create_directories(d.path("dev/RW1").toStdString());
    d.write("Front desk", "dev/RW1/name");
    plug(1, "RealWear", "Navigator", "RW1", {});
    d.checkUSBWithoutADB();
    roundAfter(8);
    EXPECT_EQ(d._noAdb.value("RW1").name, "Front desk");
}

TEST_F(FMUSBTest, FileTransferOnlyIsUsbOffAndNeverTold) {
    plug(1, "Vuzix Corporation", "Blade 2-IDP", "VZ1", {kStorageIf});
    for (int i = 0; i < 30; ++i)
        roundAfter(2);
    EXPECT_EQ(d._usbOff.value("VZ1"), "Blade 2");
    EXPECT_TRUE(d._noAdb.isEmpty());
    EXPECT_TRUE(notes().isEmpty());
    // Switched to a mode with more interfaces, it is no longer file-transfer only.
    unplug(1);
    plug(1, "Vuzix Corporation", "Blade 2-IDP", "VZ1", {kStorageIf, kMtpIf});
    roundAfter(2);
    EXPECT_TRUE(d._usbOff.isEmpty());
}

TEST_F(FMUSBTest, IgnoredDevices) {
    plug(1, "Samsung", "Galaxy", "PHONE", {kMtpIf});         // not a headset maker
    plug(2, "RealWear", "Navigator", "", {kMtpIf});           // no serial number
    plug(3, "Moziware", "Cimo", "MZ3", {kMtpIf}, false);      // port without power
    plug(4, "RealWear", "Navigator", "LISTED", {kMtpIf});     // adb lists it
    plug(5, "Vuzix", "M400", "DOWN", {kMtpIf});
    d._lastUSB = {{"LISTED", "unauthorized"}};
    for (int i = 0; i < 30; ++i)
        roundAfter(2);
    EXPECT_EQ(d._noAdb.keys(), QStringList{"DOWN"});

    // While adb itself is down, no headset is blamed.
    d._adbFails = 3;
    roundAfter(2);
    EXPECT_TRUE(d._noAdb.isEmpty());
    EXPECT_TRUE(d._noAdbSince.isEmpty());
}

class StuckAdb : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        // adb stands in as a script that records its calls; its port has no server.
        adbCalls = root + "/adb-calls";
        const std::string script = root + "/adb";
        FMWriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + adbCalls + "'\n");
        chmod(script.c_str(), 0755);
        d._adb = QString::fromStdString(script);
        FMAdbPort = adbPort.port;
    }
    void TearDown() override {
        FMAdbPort = FMAdbDefaultPort;
        FMUSBTest::TearDown();
    }
    FMDeadAdbPort adbPort;
    int serverStarts() {
        const std::string calls = FMReadFile(adbCalls);
        int n = 0;
        for (size_t p = calls.find("start-server"); p != std::string::npos; p = calls.find("start-server", p + 1))
            ++n;
        return n;
    }
    std::string adbCalls;
};

TEST_F(StuckAdb, OneRestartPerPlugInAndNoneWithin120s) {
    plug(1, "RealWear", "Navigator", "RW1234", {kAdbIf, kMtpIf});
    d.checkUSBWithoutADB();
    roundAfter(12);
    EXPECT_EQ(d.adbStops, 0);
    roundAfter(0.5);
    ASSERT_TRUE(FMPumpUntil([&] { return logLines("adb server started").size() == 1; }));
    EXPECT_EQ(d.adbStops, 1);
    EXPECT_EQ(serverStarts(), 1);
    EXPECT_EQ(logLines("(B24)"), QStringList{
        "RW12… on USB with adb but not listed for 12 s – restarting the adb server once for this plug-in (B24)"});
    EXPECT_TRUE(d._noAdb.isEmpty());  // it has an adb interface

    for (int i = 0; i < 59; ++i)
        roundAfter(2);
    EXPECT_EQ(logLines("(B24)").size(), 1);
    roundAfter(2);  // 120 s after the restart
    for (int i = 0; i < 80; ++i)
        roundAfter(2);
    EXPECT_EQ(logLines("(B24)"), QStringList({
        "RW12… on USB with adb but not listed for 12 s – restarting the adb server once for this plug-in (B24)",
        "RW12… still not listed after the adb server restart – no further restart until it is plugged in again (B24)"}));
    EXPECT_EQ(d.adbStops, 1);

    // A new plug-in allows a new restart.
    unplug(1);
    roundAfter(2);
    plug(1, "RealWear", "Navigator", "RW1234", {kAdbIf, kMtpIf});
    roundAfter(2);
    roundAfter(12.5);
    ASSERT_TRUE(FMPumpUntil([&] { return logLines("adb server started").size() == 2; }));
    EXPECT_EQ(d.adbStops, 2);
}

TEST_F(StuckAdb, HeldBackWhileOthersMirror) {
    plug(1, "RealWear", "Navigator", "RW1234", {kAdbIf});
    for (const char *dev : {"dev/USBHS", "dev/WIFIHS"})
        std::filesystem::create_directories(d.path(dev).toStdString());
    d.write("USBHS", "dev/USBHS/target");
    d.write("192.168.1.5:5555", "dev/WIFIHS/target");
    d._sessions = {{"USBHS", 11}, {"WIFIHS", 12}};
    d.checkUSBWithoutADB();
    for (int i = 0; i < 20; ++i)
        roundAfter(2);
    EXPECT_EQ(d.adbStops, 0);
    EXPECT_EQ(logLines("(B24)"), QStringList{
        "RW12… on USB with adb but not listed – adb server restart waits until no headset mirrors over USB (B24)"});

    // Only a Wi-Fi session left: one line of its own, still no restart.
    d._sessions.remove("USBHS");
    for (int i = 0; i < 5; ++i)
        roundAfter(2);
    EXPECT_EQ(d.adbStops, 0);
    EXPECT_EQ(logLines("(B24)").size(), 2);
    EXPECT_EQ(logLines("(B24)").last(),
              "RW12… on USB with adb but not listed – adb server restart waits until nothing mirrors (B24)");

    // Other adb servers are the likely cause: no restart either.
    d._sessions.clear();
    d._otherAdb = {4242};
    roundAfter(2);
    EXPECT_EQ(d.adbStops, 0);
    d._otherAdb.clear();
    roundAfter(2);
    ASSERT_TRUE(FMPumpUntil([&] { return logLines("adb server started").size() == 1; }));
    EXPECT_EQ(d.adbStops, 1);
}
