#include "FMTestSupport.h"

#include "wireless/FMVuzixPairing.h"

namespace {

QByteArray fixture(const char *name) {
    return QByteArray::fromStdString(FMReadFile(std::string(BM_SOURCE_DIR) + "/application/tests/vzxpair/fixtures/" + name));
}

}  // namespace

TEST(VuzixPairing, UiBounds) {
    struct Case {
        const char *text;
        QRect rect;
    } cases[] = {
        {"[0,0][640,360]", QRect(0, 0, 640, 360)},
        {"[16,150][48,182]", QRect(16, 150, 32, 32)},
        {"[10,5][10,50]", QRect()},   // zero width
        {"[10,50][20,50]", QRect()},  // zero height
        {"[30,5][10,50]", QRect()},   // corners swapped
        {"[1,2][3]", QRect()},
        {"[-2000000000,0][2000000000,10]", QRect()},  // wider than an int
        {"[0,-2000000000][10,2000000000]", QRect()},  // higher than an int
        {"[-1000,0][2147483000,10]", QRect()},
        {"[-5,-5][2147483640,2147483640]", QRect(-5, -5, 2147483645, 2147483645)},
        {"", QRect()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMUiBounds(c.text), c.rect) << c.text;
}

TEST(VuzixPairing, ScreensFromDumps) {
    const FMUiScreen settings = FMUiReadScreen(fixture("settings.xml"));
    EXPECT_EQ(settings.root, QRect(0, 0, 640, 360));
    EXPECT_EQ(settings.pairingRow, QRect(0, 140, 640, 50));  // the second row with an icon
    EXPECT_TRUE(settings.crashClose.isNull());

    const FMUiScreen crash = FMUiReadScreen(fixture("crash.xml"));
    EXPECT_EQ(crash.crashClose, QRect(100, 200, 440, 48));
    EXPECT_TRUE(crash.pairingRow.isNull());

    // A dump that ends early, or is no XML, tells nothing.
    const FMUiScreen cut = FMUiReadScreen(fixture("settings.xml").left(200));
    EXPECT_TRUE(cut.root.isNull() && cut.pairingRow.isNull());
    EXPECT_TRUE(FMUiReadScreen("ERROR: null root node returned by UiTestAutomationBridge.").root.isNull());
}

TEST(VuzixPairing, DialogCodeAndNearestAddress) {
    const FMUiPairDialog d = FMUiReadPairDialog(fixture("dialog.xml"));
    EXPECT_EQ(d.code, "482913");
    EXPECT_EQ(d.address, "192.168.7.31:37819");  // the one inside the dialog, not the screen's

    const FMUiPairDialog bad = FMUiReadPairDialog(fixture("dialog-bad.xml"));
    EXPECT_EQ(bad.code, "");  // seven digits
    EXPECT_EQ(bad.address, "");

    // A port of one digit is no pairing address.
    const FMUiPairDialog shortPort = FMUiReadPairDialog(
        R"(<hierarchy><node text="123456" bounds="[0,0][9,9]"><node text="192.168.7.31:5" /></node></hierarchy>)");
    EXPECT_EQ(shortPort.code, "123456");
    EXPECT_EQ(shortPort.address, "");

    // A document type with an external entity is refused outright.
    const FMUiPairDialog entity = FMUiReadPairDialog(fixture("entity.xml"));
    EXPECT_EQ(entity.code, "");
    EXPECT_TRUE(FMUiReadScreen(fixture("entity.xml")).root.isNull());
}
