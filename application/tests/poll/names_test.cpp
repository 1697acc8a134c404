// The name shown for a device, kinds and labels, and the backfill of models from the log.
#include "FMDelegate.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"

#include <filesystem>

// Checks how a device gets its name, kind, voice and short label, and how missing model files are
// filled from the log. The tests set the tables of a real FMDelegate by hand and write device
// files with put(), so no poll round and no adb is involved. Both sources feed the same lookups,
// so the order in which a test adds them matters.
class Names : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
    }
    void put(const QString &serial, const char *name, const QString &value) {
        // The folder is made first, so a test can give a file to a serial that has none yet.
        std::filesystem::create_directories(d.path(FMDelegate::devKey(serial)).toStdString());
        d.write(value, FMDelegate::devKey(serial, name));
    }
    FMDelegate d;
};

// Each step adds a source that outranks the ones before it and leaves those in place. From weakest
// to strongest: the end of the serial, the serial's own pattern, _adbModel, _short, then the files
// short, model and name.
TEST_F(Names, HeadsetNameTakesTheFirstNameKnown) {
    const QString s = "R3CN70ABCDE";
    // Nothing is known yet, so the last four characters stand in: R3CN70ABCDE gives BCDE.
    EXPECT_EQ(d.headsetName(s), L("wifi.unnamed", {"BCDE"}));
    EXPECT_EQ(d.headsetName("AB12"), L("wifi.unnamed", {"AB12"})) << "short serials whole";
    EXPECT_EQ(FMLocalization(BM_SOURCE_DIR "/application/resources", {"en"})
                  .text("wifi.unnamed")
                  .toStdString(),
              "Device …%@");
    EXPECT_EQ(d.headsetName("MPA2240100123"), "RealWear Navigator");
    d._adbModel[s] = "SM-S911B";
    EXPECT_EQ(d.headsetName(s), "SM-S911B");
    d._short[s] = "S23";
    EXPECT_EQ(d.headsetName(s), "S23");
    put(s, "short", "S23 file");
    EXPECT_EQ(d.headsetName(s), "S23 file");
    put(s, "model", "Samsung Galaxy S23");
    EXPECT_EQ(d.headsetName(s), "Samsung Galaxy S23");
    // The padding and the line break must be trimmed from the shown name.
    put(s, "name", "  Anna's phone \n");
    EXPECT_EQ(d.headsetName(s), "Anna's phone");
    EXPECT_EQ(d.wifiName(s), d.headsetName(s));
    EXPECT_EQ(d.nameOfSerial(s), d.headsetName(s));
}

TEST_F(Names, KindsVoicesAndShortLabels) {
    d._generic << "P";
    d._vuzix << "V" << "P";  // the generic set decides first
    d._mozi << "M";
    d._short["H"] = "HMT-1Z1";
    d._short["N"] = "N500";
    // H and X are in none of the three sets and fall back to the last kind; X is in no table at
    // all.
    const std::pair<const char *, const char *> kinds[] = {
        {"P", "android"}, {"V", "vuzix"}, {"M", "moziware"}, {"H", "realwear"}, {"X", "realwear"}};
    for (const auto &[serial, kind] : kinds)
        EXPECT_EQ(d.kindOf(serial).toStdString(), kind) << serial;
    // H and N share a kind, so only the short name can separate their voices.
    EXPECT_EQ(d.voiceOf("H"), "realwear-hmt");
    EXPECT_EQ(d.voiceOf("N"), "realwear");
    EXPECT_EQ(d.voiceOf("V"), "vuzix");

    EXPECT_EQ(d.shortLabel("N"), "N500");
    EXPECT_EQ(d.shortLabel("F"), "RW");
    put("F", "short", "Arc 3");
    EXPECT_EQ(d.shortLabel("F"), "Arc 3");
    // The file still holds "Arc 3", so the empty entry must not hide it.
    d._short["F"] = "";
    EXPECT_EQ(d.shortLabel("F"), "Arc 3") << "an empty table entry falls through";
}

TEST_F(Names, BackfillTakesTheModelOfTheLastEngineStartLine) {
    // OLD1 has two lines and the later one wins, without its bracketed tag and the part after the
    // dot. The lengths 61 and 60 sit on either side of the longest model accepted, and NEXTLINE
    // breaks off before its closing part.
    const std::string log =
        "2024-01-02 10:00:00 tessview -> OLD1 (RealWear Navigator 500 · 1280x720)\n"
        "2024-01-03 10:00:00 tessview -> OLD1 ([N500 2] RealWear Navigator 520 · slot 1)\n"
        "2024-01-03 10:00:00 tessview -> NAMED ([M400] Vuzix M400 · slot 0)\n"
        "2024-01-03 10:00:00 tessview -> HASMODEL ([M400] Vuzix M400 · slot 0)\n"
        "2024-01-03 10:00:00 tessview -> FAR (" + std::string(61, 'x') + " · slot 0)\n"
        "2024-01-03 10:00:00 tessview -> NEXTLINE (Pixel 8\n · slot 0)\n"
        "2024-01-03 10:00:00 tessview -> EDGE (" + std::string(60, 'y') + " · slot 0)\n";
    std::filesystem::create_directories(std::filesystem::path(FMPaths::logFile()).parent_path());
    FMWriteFile(FMPaths::logFile(), log);
    // NOLINE gets a folder but no log line, so nothing can be filled in for it.
    for (const char *s : {"OLD1", "NAMED", "HASMODEL", "FAR", "NEXTLINE", "NOLINE", "EDGE"})
        std::filesystem::create_directories(d.path(QString("dev/") + s).toStdString());
    // A name given by hand is enough: no model file is added beside it.
    put("NAMED", "name", "Mine");
    put("HASMODEL", "model", "Kept");

    d.backfillModels();
    ASSERT_TRUE(FMPumpUntil([&] { return !d.read("dev/OLD1/model").isEmpty(); }));
    EXPECT_EQ(d.read("dev/OLD1/model"), "RealWear Navigator 520");
    EXPECT_EQ(d.read("dev/HASMODEL/model"), "Kept");
    EXPECT_EQ(d.read("dev/EDGE/model"), QString(60, u'y'));
    for (const char *s : {"NAMED", "FAR", "NEXTLINE", "NOLINE"})
        EXPECT_FALSE(d.exists(QString("dev/%1/model").arg(s))) << s;
    FMLogFlush();
    EXPECT_NE(FMReadFile(FMPaths::logFile())
                  .find("OLD1…: model “RealWear Navigator 520” taken from the log (folder from "
                        "before 2.7)"),
              std::string::npos);
}
