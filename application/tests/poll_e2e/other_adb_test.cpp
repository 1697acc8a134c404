// Other adb servers, Vysor and the adb diagnosis, with real processes: a second Debian adb server,
// our own server and clients, a Vysor stand-in, and a program that holds the adb port.
#include "FMAdbFixture.h"
#include "FMLocalize.h"
#include "platform/FMProcFS.h"
#include "../entry/FMEntryTestSupport.h"

#include <signal.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// A child of the test, ended and reaped by its pid.
struct Child {
    pid_t pid = -1;
    ~Child() { end(); }
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // True once the child has ended (reaped here).
    bool ended(int guardMs = 5000) {
        for (int i = 0; i < guardMs; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            ::usleep(1000);
        }
        return false;
    }
};

// Starts argv with our environment, changed: `set` added, `drop` removed.
Child spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &set,
            const std::vector<std::string> &drop = {}) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (std::find(drop.begin(), drop.end(), key) == drop.end() && !set.count(key))
            env.push_back(kv);
    }
    for (const auto &[k, v] : set)
        env.push_back(k + "=" + v);
    FMSpawnSpec spec;
    spec.argv = argv;
    spec.env = env;
    spec.out = FMStdio::Null;
    spec.err = FMStdio::Null;
    FMChild child;
    Child c;
    if (FMSpawn(spec, child))
        c.pid = child.pid;
    return c;
}

int countMessages(const FMDelegate &d, const QString &text, const QString &action = QString()) {
    int n = 0;
    for (const auto &m : d._messages)
        n += m.text == text && m.action == action;
    return n;
}

}  // namespace

class OtherAdb : public AppAdb {};

TEST_F(OtherAdb, AForeignServerIsReportedAfterTwoRoundsAndOurOwnAdbNever) {
    // A second server of Debian's adb on a port of its own, as another tool would run it.
    const int otherPort = FMFreeLoopbackPort();
    Child foreign = spawn({BM_DEBIAN_ADB, "-L", "tcp:" + std::to_string(otherPort), "nodaemon", "server"},
                          {{"ANDROID_ADB_SERVER_PORT", std::to_string(otherPort)}}, {"BM_APP_PID"});
    // Our own clients: the bundle's adb, and Debian's adb started by one of our children.
    Child ourClient = spawn({kBundleAdb, "wait-for-device"}, {});
    Child childClient = spawn({BM_DEBIAN_ADB, "wait-for-device"},
                              {{"BM_APP_PID", std::to_string(::getpid())}});
    // Vysor: any program whose path holds "/vysor".
    const std::string vysor = root + "/opt/vysor/Vysor";
    std::filesystem::create_directories(root + "/opt/vysor");
    std::filesystem::copy_file("/bin/sleep", vysor);
    Child vysorStub = spawn({vysor, "600"}, {});
    ASSERT_GT(foreign.pid, 0);
    ASSERT_GT(vysorStub.pid, 0);
    ASSERT_TRUE(FMPumpUntil([&] { return FMProcExe(foreign.pid) == BM_DEBIAN_ADB; }));

    const pid_t ourServer = d.ourAdbServer();
    round();
    EXPECT_TRUE(d._otherAdb.isEmpty()) << "seen once: not yet reported";
    EXPECT_TRUE(d._vysor.contains(vysorStub.pid));
    round();
    EXPECT_TRUE(d._otherAdb.contains(foreign.pid));
    for (const pid_t own : {ourServer, ourClient.pid, childClient.pid})
        EXPECT_FALSE(d._otherAdb.contains(own)) << own;
    round();
    EXPECT_EQ(countMessages(d, L("note.otherAdbRunning")), 1);
    EXPECT_EQ(countMessages(d, L("note.vysorRunning")), 1);

    // The menu actions end exactly what was found (only our own children here: other
    // programs of this machine may show up in the same lists).
    d._otherAdb = {foreign.pid};
    d._vysor = {vysorStub.pid};
    d.quitOtherAdb(nullptr);
    EXPECT_TRUE(foreign.ended());
    EXPECT_TRUE(d._otherAdb.isEmpty());
    EXPECT_EQ(d._otherAdbSeen, 0);
    d.closeVysor(nullptr);
    EXPECT_TRUE(vysorStub.ended());
}

TEST_F(OtherAdb, APidThatNoLongerRunsItsProgramIsNotSignalled) {
    Child stub = spawn({"/bin/sleep", "600"}, {});
    ASSERT_GT(stub.pid, 0);
    d._procExe = {{stub.pid, "/usr/bin/adb-that-was-here"}};
    d._otherAdb = {stub.pid};
    d.quitOtherAdb(nullptr);
    EXPECT_FALSE(stub.ended(100)) << "another program now has this pid";
}

TEST_F(OtherAdb, FoundOnceOrGoneIsNotReportedAndVysorIsNotedEachTimeItComesBack) {
    d.updateOtherAdb({7});
    d.updateOtherAdb({});
    d.updateOtherAdb({7});
    EXPECT_TRUE(d._otherAdb.isEmpty());
    d.updateOtherAdb({7, 8});
    EXPECT_EQ(d._otherAdb, (QList<pid_t>{7, 8}));
    d.updateOtherAdb({8});
    d.updateOtherAdb({});
    EXPECT_TRUE(d._otherAdb.isEmpty());
    EXPECT_EQ(countMessages(d, L("note.otherAdbRunning")), 1);

    d.updateVysor({5});
    d.updateVysor({5});
    d.updateVysor({});
    d.updateVysor({6});
    EXPECT_EQ(countMessages(d, L("note.vysorRunning")), 2);
}

TEST_F(OtherAdb, ThreeSilentRoundsWithAnotherProgramOnThePortNameItAndBackOff) {
    // Stop our server: a program that accepts and hangs up takes its port.
    FMSpawnSpec kill;
    kill.argv = {kBundleAdb, "kill-server"};
    FMRun(kill, {});
    ASSERT_TRUE(FMPumpUntil([&] { return d.ourAdbServer() == 0; }));
    FMTestListener blocker = FMTestListener::replying("");
    FMAdbPort = blocker.port();
    FMExportChildEnvironment(blocker.port());
    d.scan = false;

    std::vector<int> adbAt;
    for (int t = 0; t <= 60; ++t) {
        const int before = d.devicesCalls();
        round();
        if (d.devicesCalls() > before)
            adbAt.push_back(t);
        clock.advance(1s);
    }
    // Three failures, then 4, 8, 16 and 30 s apart.
    EXPECT_EQ(adbAt, (std::vector<int>{0, 1, 2, 6, 14, 30, 60}));
    EXPECT_TRUE(d.adbDown());
    const QString name = QString::fromStdString(std::filesystem::path(FMProcExe(::getpid())).filename());
    ASSERT_TRUE(d._adbBlocker.has_value());
    EXPECT_EQ(*d._adbBlocker, name);
    EXPECT_EQ(countMessages(d, L("note.adbBlockedBy", {name}), "restart-app"), 1);
    EXPECT_EQ(d.refreshes, 1);

    FMLogFlush();
    const std::string log = FMReadFile(FMPaths::logFile());
    const std::string line = "adb does not answer (3 times in a row) \u2013 port " +
                             std::to_string(blocker.port()) + " used by another program (" +
                             name.toStdString() + ")";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";

    // A round that finds adb again resets everything.
    d.adbAnswered(true);
    EXPECT_FALSE(d.adbDown());
    EXPECT_FALSE(d._adbRetryAt.has_value());
    EXPECT_FALSE(d._adbBlocker.has_value());
    FMLogFlush();
    EXPECT_NE(FMReadFile(FMPaths::logFile()).find("adb answers again"), std::string::npos);
}

TEST_F(OtherAdb, NothingOnThePortMeansAdbCannotRun) {
    const int port = FMTestListener::freePort();
    FMAdbPort = port;
    for (int i = 0; i < 3; ++i)
        d.adbAnswered(false);
    EXPECT_FALSE(d._adbBlocker.has_value());
    EXPECT_EQ(countMessages(d, L("note.adbDown")), 1);
    FMLogFlush();
    EXPECT_NE(FMReadFile(FMPaths::logFile())
                  .find("adb does not answer (3 times in a row) \u2013 adb can't run (blocked?)"),
              std::string::npos);
    ASSERT_TRUE(d._adbRetryAt.has_value());
    EXPECT_EQ(*d._adbRetryAt - clock.now(), 4s);
}
