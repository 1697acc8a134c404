/*
 * Exercises the delegate's key-to-file store and checks each result both through the delegate and
 * directly on disk. A key is a slash-separated path below the support folder; path() resolves it,
 * and read, write, exists and remove work on the same keys. The StateStore fixture makes the
 * support folder before a test body runs, whereas SupportFolderMove leaves that call to the test,
 * which must put a former folder in place first.
 */
#include "FMDelegate.h"
#include "FMTestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

class StateStore : public FMTestEnv {
protected:
    // The base SetUp has to come first, and _sup is read only after setUpSupportFolder(). The copy
    // in sup lets the tests reach the same files without going through the delegate.
    void SetUp() override {
        FMTestEnv::SetUp();
        d.setUpSupportFolder();
        sup = d._sup.toStdString();
    }
    FMDelegate d;
    std::string sup;
};

TEST_F(StateStore, SupportFolderIsMadeWithItsDevFolder) {
    EXPECT_EQ(sup, root + "/data/BriskoMirror");
    EXPECT_TRUE(fs::is_directory(sup + "/dev"));
    // Nothing named R3CN was created: resolving a key does not need the file to exist.
    EXPECT_EQ(d.path("dev/R3CN/target").toStdString(), sup + "/dev/R3CN/target");
}

TEST_F(StateStore, ReadTrimsAndGivesEmptyTextForAnythingUnusable) {
    // Only the ends are trimmed, so the newline inside "a\nb\n" survives. The byte 0xFF cannot
    // occur in UTF-8, and one such byte makes the whole content read as empty instead of yielding
    // a partly decoded text.
    struct Case {
        const char *content;
        const char *expected;
    } cases[] = {
        {"", ""},           {"\n", ""},       {"  1 \n", "1"},
        {"\t3 4\r\n", "3 4"}, {"a\nb\n", "a\nb"}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xFF\xFEnot utf8", ""},
    };
    for (const auto &c : cases) {
        FMWriteFile(sup + "/k", c.content);
        EXPECT_EQ(d.read("k").toStdString(), c.expected) << "content: " << c.content;
    }
    EXPECT_EQ(d.read("missing"), "");
    // A null QString also compares equal to "", so the line above cannot tell the two apart. The
    // difference matters because write() skips a null value but stores an empty one.
    EXPECT_FALSE(d.read("missing").isNull());
    EXPECT_EQ(d.read("dev"), "") << "a folder reads as empty";
}

TEST_F(StateStore, WriteNeedsItsFolderAndReplacesAtomically) {
    d.write("A1B2", "dev/A1B2/target");
    EXPECT_FALSE(d.exists("dev/A1B2/target"));
    EXPECT_FALSE(fs::exists(sup + "/dev/A1B2")) << "write creates no folder";

    fs::create_directory(sup + "/dev/A1B2");
    d.write("A1B2", "dev/A1B2/target");
    EXPECT_EQ(d.read("dev/A1B2/target"), "A1B2");

    struct stat before, after;
    // The inode tells a replaced file from one rewritten in place, which would keep its number.
    ASSERT_EQ(stat((sup + "/dev/A1B2/target").c_str(), &before), 0);
    d.write("192.168.1.5:5555", "dev/A1B2/target");
    ASSERT_EQ(stat((sup + "/dev/A1B2/target").c_str(), &after), 0);
    EXPECT_EQ(d.read("dev/A1B2/target"), "192.168.1.5:5555");
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file replaced the old one";
    // The mask can only be read by setting it, hence the second call that puts it back. With a
    // mask of 022 the expected mode is 0644; a temporary file made with mode 0600 and merely
    // renamed would fail here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(after.st_mode & 0777, 0666u & ~mask) << "as any new file of the user";
    // Nothing of the temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(sup + "/dev/A1B2"), fs::directory_iterator()), 1);

    // The same text again leaves the file as it is; a longer or shorter one replaces it.
    d.write("192.168.1.5:5555", "dev/A1B2/target");
    struct stat same;
    ASSERT_EQ(stat((sup + "/dev/A1B2/target").c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, after.st_ino);
    // Lengths 17, 15 and 16 share a prefix, so a check for unchanged text that compared only the
    // common part would wrongly skip these writes.
    for (const char *next : {"192.168.1.5:55556", "192.168.1.5:555", "192.168.1.5:5555"}) {
        d.write(next, "dev/A1B2/target");
        EXPECT_EQ(d.read("dev/A1B2/target"), next);
    }

    d.write(QString(), "dev/A1B2/target");
    EXPECT_EQ(d.read("dev/A1B2/target"), "192.168.1.5:5555") << "a null value writes nothing";
    d.write("", "flag");
    EXPECT_TRUE(d.exists("flag")) << "an empty value is an empty flag file";
}

TEST_F(StateStore, RemoveTakesWholeFoldersAndIgnoresMissingKeys) {
    fs::create_directories(sup + "/dev/X1/icon");
    FMWriteFile(sup + "/dev/X1/icon/tessview.png", "png");
    FMWriteFile(sup + "/dev/X1/status", "ok");
    EXPECT_TRUE(d.exists("dev/X1/icon"));
    d.remove("dev/X1");
    EXPECT_FALSE(d.exists("dev/X1"));
    EXPECT_TRUE(d.exists("dev"));
    d.remove("dev/X1");  // missing: nothing happens
    d.remove("nothing/here");
    EXPECT_TRUE(d.exists("dev"));
}

TEST_F(StateStore, KeysThatWouldLeaveTheSupportFolderAreRefused) {
    // Lies beside the support folder, exactly where "../outside" and "dev/../../outside" would
    // lead if they were resolved.
    const std::string outside = root + "/data/outside";
    FMWriteFile(outside, "keep");
    fs::create_directories(sup + "/dev/ok");
    // Being inside the folder is not enough: "dev//ok" and "dev/ok/" point at an existing folder
    // and are still refused for their form. The empty key matters most for remove(), as it would
    // otherwise stand for the support folder itself.
    const char *keys[] = {"../outside", "dev/../../outside", "/etc/passwd", ".hidden",
                          "dev/.x",     "dev/ok/..",         "",            "dev//ok",
                          "dev/ok/",    "./outside",         ".."};
    for (const char *k : keys) {
        const QString key = QString::fromUtf8(k);
        EXPECT_EQ(d.path(key), "") << k;
        EXPECT_FALSE(d.exists(key)) << k;
        EXPECT_EQ(d.read(key), "") << k;
        d.write("x", key);
        d.remove(key);
    }
    EXPECT_EQ(FMReadFile(outside), "keep");
    EXPECT_TRUE(fs::is_directory(sup + "/dev/ok"));
    EXPECT_FALSE(fs::exists(sup + "/.hidden"));
    EXPECT_FALSE(fs::exists(sup + "/dev/.x"));
}

TEST_F(StateStore, DeviceKeysFollowTheSerialRule) {
    struct Case {
        const char *serial;
        bool valid;
    } cases[] = {
        {"R3CN80ABCD", true}, {"emulator-5554", true}, {"a.b_c-d", true},
        {"", false},          {".", false},            {"..", false},
        {".hidden", false},   {"a..b", false},         {"a/b", false},
        {"1.2.3.4:5555", false}, {"na\xC3\xAFve", false},
    };
    for (const auto &c : cases) {
        const QString s = QString::fromUtf8(c.serial);
        EXPECT_EQ(FMIsValidSerial(s), c.valid) << c.serial;
        // An invalid serial gives an empty key, which the store refuses in turn, so a bad serial
        // cannot reach a file through devKey().
        EXPECT_EQ(FMDelegate::devKey(s, "target").isEmpty(), !c.valid) << c.serial;
    }
    EXPECT_EQ(FMDelegate::devKey("R3CN"), "dev/R3CN");
    EXPECT_EQ(FMDelegate::devKey("R3CN", "lock/pid"), "dev/R3CN/lock/pid");
}

TEST_F(StateStore, DevDirsListsFoldersWithARunningSessionSorted) {
    for (const char *s : {"ZZ9", "AA1", "MM5", ".x"})
        fs::create_directories(sup + "/dev/" + s);
    FMWriteFile(sup + "/dev/FILE", "not a folder");
    // Each entry but two fails for its own reason: NOFOLDER has no folder, FILE is a regular file
    // and .x is hidden. MM5 is the reverse, a folder without a session. That leaves AA1 and ZZ9,
    // given here in the opposite order to the expected one.
    d._sessions = {{"ZZ9", 100}, {"AA1", 101}, {"NOFOLDER", 102}, {"FILE", 103}, {".x", 104}};
    EXPECT_EQ(d.devDirs(), (QStringList{"dev/AA1", "dev/ZZ9"}));
    d._sessions.clear();
    EXPECT_TRUE(d.devDirs().isEmpty());
}

TEST_F(StateStore, AWriteRacingAReadNeverShowsATornValue) {
    // Both values have the same length, so a mixture of them shows up only by counting letters.
    const std::string a(200000, 'a'), b(200000, 'b');
    d.write(QString::fromStdString(a), "race");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            d.write(QString::fromStdString(i % 2 ? a : b), "race");
        stop = true;
    });
    int reads = 0, torn = 0;
    // Goes on until the writer has finished and at least 50 reads were made, so a fast writer
    // cannot end the test with hardly any reads.
    while (!stop || reads < 50) {
        const QString v = d.read("race");
        if (v.size() != 200000 || (v.count(u'a') != 200000 && v.count(u'b') != 200000))
            ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

class SupportFolderMove : public FMTestEnv {};

TEST_F(SupportFolderMove, FormerFolderIsTakenOverOnlyWhenTheNewOneIsMissing) {
    const std::string former = root + "/data/FieldMirror";
    fs::create_directories(former + "/dev/OLD1");
    FMWriteFile(former + "/dev/OLD1/name", "Old headset");
    FMDelegate d;
    d.setUpSupportFolder();
    EXPECT_EQ(d.read("dev/OLD1/name"), "Old headset");
    EXPECT_FALSE(fs::exists(former));

    // Both present: the new folder stays as it is and the former one is left alone.
    fs::create_directories(former + "/dev/OLD2");
    // A second delegate on the same root stands for the next start of the program, when the new
    // folder already exists.
    FMDelegate again;
    again.setUpSupportFolder();
    EXPECT_FALSE(again.exists("dev/OLD2"));
    EXPECT_TRUE(fs::exists(former + "/dev/OLD2"));
    EXPECT_TRUE(again.exists("dev/OLD1"));
}
