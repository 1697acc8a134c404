// Wireless-debugging pairing of a cabled Vuzix headset against a devsim M400 whose Settings
// screens are scripted, through the application's adb server and a stand-in adb that can pair.
#include "../poll_e2e/FMAdbFixture.h"

#include "wireless/FMBLEFinder.h"
#include "wireless/FMVuzixPairing.h"

#include <QDir>

#include <cstdlib>
#include <fstream>

namespace {

const std::string kOpenComponent =
    "com.android.settings/.Settings$DevelopmentSettingsDashboardActivity "
    "com.android.settings/.development.qstile.DevelopmentTiles$WirelessDebugging";

class VzxPairDevsim : public AppAdb {
protected:
    void SetUp() override {
        AppAdb::SetUp();
        if (HasFatalFailure())
            return;
        // The headsets' "Wi-Fi" addresses are loopback ones: here they are this computer's network.
        FMSetInterfaceAddresses([] { return QList<FMInterfaceAddress>{{"127.0.0.1", "255.0.0.0", true, false}}; });
        setenv("DEVSIM_REAL_ADB", kBundleAdb.c_str(), 1);
        d._adb = DEVSIM_PAIR_ADB;
        key = FMMacAdbKey(QDir::homePath());  // the adb server made the key pair at its start
        ASSERT_FALSE(key.isEmpty()) << "no ~/.android/adbkey.pub";
        serial = plug("vuzix-m400");
        ASSERT_FALSE(serial.isEmpty());
    }
    void TearDown() override {
        d._adb = QString::fromStdString(kBundleAdb);
        unsetenv("DEVSIM_REAL_ADB");
        FMSetInterfaceAddresses({});
        AppAdb::TearDown();
    }
    devsim::Device &dev() { return *devices.front(); }
    std::string tree(const char *path) { return dev().tree() + path; }
    QString log() {
        FMLogFlush();
        return QString::fromStdString(FMReadFile(FMPaths::logFile()));
    }
    // The device's tool calls since event `from`, each as its words.
    std::vector<std::string> tools(size_t from, const std::string &name) {
        std::vector<std::string> out;
        const auto all = dev().events();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i]["event"] != "tool" || all[i]["name"] != name)
                continue;
            std::string line;
            for (const auto &a : all[i]["args"]) line += (line.empty() ? "" : " ") + a.get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    std::string last(size_t from, const char *event, const char *field) {
        std::string v;
        const auto all = dev().events();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i]["event"] == event)
                v = all[i][field];
        return v;
    }

    QString key, serial;
};

}  // namespace

TEST_F(VzxPairDevsim, AttemptsAgainstScriptedSettings) {
    struct Case {
        const char *what;
        std::vector<std::string> commands;  // devsim command lines before the attempt
        bool trustedBefore, wirelessOff;
        const char *result;
        std::vector<QString> logged;
        int crashTaps;  // taps on the crash dialog's "Close app"
    } cases[] = {
        {"already trusted", {}, true, false, "trusted", {}, 0},
        {"wireless debugging off", {}, false, true, "skipped wireless debugging off",
         {"vuzix pairing: Wireless debugging is off on the headset – skipped (Brisko Helper turns it on)\n"}, 0},
        {"paired", {}, false, false, "paired", {"vuzix pairing: paired ("}, 0},
        {"screen off, code refused", {"screen off", "ui pairing @WLAN@:37819 000000"}, false, false,
         "failed adb pair refused", {"vuzix pairing: failed adb pair refused at step pair ("}, 0},
        {"paired but the key is not kept", {"ui pairing @WLAN@:37819 482913 nokey"}, false, false,
         "failed paired but key not in adb_keys", {"at step pair ("}, 0},
        {"crash dialog in front", {"ui start wireless-crash " + kOpenComponent}, false, false, "paired",
         {"vuzix pairing: com.vuzix.hud.actionmenu crashed (\"keeps stopping\") – closed its dialog\n"}, 1},
        {"a second crash dialog", {"ui start wireless-crash-again " + kOpenComponent}, false, false,
         "failed pairing row not found",
         {"vuzix pairing: pairing row not found yet – 3 more looks after a wake\n",
          "vuzix pairing: failed pairing row not found at step find row ("}, 1},
        {"crash dialog gone by itself", {"ui start wireless-crash-gone " + kOpenComponent}, false, false, "paired",
         {"vuzix pairing: com.vuzix.hud.actionmenu crash dialog closed by itself – not tapped\n"}, 0},
        {"locked, screen off", {"ui lock on", "screen off"}, false, false, "failed Settings didn't open (locked?)",
         {"vuzix pairing: Settings not in front after 3 s – opening it once more\n",
          "vuzix pairing: failed Settings didn't open (locked?) at step open ("}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dev().command("ui load vuzix-settings"), "ok");
        ASSERT_EQ(dev().command("screen on"), "ok");
        std::ofstream(tree("/data/misc/adb/adb_keys"), std::ios::trunc)
            << (c.trustedBefore ? key.toStdString() + " user@mac\n" : "");
        std::ofstream(tree("/data/devsim/settings/global/adb_wifi_enabled"), std::ios::trunc) << (c.wirelessOff ? "0" : "1");
        for (const auto &cmd : c.commands)
            ASSERT_EQ(dev().command(cmd), "ok") << cmd;
        const bool wasOff = std::find(c.commands.begin(), c.commands.end(), "screen off") != c.commands.end();
        const size_t from = dev().events().size();
        const qsizetype logFrom = log().size();

        EXPECT_EQ(d.vzxAutoPair(serial).toStdString(), c.result);

        const QString logged = log().mid(logFrom);
        for (const QString &line : c.logged)
            EXPECT_TRUE(logged.contains(line)) << line.toStdString() << "\n" << logged.toStdString();
        EXPECT_FALSE(logged.contains("482913"));  // the code is in no log line
        const auto taps = tools(from, "input");
        EXPECT_EQ(std::count(taps.begin(), taps.end(), "tap 320 224"), c.crashTaps);
        if (std::string(c.result) == "trusted") {
            EXPECT_TRUE(logged.isEmpty()) << logged.toStdString();
            EXPECT_TRUE(taps.empty());
        }
        if (std::string(c.result) == "paired") {
            EXPECT_NE(std::find(taps.begin(), taps.end(), "tap 320 190"), taps.end());  // the pairing row
            std::ifstream keys(tree("/data/misc/adb/adb_keys"));
            std::string text((std::istreambuf_iterator<char>(keys)), {});
            EXPECT_NE(text.find(key.toStdString()), std::string::npos);
        }
        // Settings is left, and a screen that was off sleeps again, whatever the outcome.
        EXPECT_EQ(FMReadFile(tree("/data/devsim/ui/current")), "home");
        if (wasOff) {
            EXPECT_EQ(last(from, "power", "wakefulness"), "Asleep");
            EXPECT_NE(std::find(taps.begin(), taps.end(), "keyevent KEYCODE_WAKEUP"), taps.end());
        } else {
            EXPECT_EQ(std::count(taps.begin(), taps.end(), "keyevent KEYCODE_SLEEP"), 0);
        }
    }
}

// Debian's adb 29 knows no "pair": the walk reaches the code and the attempt fails there.
TEST_F(VzxPairDevsim, DebiansAdbCannotPair) {
    d._adb = QString::fromStdString(kBundleAdb);
    std::ofstream(tree("/data/devsim/settings/global/adb_wifi_enabled"), std::ios::trunc) << "1";
    EXPECT_EQ(d.vzxAutoPair(serial).toStdString(), "failed adb pair refused");
    EXPECT_EQ(FMReadFile(tree("/data/devsim/ui/current")), "home");
}
