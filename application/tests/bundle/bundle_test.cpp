#include "FMTestSupport.h"
#include "platform/FMBundle.h"
#include "platform/FMProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;

class Bundle : public FMTestEnv {
protected:
    const std::string bundle = BM_BUNDLE_DIR;
    // Runs the executable in its normal mode until start-up has recorded the bundle's version,
    // then quits it; the version it recorded.
    std::string startedVersion(const std::string &exe) {
        FMTestApp();
        const std::string seen = root + "/data/BriskoMirror/seen_version";
        std::filesystem::remove_all(root + "/data/BriskoMirror");
        FMSpawnSpec s;
        s.argv = {exe};
        FMChild child;
        EXPECT_TRUE(FMSpawn(s, child));
        EXPECT_TRUE(FMPumpUntil([&] { return fs::exists(seen); }));
        ::kill(child.pid, SIGTERM);
        int status = 0;
        EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return FMReadFile(seen);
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
    // A copy in another folder, whose plist differs from the build's.
    const std::string copy = root + "/Other Place/Brisko Mirror.app";
    FMCopyBundle(copy);
    std::string plist = FMReadFile(copy + "/Contents/Info.plist");
    const std::string from = std::string("<string>") + BM_VERSION + "</string>";
    ASSERT_NE(plist.find(from), std::string::npos);
    plist.replace(plist.find(from), from.size(), "<string>9.9.9</string>");
    FMWriteFile(copy + "/Contents/Info.plist", plist);
    EXPECT_EQ(startedVersion(copy + "/Contents/MacOS/BriskoMirror"), "9.9.9");

    // Outside a bundle the program finds no version to record.
    fs::copy_file(bundle + "/Contents/MacOS/BriskoMirror", root + "/BriskoMirror");
    EXPECT_EQ(startedVersion(root + "/BriskoMirror"), "");
}
