// Headsets that another computer mirrors: offered as "mirror here too", and taken over.
#include "usb_support.h"

#include <sys/stat.h>
#include <utime.h>

class OtherComputer : public FMUSBTest {
protected:
    // An `othercomp` sighting `age` seconds old on the delegate's calendar clock.
    void sighted(const QString &serial, int age, const QString &address = "10.0.0.7:5555") {
        std::filesystem::create_directories(d.path("dev/" + serial).toStdString());
        d.write(address, "dev/" + serial + "/othercomp");
        const time_t t = FMWall::to_time_t(clock.wallNow()) - age;
        const utimbuf times{t, t};
        ASSERT_EQ(utime(d.path("dev/" + serial + "/othercomp").toLocal8Bit().constData(), &times), 0);
    }
};

TEST_F(OtherComputer, FreshSightingsOfHeadsetsNotMirroredHere) {
    sighted("FRESH", 299);
    sighted("STALE", 301);
    sighted("ONUSB", 10);
    sighted("RUNNING", 10);
    sighted("LOST", 10);
    sighted("OFFERED", 10);
    std::filesystem::create_directories(d.path("dev/PLAIN").toStdString());
    d._lastUSB = {{"ONUSB", "device"}};
    d._sessions = {{"RUNNING", 11}, {"LOST", 12}};
    d.write("", "dev/LOST/lost");
    d._wifiAvail = {{"OFFERED", "10.0.0.8:5555"}};
    d._short = {{"FRESH", "N500 10"}, {"LOST", "N500 9"}};

    EXPECT_TRUE(d.onOtherComputer("FRESH"));
    EXPECT_FALSE(d.onOtherComputer("STALE"));
    EXPECT_FALSE(d.onOtherComputer("ONUSB"));
    EXPECT_FALSE(d.onOtherComputer("PLAIN"));
    // By name, numbers by value.
    EXPECT_EQ(d.otherComputerRows(), QStringList({"LOST", "FRESH"}));
}

TEST_F(OtherComputer, MirrorHereTooWithoutASessionStartsOverWifi) {
    sighted("RW1", 5, " 10.0.0.7:5555\n");
    d.answersAt.insert("10.0.0.7:5555", "RW1");
    FMMenuItem item;
    item.representedObject = QString("RW1");
    d.mirrorHereToo(&item);
    // The Wi-Fi start first checks which device answers there.
    ASSERT_TRUE(FMPumpUntil([&] { return !d.started.isEmpty(); }));
    EXPECT_EQ(d.started, QStringList{"RW1 wifi 10.0.0.7:5555"});
    EXPECT_EQ(logLines("mirror here too"), QStringList{"RW1…: mirror here too (headset on another computer)"});

    // Nothing to connect to: nothing happens.
    d.write("", "dev/RW1/othercomp");
    d._sessions.clear();
    d.mirrorHereToo(&item);
    EXPECT_EQ(d.started.size(), 1);
}

// The session here waits for its device: it is ended, and the Wi-Fi session starts once it has.
TEST_F(OtherComputer, TakeoverEndsTheWaitingSessionAndStartsHere) {
    const std::string args = root + "/script-args";
    const std::string script = root + "/fieldmirror.sh";
    FMWriteFile(script, "echo \"$@\" >> '" + args + "'\n"
                        "trap 'exit 143' TERM\n"
                        "while :; do sleep 0.05; done\n");
    d._script = QString::fromStdString(script);
    d.spawn = true;
    d._short = {{"RW1", "N500"}};
    d.startSession("RW1", QString());
    ASSERT_TRUE(d._sessions.contains("RW1"));
    ASSERT_TRUE(FMPumpUntil([&] { return FMReadFile(args) == "RW1 0\n"; }));
    sighted("RW1", 5);
    d.write("", "dev/RW1/lost");
    ASSERT_EQ(d.otherComputerRows(), QStringList{"RW1"});
    d.answersAt.insert("10.0.0.7:5555", "RW1");

    FMMenuItem item;
    item.representedObject = QString("RW1");
    d.mirrorHereToo(&item);
    ASSERT_TRUE(FMPumpUntil([&] { return d.started.size() == 2 && d._sessions.contains("RW1"); }));
    EXPECT_EQ(d.started.last(), "RW1 wifi 10.0.0.7:5555");
    ASSERT_TRUE(FMPumpUntil([&] { return FMReadFile(args) == "RW1 0\nRW1 0 wifi 10.0.0.7:5555 N500\n"; }))
        << FMReadFile(args);
    // The user asked for it: no `auto` marker; the ended session was not a closed window.
    EXPECT_FALSE(d.exists("dev/RW1/auto"));
    EXPECT_FALSE(d._dismissed.contains("RW1"));
    EXPECT_TRUE(d._takeover.isEmpty());
    EXPECT_TRUE(d._takeoverClick.isEmpty());

    ::kill(d._sessions.value("RW1"), SIGTERM);
    ASSERT_TRUE(FMPumpUntil([&] { return d._sessions.isEmpty() && d._procSources.empty(); }));
}
