// Which plugged-in devices get a session, and closed windows that stay closed on the cable.
#include "usb_support.h"

using Round = QHash<QString, QString>;

class Autostart : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        d._isFM = {"RW1", "RW2", "PHONE"};
        d._short = {{"RW1", "N500"}, {"RW2", "N500"}};
        d._generic = {"PHONE"};
    }
    void round(double after, const Round &usb) {
        clock.advance(std::chrono::duration_cast<FMDuration>(std::chrono::duration<double>(after)));
        d.handleUSB(usb);
        QCoreApplication::processEvents();
    }
    // The session ends with the user closing the window (the exit handling's part that this code
    // relies on).
    void closeWindow(const QString &serial) {
        d._sessions.remove(serial);
        d._slots.remove(serial);
        d._dismissed.insert(serial);
        d._closedAt.insert(serial, clock.now());
    }
};

TEST_F(Autostart, ClosedStaysClosedUntilReplugged) {
    round(0, {{"RW1", "device"}});
    EXPECT_EQ(d.started, QStringList{"RW1"});
    EXPECT_TRUE(d._sawHeadset);

    closeWindow("RW1");
    for (int i = 0; i < 20; ++i)
        round(2, {{"RW1", "device"}});
    EXPECT_EQ(d.started.size(), 1);
    EXPECT_EQ(d.closedOnCable(), QStringList{"RW1"});

    // Unplugged at once after the close: not marked in the rounds within 6 s of it.
    closeWindow("RW1");
    round(2, {});
    round(2, {});
    round(1.9, {});
    EXPECT_FALSE(d._unplugged.contains("RW1"));
    round(0.2, {});
    EXPECT_TRUE(d._unplugged.contains("RW1"));
    EXPECT_TRUE(d.closedOnCable().isEmpty());
    // Its identity is forgotten while it is away; the probe fills it in again.
    EXPECT_FALSE(d._isFM.contains("RW1"));
    d._isFM.insert("RW1");
    round(2, {{"RW1", "device"}});
    EXPECT_EQ(d.started.size(), 2);
    EXPECT_FALSE(d._dismissed.contains("RW1"));
    EXPECT_FALSE(d._closedAt.contains("RW1"));
}

TEST_F(Autostart, UnauthorizedIsToldOncePerStretch) {
    round(0, {{"RW1", "unauthorized"}});
    EXPECT_TRUE(d._messages.isEmpty());  // the first round says nothing
    round(2, {{"RW1", "unauthorized"}});
    round(2, {{"RW1", "unauthorized"}});
    round(2, {{"RW1", "unauthorized"}});
    ASSERT_EQ(d._messages.size(), 1);
    EXPECT_EQ(d._messages[0].action, "show:usb-allow:RW1");
    EXPECT_TRUE(d.started.isEmpty());

    // Authorized, then unauthorized again: a new stretch is told again.
    round(2, {{"RW1", "offline"}});
    EXPECT_TRUE(d._unauthNotified.isEmpty());
    round(2, {{"RW1", "unauthorized"}});
    round(2, {{"RW1", "unauthorized"}});
    EXPECT_EQ(d._messages.size(), 2);
}

TEST_F(Autostart, PhonesStartOnlyWithAutostart) {
    for (int i = 0; i < 3; ++i)
        round(2, {{"PHONE", "device"}});
    EXPECT_TRUE(d.started.isEmpty());
    EXPECT_FALSE(d._sawHeadset);
    EXPECT_EQ(d.androidOffers(), QStringList{"PHONE"});

    std::filesystem::create_directories(d.path("dev/PHONE").toStdString());
    FMMenuItem item;
    item.representedObject = QString("PHONE");
    d.toggleAutostart(&item);
    EXPECT_EQ(d.read("dev/PHONE/autostart"), "1");
    EXPECT_TRUE(d.started.isEmpty());  // applied by the next round
    round(2, {{"PHONE", "device"}});
    EXPECT_EQ(d.started, QStringList{"PHONE"});
    EXPECT_TRUE(d.androidOffers().isEmpty());
    d.toggleAutostart(&item);
    EXPECT_FALSE(d.exists("dev/PHONE/autostart"));

    // A closed phone is not among the closed headsets.
    closeWindow("PHONE");
    round(2, {{"PHONE", "device"}});
    EXPECT_TRUE(d.closedOnCable().isEmpty());
}

TEST_F(Autostart, ControlsTipOncePerSupportFolderAndNotDuringSetup) {
    d.setupShown = true;
    round(0, {{"RW1", "device"}});
    EXPECT_EQ(d.read("controls_told"), "1");
    EXPECT_TRUE(d._messages.isEmpty());
    d.remove("controls_told");
    d.setupShown = false;
    d._isFM.insert("RW2");  // probed when it came
    round(2, {{"RW1", "device"}, {"RW2", "device"}});
    ASSERT_EQ(d._messages.size(), 1);
    EXPECT_EQ(d._messages[0].action, "tour");
    EXPECT_EQ(d.started, QStringList({"RW1", "RW2"}));
    EXPECT_EQ(d._slots.value("RW2"), 1);
}

TEST_F(Autostart, MirrorAgainReopensAClosedWindow) {
    round(0, {{"RW1", "device"}});
    closeWindow("RW1");
    round(2, {{"RW1", "device"}});

    FMMenuItem empty;
    d.mirrorAgain(&empty);
    // A button of the headsets window carries the serial as a property.
    QObject button;
    button.setProperty("serial", QString("RW1"));
    d.mirrorAgain(&button);
    EXPECT_EQ(d.started, QStringList({"RW1", "RW1"}));
    EXPECT_FALSE(d._dismissed.contains("RW1"));
    EXPECT_EQ(d.refreshes, 1);
    d.mirrorAgain(&button);  // it has a session now
    EXPECT_EQ(d.started.size(), 2);
}

// The close with the cable in, then the cable pulled: the watch samples the bus every 250 ms.
class UnplugWatch : public Autostart {
protected:
    void tick() {
        clock.advance(std::chrono::milliseconds(250));
        FMPumpUntil([] { return true; });
        QCoreApplication::processEvents();
    }
};

TEST_F(UnplugWatch, PulledSoonAfterTheCloseReopensAtTheNextPlugIn) {
    plug(1, "RealWear", "Navigator", "RW1", {kAdbIf});
    closeWindow("RW1");
    d.watchUnplugAfterClose("RW1");
    EXPECT_EQ(d._usbWatches.size(), 1);
    for (int i = 0; i < 8; ++i)  // 2 s
        tick();
    unplug(1);
    for (int i = 0; i < 4; ++i)
        tick();
    EXPECT_FALSE(d._unplugged.contains("RW1"));
    tick();  // the fifth miss, 1.25 s after the pull
    EXPECT_TRUE(d._unplugged.contains("RW1"));
    EXPECT_TRUE(d._usbWatches.isEmpty());
    EXPECT_EQ(logLines("unplugged right after"),
              QStringList{"[RW1] unplugged right after the close (USB bus) – the next plug-in reopens it"});
}

TEST_F(UnplugWatch, PulledAfterTheWatchDoesNotCount) {
    plug(1, "RealWear", "Navigator", "RW1", {kAdbIf});
    closeWindow("RW1");
    d.watchUnplugAfterClose("RW1");
    for (int i = 0; i < 32; ++i)  // 8 s
        tick();
    EXPECT_TRUE(d._usbWatches.isEmpty());
    unplug(1);
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_FALSE(d._unplugged.contains("RW1"));
}
