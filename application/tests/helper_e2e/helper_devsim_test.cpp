// The companion app against devsim headsets through the application's own adb server (the
// bundle's copy of Debian's adb on a port of the test's own): what reaches the headset, in order.
#include "../poll_e2e/FMAdbFixture.h"
#include "FMLocalize.h"
#include "FMRecordingDelegate.h"

#include <QPushButton>

namespace {

// A device's events as "what" lines: the service opened for installs, the tool and its words.
std::vector<std::string> calls(const devsim::Device &dev) {
    std::vector<std::string> out;
    for (const auto &e : dev.events()) {
        if (e["event"] == "open" && e["service"].get<std::string>().find("package 'install'") != std::string::npos)
            out.push_back("install");
        if (e["event"] != "tool")
            continue;
        std::string line = e["name"];
        for (const auto &a : e["args"]) line += " " + a.get<std::string>();
        out.push_back(line);
    }
    return out;
}

// The position of the first call containing every word of `words` after `from`; -1 when none.
int find(const std::vector<std::string> &all, const std::vector<std::string> &words, int from = -1) {
    for (int i = from + 1; i < static_cast<int>(all.size()); i++) {
        bool all_in = true;
        for (const auto &w : words) all_in = all_in && all[static_cast<size_t>(i)].find(w) != std::string::npos;
        if (all_in) return i;
    }
    return -1;
}

class HelperDevsim : public AppAdb {
protected:
    void SetUp() override {
        FMPaths::setBundleDir(BM_BUNDLE_DIR);  // the texts and the package are the bundle's
        AppAdb::SetUp();
    }
    devsim::Device &plugged(const std::string &profile, devsim::Register how = devsim::Register::emulator) {
        devsim::DeviceOptions o;
        o.profile = profile;
        o.registration = how;
        o.adb = kBundleAdb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        std::filesystem::create_directories(o.root);
        devices.push_back(std::make_unique<devsim::Device>(o));
        std::string error;
        EXPECT_TRUE(devices.back()->start(&error)) << error;
        return *devices.back();
    }
    // A running session of the headset, as the session start leaves its folder.
    HeadsetInfo session(const QString &serial, const QString &target, const QString &kind = "realwear") {
        std::filesystem::create_directories(d.path(FMDelegate::devKey(serial)).toStdString());
        d.write("\"[1] Nav\" \u00b7 USB", FMDelegate::devKey(serial, "status"));
        d.write(target, FMDelegate::devKey(serial, "target"));
        d.write("30", FMDelegate::devKey(serial, "sdk"));
        d._sessions[serial] = getpid();
        return HeadsetInfo{{"serial", serial}, {"target", target}, {"name", "Nav"}, {"kind", kind}};
    }
    // Runs the event loop until done; the test's clock moves on meanwhile (the install waits 2 s
    // on it for the app's first start).
    bool until(const std::function<bool()> &done, int guardMs) {
        return FMPumpUntil([&] {
            clock.advance(100ms);
            return done();
        }, guardMs);
    }
    void install(devsim::Device &dev, int code) {
        std::string apk = root + "/app" + std::to_string(code) + ".apk", error;
        ASSERT_TRUE(devsim::write_apk(apk, "com.brisko.wifidebug", code, "1." + std::to_string(code), &error));
        ASSERT_NE(d.runADB({"-s", QString::fromStdString(dev.serial()), "install", "-r", QString::fromStdString(apk)})
                      .indexOf("Success"), -1);
    }

};

TEST_F(HelperDevsim, OnCableTheFirstCheckInstallsGrantsWhitelistsStartsAndPushesTheMode) {
    devsim::Device &dev = plugged("realwear-navigator-520");
    const QString s = QString::fromStdString(dev.serial());
    session(s, s);
    d.write("1", "helperauto");
    d.write("1", "helper_ondemand");
    FMAlertAnswerer done([](FMAlert &a) { a.buttons()[0]->click(); });
    d.checkHelpers();
    const std::vector<std::string> words{"am", "--es cmd mode", "--es mode ondemand"};
    ASSERT_TRUE(until([&] { return find(calls(dev), words) >= 0; }, 60000));
    const auto all = calls(dev);
    std::string trail;
    for (const auto &c : all) trail += c + "\n";
    const int read = find(all, {"dumpsys package com.brisko.wifidebug"});
    const int inst = find(all, {"install"}, read);
    const int secure = find(all, {"pm grant com.brisko.wifidebug android.permission.WRITE_SECURE_SETTINGS"}, inst);
    const int bt = find(all, {"pm grant com.brisko.wifidebug android.permission.BLUETOOTH_CONNECT"}, secure);
    const int idle = find(all, {"cmd deviceidle whitelist +com.brisko.wifidebug"}, bt);
    const int boot = find(all, {"am broadcast -f 0x20 -n com.brisko.wifidebug/.BootReceiver"}, idle);
    const int status = find(all, {"com.brisko.wifidebug/.ControlReceiver", "--es cmd status"}, boot);
    const int mode = find(all, words, status);
    for (int at : {read, inst, secure, bt, idle, boot, status, mode}) EXPECT_GE(at, 0) << trail;
    EXPECT_TRUE(until([&] { return d._helperBusy.isEmpty(); }, 10000));
    EXPECT_EQ(d._helper.value(s), 15);
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "helper_code")), "15");
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "helper_name")), "2.3.0");
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "helper_auto")), "1");
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "security_patch")), "2025-11-05");
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "launcher_layout")), "ari");
    EXPECT_EQ(d.read(FMDelegate::devKey(s, "launcher_apps")), "com.realwear.filebrowser,com.android.chrome");
    // The headset now keeps the mode it was sent; Debian's adb (29) got no --no-incremental.
    EXPECT_NE(d.runADB(FMDelegate::helperArgs(s, "status")).indexOf("mode=ondemand "), -1);
    for (const auto &e : dev.events())
        if (e["event"] == "open") {
            EXPECT_EQ(e["service"].get<std::string>().find("no-incremental"), std::string::npos);
        }
}

TEST_F(HelperDevsim, OverWifiTheCheckNeverInstallsUpdatesOrGrants) {
    devsim::Device &dev = plugged("realwear-navigator-500", devsim::Register::connect);
    install(dev, 5);  // an old app: on cable it would be updated
    const QString target = QString::fromStdString(dev.serial());  // 127.0.0.1:PORT
    session("MPA2130500456", target);
    d.write("1", "helperauto");
    const size_t before = calls(dev).size();
    d.checkHelpers();
    // It can still switch Wireless debugging on (the app is older than 9).
    ASSERT_TRUE(until([&] {
        return d._helper.value("MPA2130500456") == 5 &&
               d.runADB({"-s", target, "shell", "settings get global adb_wifi_enabled"}).trimmed() == "1";
    }, 30000));
    const auto all = calls(dev);
    const std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
    std::string trail;
    for (const auto &c : after) trail += c + "\n";
    EXPECT_GE(find(after, {"dumpsys package com.brisko.wifidebug"}), 0) << trail;
    for (const char *never : {"install", "pm grant", "deviceidle", "BootReceiver", "--es cmd mode"})
        EXPECT_LT(find(after, {never}), 0) << never << "\n" << trail;
    EXPECT_EQ(d.read("dev/MPA2130500456/helper_code"), "5");
}

TEST_F(HelperDevsim, ADowngradeGivesItsReasonAndAGrantThatDidNotTakeItsAlert) {
    devsim::Device &dev = plugged("vuzix-m400");
    const QString s = QString::fromStdString(dev.serial());
    const HeadsetInfo info = session(s, s, "vuzix");
    install(dev, 20);
    QString error = "(not done)";
    d.installHelper(s, s, [&](const QString &e, const QString &, const QString &) { error = e; });
    ASSERT_TRUE(until([&] { return error != "(not done)"; }, 60000));
    EXPECT_EQ(error, "The installation failed: a newer version is already installed.");
    EXPECT_FALSE(d._helper.contains(s));

    // The package installs, but the permission to change secure settings does not take.
    ASSERT_EQ(dev.command("grant-fail android.permission.WRITE_SECURE_SETTINGS"), "ok");
    ASSERT_NE(d.runADB({"-s", s, "uninstall", "com.brisko.wifidebug"}).indexOf("Success"), -1);
    d._helper[s] = 9;
    QString message, informative;
    FMAlertAnswerer answer([&](FMAlert &a) {
        message = a.messageText();
        informative = a.informativeText();
        a.buttons()[0]->click();
    });
    d.installHelperOn({info});
    ASSERT_TRUE(until([&] { return !informative.isEmpty(); }, 60000));
    EXPECT_EQ(message, L("helper.failedTitle", {"Nav"}));
    EXPECT_EQ(informative, L("ipad.grantFailed"));
    EXPECT_EQ(d._helper.value(s), 9);  // the code is left as it was
    EXPECT_GE(find(calls(dev), {"install"}), 0);
}

}  // namespace
