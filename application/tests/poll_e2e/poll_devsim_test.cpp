// The poll round against devsim devices through the application's own adb server.
#include "FMAdbFixture.h"

using PollDevsim = AppAdb;

// Six profiles are plugged in before the first poll, so one round has to list, probe and file them
// all. A row with a null model expects the "model" and "android_name" entries to read as empty.
TEST_F(PollDevsim, HeadsetsAndPhonesGetTheirDeviceFolders) {
    struct Expect {
        const char *profile, *shortName, *kind, *sdk, *model;
        QString serial;
    } rows[] = {
        {"realwear-navigator-520", "N520", "realwear", "30", nullptr, {}},
        {"realwear-navigator-500", "N500", "realwear", "30", nullptr, {}},
        {"vuzix-m400", "M400", "vuzix", "30", nullptr, {}},
        {"moziware-cimo", "c\u0131m\u014D", "moziware", "31", nullptr, {}},
        {"phone", "Pixel 7", "android", "34", "Google Pixel 7", {}},
        {"samsung-galaxy-s23", "S23", "android", "34", "Samsung Galaxy S23", {}},
    };
    for (Expect &r : rows)
        r.serial = plug(r.profile);
    // plug() returns a serial and so can only note a failed start with EXPECT; this check stops
    // the test before it polls for devices that did not come up.
    ASSERT_FALSE(HasFailure());

    round();
    for (const Expect &r : rows) {
        SCOPED_TRACE(r.profile);
        EXPECT_TRUE(d._isFM.contains(r.serial));
        EXPECT_EQ(file(r.serial, "short"), r.shortName);
        EXPECT_EQ(file(r.serial, "kind"), r.kind);
        EXPECT_EQ(file(r.serial, "sdk"), r.sdk);
        EXPECT_EQ(file(r.serial, "model"), r.model ? r.model : "");
        EXPECT_EQ(file(r.serial, "android_name"), r.model ? r.model : "");
    }
    // The N500 has a Bluetooth name; the N520's reads "null" and is not kept.
    auto btProbes = [&] {
        // runADB() adds to the same list under this lock, and adb calls can still be running after
        // round() has returned.
        std::lock_guard g(d.lock);
        int n = 0;
        for (const QStringList &c : d.calls)
            n += c.size() == 4 && c[3] == "settings get secure bluetooth_name";
        return n;
    };
    // round() waits only for _polling to clear, and the Bluetooth names may arrive later. The
    // count must be exactly 2 for six devices: a third probe would normally let this wait run out.
    ASSERT_TRUE(FMPumpUntil(
        [&] { return btProbes() == 2 && !file(rows[1].serial, "btname").empty(); }, 15000));
    EXPECT_EQ(file(rows[1].serial, "btname"), "N500-0456");
    EXPECT_FALSE(d.exists(FMDelegate::devKey(rows[0].serial, "btname")));

    // A second round asks adb for the list and nothing else.
    {
        // The inner block releases the lock before the next round, whose runADB() calls need the
        // same mutex; holding it would block them until the pump gives up.
        std::lock_guard g(d.lock);
        d.calls.clear();
    }
    round();
    std::lock_guard g(d.lock);
    EXPECT_EQ(d.calls, QList<QStringList>{{"devices"}});
}

// The clock moves one second after each round, so t is also the time in seconds. Pauses of 2, 4
// and 8 s after the probe at 0 give 0+2=2, 2+4=6 and 6+8=14, and rounds in between must not probe.
TEST_F(PollDevsim, ABootingHeadsetIsAskedAgainAfter2_4And8Seconds) {
    const QString serial = plug("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(devices.back()->command("prop sys.boot_completed 0"), "ok");
    std::vector<int> probedAt;
    for (int t = 0; t <= 14; ++t) {
        const int before = d.probesOf(serial);
        round();
        if (d.probesOf(serial) > before)
            probedAt.push_back(t);
        clock.advance(1s);
    }
    EXPECT_EQ(probedAt, (std::vector<int>{0, 2, 6, 14}));
    EXPECT_FALSE(d._isFM.contains(serial));
    // The model is known even while the headset is not yet accepted into _isFM.
    EXPECT_EQ(d._adbModel.value(serial), "T21G");

    FMLogFlush();
    std::istringstream log(FMReadFile(FMPaths::logFile()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);)
        if (l.find("not answering yet") != std::string::npos)
            lines.push_back(l);
    // Four probes went unanswered, but only the first two, with pauses of 2 s and 4 s, leave a
    // line in the log.
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "[" + serial.toStdString() +
                             "] not answering yet (booting, adbd restarting or busy) \u2013 asked "
                             "again in ";
    EXPECT_NE(lines[0].find(head + "2 s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(head + "4 s"), std::string::npos) << lines[1];
}

TEST_F(PollDevsim, QuittingDuringTheBackgroundHalfChangesNothing) {
    const QString serial = plug("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    // The flag makes runADB() set _quitting right after `adb devices` has answered, so the quit
    // falls between listing the device and probing it.
    d.quitAfterDevices = true;
    round();
    EXPECT_TRUE(d._isFM.isEmpty());
    // An unfinished round must not leave a retry behind either, nor the device's folder.
    EXPECT_TRUE(d._probeRetry.isEmpty());
    EXPECT_FALSE(d.exists(FMDelegate::devKey(serial)));
    EXPECT_EQ(d.probesOf(serial), 1) << "the probe ran; only its merge was dropped";
}
