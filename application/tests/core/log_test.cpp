/*
 * Writes lines through the delegate's appLog() and compares the log file with what is expected,
 * then covers rotation, fixed date patterns and the system log's sink. Stamps come from a manual
 * clock that starts at 2026-01-01 00:00:00, so whole lines can be compared. FMLogFlush() has to
 * come before each look at lines just written. Locale and sink are process-wide, so the tests that
 * change them put them back.
 */
#include "FMDelegate.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"

#include <QLocale>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppLog : public FMTestEnv {
protected:
    std::string log() { return FMReadFile(FMPaths::logFile()); }
    FMManualClock clock;
};

TEST_F(AppLog, LineHasTheFixedTimeStampAndTheMessageUnchanged) {
    // 2026-03-04 05:06:07 UTC; the tests run with TZ=UTC.
    clock.setWall(FMWall::time_point{} + std::chrono::seconds(1772600767));
    FMDelegate d(nullptr, clock);
    // The user's locale must not change digits or calendar.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    d.appLog("[R3CN80] session started");
    // A line break inside a message is kept, so its second line carries no stamp, and "%@" is not
    // treated as a placeholder.
    d.appLog(QString::fromUtf8("R3CN\u2026 two\nlines 100% %@"));
    FMLogFlush();
    // Put back before the checks, since a failing ASSERT would leave the test early with the
    // Arabic locale still set.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(log(), "2026-03-04 05:06:07 [app] [R3CN80] session started\n"
                     "2026-03-04 05:06:07 [app] R3CN\u2026 two\nlines 100% %@\n");
    struct stat st;
    ASSERT_EQ(stat(FMPaths::logFile().c_str(), &st), 0);
    // umask() can only be read by setting it, so it is set to 0 and restored at once. With a mask
    // of 022 the file must have mode 0644, with 077 it must have 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(AppLog, LinesFromEightThreadsArriveWholeAndInOrder) {
    FMDelegate d(nullptr, clock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i)
                d.appLog(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(40, u'x'));
        });
    for (auto &th : threads)
        th.join();
    FMLogFlush();
    std::istringstream in(log());
    std::map<int, int> next;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        char tail[64] = {};
        // %63s leaves room for the terminating zero in tail[64]. A line mixed with another
        // thread's fails here or in the comparison of its 40 x's.
        ASSERT_EQ(sscanf(line.c_str(), "2026-01-01 00:00:00 [app] thread %d line %d %63s", &t, &i, tail), 3)
            << line;
        EXPECT_EQ(std::string(tail), std::string(40, 'x')) << line;
        // A missing map entry starts at 0. Order is checked per thread only, as the threads may
        // interleave freely.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_EQ(count, 2000);
}

TEST_F(AppLog, RotationAtLaunchOnlyAboveTheLimit) {
    const std::string path = FMPaths::logFile();
    fs::create_directories(fs::path(path).parent_path());
    // An earlier rotation must survive when nothing is rotated and be replaced when something is.
    FMWriteFile(path + ".1", "older rotation");
    FMWriteFile(path, std::string(FMLogRotateLimit, 'x'));
    EXPECT_FALSE(FMRotateLog(QString::fromStdString(path)));
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(FMLogRotateLimit));
    EXPECT_EQ(FMReadFile(path + ".1"), "older rotation");

    // One byte above the limit rotates; exactly the limit, as above, does not.
    FMWriteFile(path, std::string(FMLogRotateLimit + 1, 'y'));
    EXPECT_TRUE(FMRotateLog(QString::fromStdString(path)));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(FMLogRotateLimit + 1));

    FMDelegate d(nullptr, clock);
    d.appLog("after rotation");
    FMLogFlush();
    EXPECT_EQ(log(), "2026-01-01 00:00:00 [app] after rotation\n");
    EXPECT_FALSE(FMRotateLog(QString::fromStdString(root + "/no/such.log")));
}

TEST_F(AppLog, RemovedLogOrFolderIsMadeAgain) {
    FMDelegate d(nullptr, clock);
    d.appLog("one");
    FMLogFlush();
    // Writing on to a file that was open before would lose "two" in the deleted file, so the log
    // has to notice the removal.
    fs::remove(FMPaths::logFile());
    d.appLog("two");
    FMLogFlush();
    EXPECT_EQ(log(), "2026-01-01 00:00:00 [app] two\n");
    fs::remove_all(fs::path(FMPaths::logFile()).parent_path());
    d.appLog("three");
    FMLogFlush();
    EXPECT_EQ(log(), "2026-01-01 00:00:00 [app] three\n");
}

TEST(FixedDate, PatternsWithThePosixLocale) {
    QLocale::setDefault(QLocale(QLocale::Thai, QLocale::Thailand));  // Buddhist calendar there
    const QDateTime t(QDate(2025, 12, 31), QTime(23, 59, 58), Qt::UTC);
    // In the Buddhist calendar 2025 would come out as 2568.
    EXPECT_EQ(FMFixedDate("yyyy-MM-dd HH.mm.ss").string(t), "2025-12-31 23.59.58");
    EXPECT_EQ(FMFixedDate("yyyy-MM-dd HH:mm:ss").string(t), "2025-12-31 23:59:58");
    QLocale::setDefault(QLocale::c());
}

TEST(SystemLog, LinesGoToTheSinkWhenOneIsSet) {
    std::vector<QString> got;
    FMSetSystemLogSink([&](const QString &l) { got.push_back(l); });
    FMSystemLog("adb devices timed out after 8 s");
    // Removed while the captured vector still exists, as the sink refers to it.
    FMSetSystemLogSink(nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "adb devices timed out after 8 s");
}
