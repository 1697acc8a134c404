#include "FMTestSupport.h"
#include "platform/FMProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;

// Two copies of the application, an older and a newer one, started one after the other.
class TwoCopies : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        older = root + "/Apps/old/Brisko Mirror.app";
        newer = root + "/Apps/new/Brisko Mirror.app";
        FMCopyBundle(older);
        FMCopyBundle(newer);
        std::string plist = FMReadFile(newer + "/Contents/Info.plist");
        const std::string from = std::string("<string>") + BM_VERSION + "</string>";
        ASSERT_NE(plist.find(from), std::string::npos);
        plist.replace(plist.find(from), from.size(), "<string>9.9.9</string>");
        FMWriteFile(newer + "/Contents/Info.plist", plist);
    }
    void TearDown() override {
        for (pid_t pid : running)
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                FMSignalChild(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        FMTestEnv::TearDown();
    }
    // Starts the copy and waits until it answers on the registry.
    pid_t start(const std::string &bundle, bool waitForRegistry = true) {
        FMSpawnSpec spec;
        spec.argv = {bundle + "/Contents/MacOS/BriskoMirror"};
        FMChild c;
        EXPECT_TRUE(FMSpawn(spec, c));
        running.push_back(c.pid);
        const std::string sock = root + "/run/BriskoMirror/instances/" + std::to_string(c.pid) + ".sock";
        if (waitForRegistry) {
            EXPECT_TRUE(FMPumpUntil([&] { return fs::exists(sock); }, 30000));
        }
        return c.pid;
    }
    // Waits for the process to end; its exit status, -1 when it did not exit normally.
    int ended(pid_t pid) {
        int status = 0;
        pid_t w = 0;
        EXPECT_TRUE(FMPumpUntil([&] { return (w = ::waitpid(pid, &status, WNOHANG)) == pid; }, 40000));
        return w == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() { return FMReadFile(root + "/state/BriskoMirror/BriskoMirror.log"); }
    std::string older, newer;
    std::vector<pid_t> running;
};

TEST_F(TwoCopies, TheOlderQuitsWhenTheNewerStarts) {
    const pid_t old = start(older);
    const pid_t fresh = start(newer, false);
    EXPECT_EQ(ended(old), 0) << log();
    ASSERT_TRUE(FMPumpUntil([&] { return log().find("the other copy at " + older + " quit\n") != std::string::npos; }, 30000))
        << log();
    // The newer one offers the older copy for removal; quitting it closes that alert first.
    ASSERT_TRUE(FMPumpUntil([&] { return fs::exists(root + "/data/BriskoMirror/seen_version") ||
                                         log().find("another copy") != std::string::npos; }));
    EXPECT_EQ(::waitpid(fresh, nullptr, WNOHANG), 0) << "the newer copy runs on";
    ::kill(fresh, SIGTERM);
    EXPECT_EQ(ended(fresh), 0);
    EXPECT_TRUE(fs::exists(older)) << "nothing removed without the user's answer";
}

TEST_F(TwoCopies, ANewerOneRunningMakesTheOlderShowItsAlertAndExit) {
    const pid_t fresh = start(newer);
    const pid_t old = start(older, false);
    // The older copy found the newer one and shows its alert.
    ASSERT_TRUE(FMPumpUntil([&] {
        return log().find("another copy is running: 9.9.9 from " + newer) != std::string::npos;
    }, 30000)) << log();
    EXPECT_EQ(::waitpid(old, nullptr, WNOHANG), 0) << "the alert waits for an answer";
    // Quitting it closes the alert, after which it goes as the alert said.
    ::kill(old, SIGTERM);
    EXPECT_EQ(ended(old), 0);
    const std::string text = log();
    EXPECT_NE(text.find("quit with an alert open: closing it first"), std::string::npos) << text;
    EXPECT_NE(text.find("a newer copy is running \u2013 this one quits"), std::string::npos) << text;
    EXPECT_EQ(::waitpid(fresh, nullptr, WNOHANG), 0) << "the newer copy was not stopped";
    ::kill(fresh, SIGTERM);
    EXPECT_EQ(ended(fresh), 0);
}
