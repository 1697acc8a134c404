#include "FMTestSupport.h"
#include "platform/FMBundle.h"
#include "platform/FMProcess.h"

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

class Bundle : public FMTestEnv {
protected:
    const std::string bundle = BM_BUNDLE_DIR;
    FMRunResult version(const std::string &exe) {
        FMSpawnSpec s;
        s.argv = {exe, "--version"};
        s.out = FMStdio::Pipe;
        return FMRun(s);
    }
};

TEST_F(Bundle, LayoutCarriesBothProgramsAdbAndTheKeys) {
    for (const char *exe : {"/Contents/MacOS/BriskoMirror", "/Contents/MacOS/tessview"})
        EXPECT_EQ(access((bundle + exe).c_str(), X_OK), 0) << exe;
    // adb is a copy of Debian's real binary, not a link to it.
    const std::string adb = bundle + "/Contents/Resources/adb";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(adb)));
    EXPECT_EQ(access(adb.c_str(), X_OK), 0);
    EXPECT_EQ(FMReadFile(adb), FMReadFile(fs::canonical("/usr/bin/adb")));
    EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/Resources/en.lproj/Localizable.strings"));

    auto info = FMReadInfoPlist(QString::fromStdString(bundle + "/Contents/Info.plist"));
    EXPECT_EQ(info.value("CFBundleShortVersionString"), BM_VERSION);
    EXPECT_EQ(info.value("CFBundleIdentifier"), "com.brisko.mirror");
    EXPECT_EQ(info.value("CFBundleName"), "Brisko Mirror");
    EXPECT_EQ(info.value("CFBundleExecutable"), "BriskoMirror");
    EXPECT_TRUE(info.contains("BMApiURL"));
}

TEST_F(Bundle, ACopyElsewhereFindsItsOwnResources) {
    auto r = version(bundle + "/Contents/MacOS/BriskoMirror");
    EXPECT_EQ(r.out, std::string("Brisko Mirror ") + BM_VERSION + "\n");
    EXPECT_EQ(r.status.termination(), 0);

    // A copy in another folder, whose plist and table differ from the build's.
    const std::string copy = root + "/Other Place/Brisko Mirror.app";
    fs::create_directories(root + "/Other Place");
    fs::copy(bundle, copy, fs::copy_options::recursive);
    std::string plist = FMReadFile(copy + "/Contents/Info.plist");
    const std::string from = std::string("<string>") + BM_VERSION + "</string>";
    ASSERT_NE(plist.find(from), std::string::npos);
    plist.replace(plist.find(from), from.size(), "<string>9.9.9</string>");
    FMWriteFile(copy + "/Contents/Info.plist", plist);
    FMWriteFile(copy + "/Contents/Resources/en.lproj/Localizable.strings",
                "\"app.versionLine\" = \"%2$@ of %1$@\";\n");
    r = version(copy + "/Contents/MacOS/BriskoMirror");
    EXPECT_EQ(r.out, "9.9.9 of Brisko Mirror\n");
    EXPECT_EQ(r.status.termination(), 0);

    // Outside a bundle the program finds nothing and says so by its status.
    fs::copy_file(bundle + "/Contents/MacOS/BriskoMirror", root + "/BriskoMirror");
    r = version(root + "/BriskoMirror");
    EXPECT_EQ(r.status.termination(), 1);
}
