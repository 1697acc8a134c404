// The iOS app offer with its QR code (decoded back with zbarimg) and the iPad pairing steps.
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "FMLocalize.h"
#include "FMLog.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"
#include "platform/FMQRCode.h"

#include <QLabel>
#include <QPixmap>

#include <filesystem>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Decodes the code with an outside reader, so the encoder is not checked against itself. The
// picture goes to qr.png in the given folder, overwritten at each call, and the reader's standard
// output is the result. Its exit status is not looked at: a picture it can't read shows up as text
// that differs from the payload.
std::string zbar(const QImage &image, const std::string &dir) {
    const std::string file = dir + "/qr.png";
    EXPECT_TRUE(image.save(QString::fromStdString(file)));
    FMSpawnSpec spec;
    // --raw leaves out the symbology prefix and -Sbinary the character set conversion, so the
    // UTF-8 bytes of "Grüße" come back unchanged.
    spec.argv = {"/usr/bin/zbarimg", "--raw", "-q", "-Sbinary", file};
    spec.out = FMStdio::Pipe;
    const FMRunResult r = FMRun(spec, {.timeout = 20s, .killAfter = 2s, .onTimeout = {}});
    std::string out = r.out;
    // The reader ends its output with a newline that is not part of the payload. Every trailing
    // newline goes, so a payload that itself ends in one can't be compared this way.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Stands in for adb and the guide: both adb entry points append their arguments to one list and
// return canned text, so a test can check the order of calls without a headset.
class PairDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    // Guards the adb list. The tests index into the list directly, but not before adbCount() has
    // reached the number of calls they expect.
    std::mutex mutex;
    QList<QStringList> adb;
    // The answer to each runADB call, whatever its arguments. ENABLED leads to the "were hidden"
    // log line, SHOWN leads to none.
    QString devOptions = "ENABLED";
    // An empty object has no steps and so gives the plain alert; the RealWear case below fills it.
    nlohmann::json guide = nlohmann::json::object();
    QString runADB(const QStringList &args) override {
        std::lock_guard g(mutex);
        adb << args;
        return devOptions + "\n";
    }
    QByteArray runADBData(const QStringList &args, double) override {
        std::lock_guard g(mutex);
        adb << args;
        return "Starting: Intent { act=android.settings.APPLICATION_DEVELOPMENT_SETTINGS }\n";
    }
    nlohmann::json guideSpec(const QString &, const QString &) override { return guide; }
    int adbCount() {
        std::lock_guard g(mutex);
        return int(adb.size());
    }
};

}  // namespace

class IPadPair : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d = std::make_unique<PairDelegate>();
        d->setUpSupportFolder();
    }
    // The delegate goes first, while the test environment it was set up in still exists.
    void TearDown() override {
        d.reset();
        FMTestEnv::TearDown();
    }
    // Flushing first brings lines still waiting to be written into the file that is read.
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    std::unique_ptr<PairDelegate> d;
};

TEST_F(IPadPair, QRCodesDecodeToTheirPayloads) {
    // A plain link, one with query and fragment characters, and one with umlauts, which take two
    // bytes each in UTF-8.
    for (const char *payload : {"https://apps.apple.com/app/brisko-mirror/id1234567890",
                                "https://example.com/ios?from=mac&lang=de#x", "Grüße über WLAN"}) {
        const QImage qr = FMQRCodeImage(QByteArray(payload), 'M', 8);
        ASSERT_FALSE(qr.isNull());
        // With 8 as the scale, a width that is no multiple of 8 would mean modules of uneven size.
        EXPECT_EQ(qr.width() % 8, 0);
        EXPECT_EQ(zbar(qr, root), payload);
    }
}

TEST_F(IPadPair, TheOfferShowsTheLinkAsACodeAndRemembersTheAnswer) {
    // The & and <2> tell the two outputs apart: the code must carry them raw, the label must show
    // them as entities.
    d->write("https://example.com/brisko-ios?c=1&d=<2>", "ios_app_url");
    std::string decoded, shownLink;
    // The labels belong to the alert, so they are read and decoded here, before the click closes
    // it.
    FMAlertAnswerer answer([&](FMAlert &alert) {
        if (auto *qr = alert.findChild<QLabel *>("qr"))
            decoded = zbar(qr->pixmap().toImage(), root);
        if (auto *link = alert.findChild<QLabel *>("link"))
            shownLink = link->text().toStdString();
        alert.buttons().at(0)->click();  // "I have the app"
    });
    EXPECT_TRUE(d->offerIOSApp());
    EXPECT_EQ(decoded, "https://example.com/brisko-ios?c=1&d=<2>");
    EXPECT_NE(shownLink.find("&lt;2&gt;"), std::string::npos) << "escaped, never markup: " << shownLink;
    EXPECT_TRUE(d->exists("iosapp_have"));
    // Asked no more once the user has it.
    EXPECT_TRUE(d->offerIOSApp());
    // Two calls but one alert: the second call takes its answer from iosapp_have.
    EXPECT_EQ(answer.count, 1);
}

TEST_F(IPadPair, WithoutAnHttpsLinkTheAppIsComingSoon) {
    d->write("http://example.com/plain", "ios_app_url");
    ASSERT_FALSE(d->iosAppURL()) << "neither the file nor the bundle has an https link";
    QString title;
    FMAlertAnswerer answer([&](FMAlert &alert) {
        for (QLabel *l : alert.findChildren<QLabel *>())
            if (l->text() == L("pair.soonTitle"))
                title = l->text();
        alert.buttons().at(0)->click();  // OK
    });
    EXPECT_FALSE(d->offerIOSApp());
    EXPECT_FALSE(title.isEmpty());
    EXPECT_FALSE(d->exists("iosapp_have"));
}

TEST_F(IPadPair, PairingShowsTheDeveloperOptionsAndTheSteps) {
    // With the app already confirmed no offer comes up first, so the one alert counted at the end
    // is the pairing alert.
    d->write("1", "iosapp_have");
    d->_vuzix.insert("VZ1");
    HeadsetInfo vuzix{{"serial", "VZ1"}, {"target", "VZ1"}, {"name", "Blade"}, {"kind", "vuzix"}};
    QStringList texts;
    FMAlertAnswerer answer([&](FMAlert &alert) {
        for (QLabel *l : alert.findChildren<QLabel *>())
            texts << l->text();
        alert.buttons().at(0)->click();
    });
    d->pairWithIPad(vuzix);
    // Each pairing makes two adb calls, the second of which opens the settings; hence 2 here and 4
    // after the second headset.
    ASSERT_TRUE(FMPumpUntil([&] { return d->adbCount() == 2; }));
    EXPECT_TRUE(texts.contains(L("ipad.pairTitle", {QString("Blade")}))) << "a Vuzix headset gets the step alert";
    EXPECT_TRUE(texts.contains(L("ipad.step2Info")));
    EXPECT_EQ(d->adb[1], (QStringList{"-s", "VZ1", "shell", "am", "start", "-f", "0x10008000", "-a",
                                      "android.settings.APPLICATION_DEVELOPMENT_SETTINGS"}));
    ASSERT_TRUE(FMPumpUntil([&] { return log().find("[VZ1] Developer options were hidden – shown for pairing") != std::string::npos; }));

    // Already visible: nothing logged, the settings still open; a RealWear headset with the
    // guide's steps gets the guide.
    d->devOptions = "SHOWN";
    // A single empty step is enough to count as a guide with steps.
    d->guide = {{"steps", nlohmann::json::array({nlohmann::json::object()})}};
    std::filesystem::create_directories(d->path("dev/RW1").toStdString());
    // This headset's info has no "kind" entry, unlike the Vuzix one; the kind comes from the
    // stored key.
    d->write("realwear", FMDelegate::devKey("RW1", "kind"));
    d->pairWithIPad({{"serial", "RW1"}, {"target", "RW1"}, {"name", "Nav"}});
    ASSERT_TRUE(FMPumpUntil([&] { return d->adbCount() == 4; }));
    EXPECT_TRUE(d->calls.contains("showGuideKind ipad-pair RW1"));
    // Still the one alert of the Vuzix headset: the guide took its place here.
    EXPECT_EQ(answer.count, 1);
    FMPumpUntil([] { return false; }, 100);
    EXPECT_EQ(log().find("[RW1] Developer options"), std::string::npos);
}
