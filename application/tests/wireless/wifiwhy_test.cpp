// Why-no-Wi-Fi: reason tokens to short texts, refined by the network names, and the alert with
// its next steps.
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "FMLocalize.h"
#include "platform/FMWifiNetwork.h"

#include <QLabel>

#include <filesystem>

namespace {
class FixedWifi : public FMWifiNetwork {
public:
    std::optional<QString> name;
    std::optional<QString> currentSSID() override { return name; }
};
// Notes which guide or menu would open instead of opening it, so a test can check where a button
// leads without a window that waits for input.
class WhyDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    int statusReads = 0;
    QStringList popped;
    void openSettingsGuide(const QString &kind) override { calls << "guide " + kind; }
    bool popUpMenu(FMMenu *menu) override {
        popped << menu->identifier;
        return false;
    }
};
}  // namespace

class WifiWhy : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d = std::make_unique<WhyDelegate>();
        d->setUpSupportFolder();
        auto w = std::make_unique<FixedWifi>();
        wifi = w.get();
        d->_wifiNet = std::move(w);
        std::filesystem::create_directories(d->path("dev/S1").toStdString());
        // Target equal to serial makes S1 a cable session, the only kind that gets a reason.
        d->write("S1", FMDelegate::devKey("S1", "target"));
    }
    // Plants the headset's answer where the delegate keeps it, along with its time, so no real
    // headset has to be asked. The time is a raw tick count of the delegate's clock, without a
    // unit.
    void headsetOn(const QString &network) {
        FMHeadsetWifi w;
        w.cur = network;
        d->ctlOf("S1").insert("wifi", QVariant::fromValue(w));
        d->ctlOf("S1").insert("wifiAt", qlonglong(FMClockNow().now().time_since_epoch().count()));
    }
    // The alert's texts and button titles, answered with its first button.
    QStringList alertFor(const HeadsetInfo &info, const QString &why) {
        QStringList seen;
        // Runs while showWifiWhyAlert is still waiting for its alert, so the list is complete when
        // that call returns. The click on the first button is what lets it return.
        FMAlertAnswerer answer([&](FMAlert &alert) {
            for (QLabel *l : alert.findChildren<QLabel *>())
                seen << l->text();
            // The prefix keeps titles apart from label texts, so that buttons can be counted with
            // a filter.
            for (QPushButton *b : alert.buttons())
                seen << "button:" + b->text();
            alert.buttons().at(0)->click();
        });
        d->showWifiWhyAlert(info, why);
        return seen;
    }
    std::unique_ptr<WhyDelegate> d;
    FixedWifi *wifi = nullptr;
    const HeadsetInfo rw{{"serial", "S1"}, {"target", "S1"}, {"kind", "realwear"}, {"name", "Nav"}};
};

TEST_F(WifiWhy, ShortTexts) {
    const std::pair<const char *, const char *> cases[] = {
        {"checking", "menu.wifiChecking"}, {"isolated", "menu.wifiIsolated"}, {"unreachable", "menu.wifiUnreachable"},
        {"othernet", "menu.wifiOtherNet"}, {"noip", "menu.noWifi"},          {"portal", "menu.wifiPortal"},
        {"vpn", "menu.wifiVpn"},           {"bogus", "menu.wifiUnreachable"},
    };
    // An unknown token such as "bogus" falls back to the text for unreachable, while an empty one
    // gives no text at all.
    for (const auto &[token, key] : cases)
        EXPECT_EQ(d->wifiWhyShort(token, "S1").value_or("none"), L(key)) << token;
    EXPECT_FALSE(d->wifiWhyShort("", "S1"));
    // Networks of different names turn isolation into "another network".
    wifi->name = "Office";
    headsetOn("Cafe");
    EXPECT_EQ(d->wifiWhyShort("unreachable", "S1").value_or("none"), L("menu.wifiOtherNet"));
    headsetOn("Office");
    EXPECT_EQ(d->wifiWhyShort("unreachable", "S1").value_or("none"), L("menu.wifiUnreachable"));
}

TEST_F(WifiWhy, OnlyCableSessionsWithoutAReadyFallbackHaveAReason) {
    d->write("isolated", FMDelegate::devKey("S1", "wifiwhy"));
    EXPECT_EQ(d->wifiWhyFor("S1").value_or("none"), "isolated");
    // The file is empty on purpose: that it exists is enough to mark the fallback as ready and
    // silence the reason.
    d->write("", FMDelegate::devKey("S1", "wifiready"));
    EXPECT_FALSE(d->wifiWhyFor("S1"));
    d->remove(FMDelegate::devKey("S1", "wifiready"));
    // A check still running is no reason yet, although wifiWhyShort has a text for this token.
    d->write("checking", FMDelegate::devKey("S1", "wifiwhy"));
    EXPECT_FALSE(d->wifiWhyFor("S1"));
    d->write("127.0.0.5:5555", FMDelegate::devKey("S1", "target"));
    // Put back because "checking" would give no reason anyway; only with a real one does the
    // result show that the Wi-Fi target is the cause.
    d->write("isolated", FMDelegate::devKey("S1", "wifiwhy"));
    EXPECT_FALSE(d->wifiWhyFor("S1")) << "a Wi-Fi session";
}

TEST_F(WifiWhy, Alerts) {
    wifi->name = "Office";
    headsetOn("Cafe");
    // The token says isolated, but Cafe and Office differ, so the title and text are those for two
    // networks and the local network button is left out.
    QStringList a = alertFor(rw, "isolated");
    EXPECT_TRUE(a.contains(L("wifiWhy.title.othernet", {QString("Nav")})));
    EXPECT_TRUE(a.contains(L("wifiWhy.info.twoNets", {QString("Cafe"), QString("Office")}) + "\n\n" + L("wifiWhy.usbShort")));
    EXPECT_TRUE(a.contains("button:" + L("wifiWhy.chooseWifi")));
    EXPECT_FALSE(a.contains("button:" + L("wifiWhy.localNetwork")));

    headsetOn("Office");
    a = alertFor(rw, "isolated");
    EXPECT_TRUE(a.contains(L("wifiWhy.title.isolated", {QString("Nav")})));
    EXPECT_TRUE(a.contains(L("wifiWhy.info.sameNet", {QString("Office")}) + "\n\n" + L("wifiWhy.usbShort")));
    EXPECT_TRUE(a.contains("button:" + L("wifiWhy.localNetwork")));

    a = alertFor(rw, "portal");
    EXPECT_TRUE(a.contains(L("wifiWhy.title.portal", {QString("Nav")})));
    EXPECT_TRUE(a.contains(FMFormat("%@ %@", {L("wifiWhy.info.portal", {QString("Nav")}), L("wifiWhy.usb")})));
    EXPECT_EQ(a.filter("button:").size(), 1) << "only OK";

    // A phone: no chooser. Names with markup stay text.
    HeadsetInfo phone{{"serial", "P1"}, {"target", "P1"}, {"kind", "android"}, {"name", "<b>Pixel</b>"}};
    // No Wi-Fi answer was planted for P1, so there are no two names to compare and the title stays
    // with isolation.
    a = alertFor(phone, "isolated");
    EXPECT_FALSE(a.contains("button:" + L("wifiWhy.chooseWifi")));
    EXPECT_TRUE(a.contains(L("wifiWhy.title.isolated", {QString("<b>Pixel</b>")})));
}

TEST_F(WifiWhy, TheButtonsLeadOn) {
    wifi->name = "Office";
    // Equal names are needed here: they bring up the local network button, so that there are
    // buttons at both positions 1 and 2.
    headsetOn("Office");
    for (int press : {1, 2}) {
        FMAlertAnswerer answer([&](FMAlert &alert) { alert.buttons().at(press)->click(); });
        d->showWifiWhyAlert(rw, "isolated");
    }
    // The menu may open only after the alert has closed and events have run, so its arrival is
    // waited for.
    FMPumpUntil([&] { return !d->popped.isEmpty(); });
    EXPECT_EQ(d->popped, QStringList{"ctl.wifi|S1"});
    EXPECT_TRUE(d->calls.contains("guide local-network"));
}
