#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMEntryTestSupport.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"
#include "wireless/FMTCPReachable.h"

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int countLines(const std::string &text, const std::string &needle) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace

// The runner with the application's environment on a port of the test's own.
class FMRunner : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        port = FMTestListener::freePort();
        FMAdbPort = port;
        FMExportChildEnvironment(port);
        FMSetSystemLogSink([this](const QString &line) {
            std::lock_guard g(mutex);
            systemLog.push_back(line.toStdString());
        });
    }
    void TearDown() override {
        FMSetSystemLogSink({});
        FMAdbPort = FMAdbDefaultPort;
        FMTestEnv::TearDown();
    }
    std::string log() {
        FMLogFlush();
        return FMReadFile(FMPaths::logFile());
    }
    // A stand-in for adb: a script that notes its first argument in `calls` and then does what
    // the test says.
    void fakeAdb(const std::string &body) {
        const std::string path = root + "/adb";
        FMWriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"${1-}\" >> '" + root + "/calls'\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        d._adb = QString::fromStdString(path);
    }
    std::string calls() { return FMReadFile(root + "/calls"); }

    int port = 0;
    FMDelegate d;
    std::mutex mutex;
    std::vector<std::string> systemLog;
};

TEST_F(FMRunner, OnlyCommandsThatNeedTheServerStartItFirst) {
    fakeAdb("exit 0\n");
    for (const char *first : {"kill-server", "start-server", "version"})
        d.runADBData({first}, 3);
    EXPECT_EQ(calls(), "kill-server\nstart-server\nversion\n");
    EXPECT_EQ(countLines(log(), "adb server started"), 0);

    d.runADB({"devices"});
    d.runADBData({}, 3);
    // Nothing listens on the port (the stand-in starts no server): each needs its own attempt.
    EXPECT_EQ(calls(), "kill-server\nstart-server\nversion\nstart-server\ndevices\nstart-server\n\n");
    EXPECT_EQ(countLines(log(), "[app] adb server started (0)"), 2);

    // With something accepting on the port, only the command runs.
    auto up = FMTestListener::silent();
    FMAdbPort = up.port();
    fs::remove(root + "/calls");
    d.runADB({"-s", "R3CN80", "shell", "getprop"});
    EXPECT_EQ(calls(), "-s\n");
}

TEST_F(FMRunner, OutputBytesAndTextWithoutAdbOrUTF8) {
    fakeAdb("[ \"$1\" = start-server ] && exit 7\nprintf 'List\\tok \\377\\376 end'; printf 'noise' >&2; exit 3\n");
    EXPECT_EQ(d.runADBData({"devices"}, 3), QByteArray("List\tok \xff\xfe end"));
    EXPECT_EQ(countLines(log(), "[app] adb server started (7)"), 1) << "logged whatever the status";
    // Bytes that are not UTF-8 are replaced, not the whole answer dropped.
    EXPECT_EQ(d.runADB({"devices"}), QString::fromUtf8("List\tok \uFFFD\uFFFD end"));

    d._adb = QString::fromStdString(root + "/missing/adb");
    EXPECT_TRUE(d.runADBData({"devices"}, 3).isEmpty());
    EXPECT_EQ(d.runADB({"devices"}), "");
    d._adb.clear();
    EXPECT_EQ(d.runADB({"version"}), "");
    EXPECT_EQ(countLines(log(), "adb server started"), 2) << "an adb that cannot start logs nothing";
    EXPECT_TRUE(systemLog.empty());
}

TEST_F(FMRunner, AHangingCommandIsTerminatedAtItsTimeOutAndKilledTwoSecondsLater) {
    // Ignores SIGTERM; exec keeps the one pid, so SIGKILL ends it for good.
    fakeAdb("[ \"$1\" = start-server ] && exit 0\ntrap '' TERM\nprintf 'partial'\nexec sleep 60\n");
    const auto start = std::chrono::steady_clock::now();
    const QByteArray out =
        d.runADBData({"-s", "R3CN80", "shell", "key", "s3cr3t", "key", "again"}, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, "partial");
    EXPECT_GE(took, 2900ms) << "SIGKILL comes 2 s after the 1 s time-out";
    EXPECT_LT(took, 8s);
    std::lock_guard g(mutex);
    EXPECT_EQ(systemLog, std::vector<std::string>{
                             "adb -s R3CN80 shell key <redacted> key again timed out after 1 s"});
}

TEST_F(FMRunner, ACommandThatEndsOnSIGTERMReturnsAtTheTimeOut) {
    fakeAdb("[ \"$1\" = start-server ] && exit 0\nprintf 'some'\nexec sleep 60\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.runADBData({"wait-for-device"}, 0.4), "some");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::lock_guard g(mutex);
    EXPECT_EQ(systemLog, std::vector<std::string>{"adb wait-for-device timed out after 0 s"});
}

TEST(FMAdbArgsForLog, TheKeyAndThePairingCodeAreRedacted) {
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{}, ""},
        {{"devices"}, "devices"},
        {{"shell", "am", "start", "--es", "key", "v4lue", "--es", "key", "other"},
         "shell am start --es key <redacted> --es key other"},
        {{"shell", "key"}, "shell key"},
        {{"key", "key"}, "key <redacted>"},
        {{"shell", "KEY", "x", "monkey", "y"}, "shell KEY x monkey y"},
        {{"pair", "192.168.7.31:37819", "482913"}, "pair 192.168.7.31:37819 <redacted>"},
        {{"pair", "192.168.7.31:37819"}, "pair 192.168.7.31:37819"},
        {{"-s", "VZ1", "shell", "pair", "a", "b"}, "-s VZ1 shell pair a b"},
    };
    for (const auto &[args, shown] : cases)
        EXPECT_EQ(FMDelegate::adbArgsForLog(args), shown) << args.join(u',').toStdString();
}

// The real adb (Debian's, copied into the bundle) on a private port.
class FMAdbServer : public FMRunner {
protected:
    void SetUp() override {
        FMRunner::SetUp();
        d._adb = QString::fromStdString(std::string(BM_BUNDLE_DIR) + "/Contents/Resources/adb");
        ASSERT_TRUE(fs::exists(d._adb.toStdString()));
    }
    void TearDown() override {
        stopServers();
        FMRunner::TearDown();
    }
    // Ends whatever adb server this test started on its port.
    void stopServers() {
        for (const std::string &adb : {d._adb.toStdString(), std::string(BM_DEBIAN_ADB)}) {
            FMSpawnSpec spec;
            spec.argv = {adb, "kill-server"};
            FMRun(spec, {.timeout = 5s, .killAfter = 2s, .onTimeout = {}});
        }
        for (int i = 0; i < 100 && FMPortOwner(port) > 0; ++i)
            std::this_thread::sleep_for(50ms);  // kill-server returns before the server is gone
        if (pid_t pid = FMPortOwner(port); pid > 0 && FMProcHasArg(pid, "fork-server"))
            ::kill(pid, SIGKILL);
    }

    int serversStarted() { return countLines(log(), "[app] adb server started ("); }
};

TEST_F(FMAdbServer, TenConcurrentCallsStartTheServerOnce) {
    ASSERT_FALSE(FMTCPReachable("127.0.0.1", port, 300));
    std::vector<std::thread> threads;
    std::vector<QString> outs(10);
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { outs[i] = d.runADB({"devices"}); });
    for (auto &t : threads)
        t.join();
    for (const QString &o : outs)
        EXPECT_TRUE(o.startsWith("List of devices attached")) << o.toStdString();
    EXPECT_EQ(serversStarted(), 1);
    EXPECT_EQ(countLines(log(), "[app] adb server started (0)"), 1);

    // It is ours: the bundle's adb serving on the application's port.
    const pid_t server = d.ourAdbServer();
    ASSERT_GT(server, 0);
    EXPECT_EQ(FMPortOwner(port), server);
    EXPECT_TRUE(FMPortOwnerIsAdb(port));
    EXPECT_EQ(FMAdbPortAnswer(port), FMPortAdb);
    // An adb answering on the preferred port is shared.
    EXPECT_EQ(FMChooseAdbPort(port, {FMTestListener::freePort()}), port);

    // Up: a command costs no second start.
    EXPECT_TRUE(d.runADB({"devices"}).startsWith("List of devices attached"));
    EXPECT_EQ(serversStarted(), 1);

    // kill-server never starts one first.
    d.runADBData({"kill-server"}, 5);
    for (int i = 0; i < 100 && FMTCPReachable("127.0.0.1", port, 300); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(FMTCPReachable("127.0.0.1", port, 300));
    d.runADBData({"kill-server"}, 5);
    EXPECT_EQ(serversStarted(), 1);
    EXPECT_EQ(d.ourAdbServer(), 0);
}

TEST_F(FMAdbServer, AnAdbServerOfAnotherProgramIsNotOurs) {
    // Debian's own adb, the same program under another path, serving the same port.
    FMSpawnSpec spec;
    spec.argv = {BM_DEBIAN_ADB, "start-server"};
    ASSERT_TRUE(FMRun(spec, {.timeout = 20s, .killAfter = 2s, .onTimeout = {}}).started);
    ASSERT_TRUE(FMTCPReachable("127.0.0.1", port, 300));
    EXPECT_TRUE(FMPortOwnerIsAdb(port));
    EXPECT_EQ(d.ourAdbServer(), 0);
    // The runner shares it rather than starting another.
    EXPECT_TRUE(d.runADB({"devices"}).startsWith("List of devices attached"));
    EXPECT_EQ(serversStarted(), 0);
}
