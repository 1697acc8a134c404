/*
 * Checks how folder paths follow the XDG variables, how a bundle folder is recognised from an
 * executable's path, and how a property list becomes a flat map of strings. The fixture tests
 * compare against paths under root and home. Some of them change the environment or the disk
 * halfway, so the order of their statements matters: later expectations hold only after the
 * earlier changes.
 */
#include "FMTestSupport.h"
#include "platform/FMBundle.h"
#include "platform/FMPaths.h"

#include <sys/stat.h>

#include <filesystem>

class Paths : public FMTestEnv {};

TEST_F(Paths, FollowXdgFoldersAndTheirDefaults) {
    EXPECT_EQ(FMPaths::supportDir(), root + "/data/BriskoMirror");
    EXPECT_EQ(FMPaths::formerSupportDir(), root + "/data/FieldMirror");
    EXPECT_EQ(FMPaths::logFile(), root + "/state/BriskoMirror/BriskoMirror.log");
    // Relative or empty XDG values do not count.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    setenv("XDG_STATE_HOME", "", 1);
    // Both variables are still set here, so a check for mere presence would not be enough to reach
    // these defaults under home.
    EXPECT_EQ(FMPaths::supportDir(), home + "/.local/share/BriskoMirror");
    EXPECT_EQ(FMPaths::logFile(), home + "/.local/state/BriskoMirror/BriskoMirror.log");
}

TEST_F(Paths, TemporaryFolderIsPrivate) {
    std::string t = FMPaths::tempDir();
    EXPECT_EQ(t, root + "/run/BriskoMirror");
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    // The mask drops the file type bits that stat also reports: a folder's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without a runtime folder: the cache folder; a loose mode is tightened.
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::create_directories(root + "/cache/BriskoMirror/tmp");
    // An explicit chmod gives 0755 whatever the umask is. The folder has to exist before tempDir()
    // runs, so that an existing folder is tested and not a newly made one.
    chmod((root + "/cache/BriskoMirror/tmp").c_str(), 0755);
    t = FMPaths::tempDir();
    EXPECT_EQ(t, root + "/cache/BriskoMirror/tmp");
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symlink planted in its place is refused.
    std::filesystem::remove_all(root + "/cache/BriskoMirror/tmp");
    // The real folder is removed first, since a link cannot be created over an existing name. The
    // refusal shows as an empty path.
    std::filesystem::create_directory_symlink(root + "/tmp", root + "/cache/BriskoMirror/tmp");
    EXPECT_EQ(FMPaths::tempDir(), "");
}

// A bundle is found only when the executable lies in Contents/MacOS below a folder ending in .app.
// The executable's own name plays no part, as tessview shows.
TEST(PathsBundle, BundleComesFromTheExecutablePath) {
    struct Case {
        std::string exe, bundle;
    } cases[] = {
        {"/opt/x/Brisko Mirror.app/Contents/MacOS/BriskoMirror", "/opt/x/Brisko Mirror.app"},
        {"/a/B.app/Contents/MacOS/tessview", "/a/B.app"},
        {"/usr/bin/BriskoMirror", ""},
        {"/a/B/Contents/MacOS/BriskoMirror", ""},         // not a .app folder
        {"/a/B.app/Contents/Resources/BriskoMirror", ""},  // not in MacOS
    };
    for (const auto &c : cases)
        EXPECT_EQ(FMPaths::bundleDirFor(c.exe), c.bundle) << c.exe;
}

class InfoPlist : public FMTestEnv {};

TEST_F(InfoPlist, TopLevelValuesAreRead) {
    const std::string plist = root + "/Info.plist";
    // The nested CFBundleName stands before the outer one, so a reader that took the first match
    // at any depth would return "inner".
    FMWriteFile(plist, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleShortVersionString</key><string>5.0.1</string>
  <key>Nested</key><dict><key>CFBundleName</key><string>inner</string></dict>
  <key>CFBundleName</key><string>Brisko Mirror</string>
  <key>LSUIElement</key><true/>
  <key>Count</key><integer>3</integer>
</dict></plist>)");
    auto v = FMReadInfoPlist(QString::fromStdString(plist));
    EXPECT_EQ(v.value("CFBundleShortVersionString"), "5.0.1");
    EXPECT_EQ(v.value("CFBundleName"), "Brisko Mirror");
    // The true element has no text, so its tag name serves as the value.
    EXPECT_EQ(v.value("LSUIElement"), "true");
    EXPECT_EQ(v.value("Count"), "3");
    EXPECT_FALSE(v.contains("Nested"));

    // The file breaks off inside the string. The result is empty, not partial, and equals that of
    // a missing file.
    FMWriteFile(plist, "<plist><dict><key>A</key><string>broken");
    EXPECT_TRUE(FMReadInfoPlist(QString::fromStdString(plist)).isEmpty());
    EXPECT_TRUE(FMReadInfoPlist(QString::fromStdString(root + "/missing.plist")).isEmpty());
}
