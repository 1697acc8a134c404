// Installing an app package on the mirrored devices.
#include "usb_support.h"

#include "FMEntry.h"
#include "FMLocalize.h"

#include <QCheckBox>

#include <sys/stat.h>

namespace fs = std::filesystem;

TEST_F(FMUSBTest, InstallReasons) {
    // A different failure code can share a text: this parse failure gets the one for an invalid
    // APK.
    EXPECT_EQ(FMDelegate::installReason("INSTALL_PARSE_FAILED_NOT_APK: Failed to parse"),
              L("script.why.INSTALL_FAILED_INVALID_APK"));
    // Blanks before the code and between it and the colon don't stop the lookup.
    EXPECT_EQ(FMDelegate::installReason(" \tINSTALL_FAILED_OLDER_SDK :x"), L("script.why.INSTALL_FAILED_OLDER_SDK"));
    // No text for the code: the whole failure as adb gave it.
    EXPECT_EQ(FMDelegate::installReason("INSTALL_FAILED_NO_SUCH_THING: Reason"), "INSTALL_FAILED_NO_SUCH_THING: Reason");
}

// Runs installs against a fake adb, a shell script that logs each install call to the calls file
// and prints the answer prepared for that serial.
class Install : public FMUSBTest {
protected:
    void SetUp() override {
        FMUSBTest::SetUp();
        // A global that outlives the test, so TearDown has to put the default back.
        FMAdbPort = adbPort.port;
        calls = root + "/calls";
        const std::string script = root + "/adb";
        // The serial is expected as the second argument, install as the third, then the flag and
        // the path. Any other command exits with 0 and is not logged. A serial without an answer
        // file prints nothing.
        FMWriteFile(script, "#!/bin/sh\n"
                            "[ \"$3\" = install ] || exit 0\n"
                            "printf '%s|%s|%s\\n' \"$2\" \"$4\" \"$5\" >> '" + calls + "'\n"
                            "cat '" + root + "'/answer-\"$2\" 2>/dev/null\n");
        chmod(script.c_str(), 0755);
        d._adb = QString::fromStdString(script);
        // The spaces, the semicolon and $(id) would split or change the name if a shell ever
        // parsed it.
        apk = QString::fromStdString(root) + "/My App; rm -rf x $(id).apk";
        FMWriteFile(apk.toStdString(), "PK");
    }
    void TearDown() override {
        FMAdbPort = FMAdbDefaultPort;
        FMUSBTest::TearDown();
    }
    // Makes a device count as mirrored and sets what its install prints; phone also puts it in
    // _generic, which changes how the dialog treats it.
    void device(const QString &serial, const std::string &answer, bool phone = false) {
        fs::create_directories(d.path("dev/" + serial).toStdString());
        d.write(serial, "dev/" + serial + "/target");
        d.write("[RW] Name " + serial + " · USB", "dev/" + serial + "/status");
        // The size is read before the insert, so the devices get distinct values: 4000, 4001,
        // 4002.
        d._sessions.insert(serial, 4000 + int(d._sessions.size()));
        d._short.insert(serial, "Name " + serial);
        if (phone)
            d._generic.insert(serial);
        FMWriteFile(root + "/answer-" + serial.toStdString(), answer);
    }
    // Sorted because parallel installs append their lines in no fixed order.
    QStringList installed() const {
        QStringList out = QString::fromStdString(FMReadFile(calls)).split('\n', Qt::SkipEmptyParts);
        out.sort();
        return out;
    }
    FMDeadAdbPort adbPort;
    std::string calls;
    QString apk;
};

TEST_F(Install, OnEveryDeviceInParallelWithOneSummary) {
    device("RW1", "Performing Streamed Install\nSuccess\n");
    device("RW2", "Success\n");
    device("RW3", "Performing Streamed Install\nadb: failed to install: Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed parse]\n");
    QString info;
    FMAlertAnswerer answer([&](FMAlert &a) {
        info = a.informativeText();
        // With headsets only there is nothing to tick, so the dialog has no accessory view.
        EXPECT_EQ(a.accessoryView(), nullptr);
        a.buttons().at(0)->click();
    });
    d.installAPK(apk);
    // One message announces the install and one sums it up. The newest is first, so the summary is
    // at 0 and the announcement at 1.
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }));
    EXPECT_EQ(info, L("install.confirmInfo", {"• Name RW1\n• Name RW2\n• Name RW3"}));
    const QString name = "My App; rm -rf x $(id).apk";
    EXPECT_EQ(d._messages[1].text, L("note.installing", {name}));
    EXPECT_EQ(d._messages[0].text,
              L("note.installedSome", {"2", "3", "Name RW3 (" + L("script.why.INSTALL_FAILED_INVALID_APK") + ")"}));
    // The path reaches adb as one argument, untouched by any shell.
    EXPECT_EQ(installed(), QStringList({"RW1|-r|" + apk, "RW2|-r|" + apk, "RW3|-r|" + apk}));
}

TEST_F(Install, SuccessOnlyAtALineStartAndNoAnswer) {
    // The word is there but not at the start of a line, so this counts as no answer, just like the
    // empty output of RW2.
    device("RW1", "Performing Success inside a line\n");
    device("RW2", "");
    FMAlertAnswerer answer([](FMAlert &a) { a.buttons().at(0)->click(); });
    d.installAPK(apk);
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }));
    // The failure lines come in the order the installs ended.
    const QString rw1 = "Name RW1 (" + L("note.installNoAnswer") + ")";
    const QString rw2 = "Name RW2 (" + L("note.installNoAnswer") + ")";
    const QString sep = L("list.separator");
    // Either order is right, since the two installs run side by side.
    EXPECT_TRUE(d._messages[0].text == L("note.installedSome", {"0", "2", rw1 + sep + rw2}) ||
                d._messages[0].text == L("note.installedSome", {"0", "2", rw2 + sep + rw1}))
        << d._messages[0].text.toStdString();
}

TEST_F(Install, MixedDevicesAreTickedAndOneDeviceFromItsMenu) {
    device("RW1", "Success\n");
    device("RW2", "Success\n");
    device("PHONE", "Success\n", true);
    bool disabledWhenNoneTicked = false;
    // Serves both dialogs of this test: the one without an accessory view is simply confirmed, the
    // one with tick boxes is checked in detail.
    FMAlertAnswerer answer([&](FMAlert &a) {
        if (!a.accessoryView())
            return a.buttons().at(0)->click();
        const QList<QCheckBox *> boxes = a.accessoryView()->findChildren<QCheckBox *>();
        ASSERT_EQ(boxes.size(), 3);
        // Headsets start ticked and the phone does not, so a phone gets the app only when the user
        // asks for it.
        EXPECT_TRUE(boxes[0]->isChecked());
        EXPECT_TRUE(boxes[1]->isChecked());
        EXPECT_FALSE(boxes[2]->isChecked());
        EXPECT_EQ(boxes[2]->text(), "Name PHONE");
        boxes[0]->setChecked(false);
        boxes[1]->setChecked(false);
        // The phone is still unticked here, so clearing the two headsets leaves no target and the
        // confirm button must go off.
        disabledWhenNoneTicked = !a.buttons().at(0)->isEnabled();
        boxes[2]->setChecked(true);
        EXPECT_TRUE(a.buttons().at(0)->isEnabled());
        a.buttons().at(0)->click();
    });
    d.installAPK(apk);
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 2; }));
    EXPECT_TRUE(disabledWhenNoneTicked);
    EXPECT_EQ(installed(), QStringList{"PHONE|-r|" + apk});
    // The total counts the ticked devices, not the mirrored ones: 1 of 1, although three have
    // sessions.
    EXPECT_EQ(d._messages[0].text, L("note.installedAll", {"My App; rm -rf x $(id).apk", "1", "1"}));

    // Limited to one device, there is nothing to tick.
    fs::remove(calls);
    // The script appends to the calls file, which is why it was removed first: the next check must
    // see only this install.
    d._installOnly = "RW2";
    d.installAPK(apk);
    // Two messages from the first install plus two from this one.
    ASSERT_TRUE(FMPumpUntil([&] { return d._messages.size() == 4; }));
    EXPECT_EQ(installed(), QStringList{"RW2|-r|" + apk});

    // Nothing mirrored: only the note.
    d._sessions.clear();
    d._installOnly.clear();
    d.installAPK(apk);
    // Read without pumping events, so the note has to be posted before installAPK returns.
    EXPECT_EQ(d._messages[0].text, L("note.noHeadset"));
    // Two dialogs for three calls: with no session the user is not asked at all.
    EXPECT_EQ(answer.count, 2);
}
