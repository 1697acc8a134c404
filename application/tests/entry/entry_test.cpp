/*
 * Checks how the program starts: which mode its arguments select, how the viewer is configured,
 * which adb port is used, what children inherit and how the administrator script is run. Most
 * tests call the entry functions directly, and the last group launches the built executable and
 * judges its exit status. Port tests use real sockets held by this process or by a spawned
 * program, so owner lookups have a true process to find. Fixtures keep their files under `root`,
 * and the one that replaces the log sink and bundle folder, which are process-wide, resets them in
 * TearDown.
 */
#include "FMEntry.h"
#include "FMEntryTestSupport.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMElevation.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"
#include "viewer/FMIPadViewer.h"
#include "wireless/FMTCPReachable.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FMEntryModes, TheFirstArgumentPicksTheModeAndSpecialModesNeedOneMore) {
    using M = FMProcessMode;
    // A mode flag counts only as the first word, spelled exactly and followed by at least one more
    // word. `--ipad-viewer` alone stays Normal and `--ipad-viewer 00008110-001A` gives Viewer,
    // while a word in front, capitals or `=U` all lead back to Normal.
    const std::vector<std::pair<std::vector<std::string>, M>> cases = {
        {{}, M::Normal},
        {{"--bm-authorize"}, M::Normal},
        {{"--ipad-viewer"}, M::Normal},
        {{"--bm-authorize", "/tmp/x.sh"}, M::Authorize},
        {{"--bm-authorize", "/tmp/x.sh", "--swap", "a"}, M::Authorize},
        {{"--ipad-viewer", "00008110-001A"}, M::Viewer},
        {{"--ipad-viewer", "00008110-001A", "front", "quiet"}, M::Viewer},
        {{"-psn_0_12345", "--ipad-viewer", "U"}, M::Normal},
        {{"--IPAD-VIEWER", "U"}, M::Normal},
        {{"--ipad-viewer=U", "x"}, M::Normal},
    };
    for (const auto &[args, mode] : cases) {
        std::string line;
        for (const auto &a : args)
            line += a + " ";
        EXPECT_EQ(FMProcessModeFor(args), mode) << line;
    }
}

class FMViewerEntry : public FMTestEnv {};

TEST_F(FMViewerEntry, UidFlagsAndFolders) {
    FMIPadViewer v;
    // The words after the uid are matched by name and not by place, and an unknown one such as
    // `loud` does not make the call fail.
    ASSERT_TRUE(FMConfigureViewer(v, {"00008110-001A2D3C", "quiet", "loud", "front"}));
    EXPECT_EQ(v.uid, "00008110-001A2D3C");
    EXPECT_TRUE(v.front);
    EXPECT_TRUE(v.quiet);
    EXPECT_EQ(v.sup.toStdString(), root + "/data/BriskoMirror");
    // Each device gets a folder of its own, named by the uid, below the shared `sup` folder.
    EXPECT_EQ(v.dir.toStdString(), root + "/data/BriskoMirror/ipad/00008110-001A2D3C");

    FMIPadViewer plain;
    ASSERT_TRUE(FMConfigureViewer(plain, {"U1"}));
    EXPECT_FALSE(plain.front);
    EXPECT_FALSE(plain.quiet);

    // A uid becomes a folder name: nothing that leaves the viewer folders.
    for (const char *bad : {"..", "../dev", "a/b", ".hidden", ""}) {
        // A new viewer for each bad uid, so that an empty `dir` shows the refused call left it
        // unset.
        FMIPadViewer v2;
        EXPECT_FALSE(FMConfigureViewer(v2, {bad})) << bad;
        EXPECT_TRUE(v2.dir.isEmpty()) << bad;
    }
}

// ---- the adb port --------------------------------------------------------------------------------

TEST(FMAdbPortChoice, RuleOverEveryKindOfHolder) {
    // Answers per port (absent: free), whether the holder of the preferred port is an adb.
    struct Case {
        const char *what;
        std::map<int, int> answers;
        // What the owner lookup is made to answer; it matters only when the preferred port is held
        // and does not answer as adb.
        bool ownerIsAdb;
        int expected;
        // The ports asked, in order. Comparing the whole list also catches a probe made after the
        // choice was already settled.
        std::vector<int> probed;
    };
    const int P = 5037;
    const std::vector<int> alts = {15037, 25037, 35037, 45037};
    // The preferred port stays if it is free, answers as adb or belongs to an adb program.
    // Otherwise the alternatives are tried in order until one is free or answers as adb: with 5037
    // and 15037 held by others and adb on 25037, the result is 25037 and 35037 is never asked.
    // When all five are held, the choice falls back to 5037.
    const std::vector<Case> cases = {
        {"free", {}, false, P, {P}},
        {"an adb server of any version", {{P, FMPortAdb}}, false, P, {P}},
        {"an adb that does not answer yet", {{P, FMPortOther}}, true, P, {P}},
        {"something else: first free alternative", {{P, FMPortOther}}, false, 15037, {P, 15037}},
        {"alternatives held: the first adb or free one",
         {{P, FMPortOther}, {15037, FMPortOther}, {25037, FMPortAdb}}, false, 25037,
         {P, 15037, 25037}},
        {"everything held", {{P, 2}, {15037, 2}, {25037, 2}, {35037, 2}, {45037, 2}}, false, P,
         {P, 15037, 25037, 35037, 45037}},
    };
    for (const Case &c : cases) {
        std::vector<int> probed;
        // The two callbacks take the place of the live probe and owner lookup, so the result
        // depends on the table alone and not on what this machine has running.
        const int port = FMChooseAdbPort(
            P, alts,
            [&](int p) {
                probed.push_back(p);
                auto it = c.answers.find(p);
                return it == c.answers.end() ? int(FMPortFree) : it->second;
            },
            [&](int p) {
                // Ownership excuses a missing adb answer on the preferred port only; an
                // alternative must be free or answer for itself.
                EXPECT_EQ(p, P) << c.what;
                return c.ownerIsAdb;
            });
        EXPECT_EQ(port, c.expected) << c.what;
        EXPECT_EQ(probed, c.probed) << c.what;
    }
}

TEST(FMAdbPortAnswer, ProbesWithHostVersionAndJudgesTheReply) {
    EXPECT_EQ(FMAdbPortAnswer(FMTestListener::freePort()), FMPortFree);
    // Numbers outside 1 to 65535 are reported as free, not as an error.
    EXPECT_EQ(FMAdbPortAnswer(0), FMPortFree);
    EXPECT_EQ(FMAdbPortAnswer(70000), FMPortFree);

    // The first four bytes decide, and case counts: OKAY or FAIL means adb, even when FAIL turns
    // the request down or nothing follows OKAY.
    const std::vector<std::pair<std::string, int>> replies = {
        {"OKAY0004002a", FMPortAdb},
        {"FAIL0010unknown host svc", FMPortAdb},
        {"OKAY", FMPortAdb},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", FMPortOther},
        {"OKA", FMPortOther},    // closes before four bytes
        {"okay", FMPortOther},
        {"", FMPortOther},       // accepts and closes without a word
    };
    for (const auto &[reply, answer] : replies) {
        // A new listener for each reply, so received() holds the bytes of this one probe.
        auto l = FMTestListener::replying(reply);
        EXPECT_EQ(FMAdbPortAnswer(l.port()), answer) << reply;
        // An adb request starts with its length as four hex digits: 000c is 12, the length of
        // "host:version". The listener stores the request before it replies or closes, so it is
        // there once the probe returns.
        EXPECT_EQ(l.received(), "000chost:version") << reply;
    }
}

TEST(FMAdbPortAnswer, SilentListenerIsNotAdbAfterTheReceiveTimeOut) {
    // The connection itself succeeds, so the probe gets as far as waiting for a reply that never
    // comes.
    auto l = FMTestListener::silent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FMAdbPortAnswer(l.port()), FMPortOther);
    // Bounded by the 1 s receive time-out (a guard against a probe that waits for ever).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

namespace {

// The fake "adb" program: its pid and the port it listens on.
struct FakeAdb {
    FMChild child;
    int port = 0;
    // Returns only after the program has written its port as a line on its output, so a test can
    // use the port at once. If the spawn fails the port stays 0, which the test asserts against.
    FakeAdb() {
        FMSpawnSpec spec;
        spec.argv = {BM_FAKE_ADB};
        spec.out = FMStdio::Pipe;
        if (!FMSpawn(spec, child))
            return;
        std::string line;
        char c;
        // Reads byte by byte up to the newline. If the program ends without writing, read returns
        // 0, the line stays empty and atoi gives port 0.
        while (::read(child.outFd, &c, 1) == 1 && c != '\n')
            line += c;
        port = std::atoi(line.c_str());
    }
    // SIGKILL cannot be ignored, so the wait that follows ends, and it reaps the child so that no
    // zombie outlives the test.
    ~FakeAdb() {
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
        if (child.outFd >= 0)
            ::close(child.outFd);
    }
};

}  // namespace

TEST(FMAdbPortChoice, HeldByAListenerThatIsNotAdbMovesToTheFirstFreeAlternative) {
    // The test's own ports play 5037 and the alternatives.
    auto held = FMTestListener::replying("SSH-2.0-OpenSSH_9.2\r\n");
    // Accepts connections at kernel level but never answers, so the choice has to pass over it as
    // held by something else.
    auto heldAlt = FMTestListener::silent();
    const int freeAlt = FMTestListener::freePort();
    EXPECT_FALSE(FMPortOwnerIsAdb(held.port()));
    // The listeners live in this process, so the lookup must find the test's own pid.
    EXPECT_EQ(FMPortOwner(held.port()), ::getpid());
    EXPECT_EQ(FMChooseAdbPort(held.port(), {heldAlt.port(), freeAlt}), freeAlt);

    // A fake adb answering on the preferred port is shared.
    auto adb = FMTestListener::replying("OKAY0004002a");
    // The owner is still this test program, which is not an adb, so here the answer alone makes
    // the port shareable.
    EXPECT_EQ(FMChooseAdbPort(adb.port(), {freeAlt}), adb.port());
}

TEST(FMAdbPortChoice, AnAdbProgramThatDoesNotAnswerYetKeepsThePort) {
    FakeAdb adb;
    // With port 0 the checks below would say nothing about the spawned program.
    ASSERT_GT(adb.port, 0);
    EXPECT_EQ(FMPortOwner(adb.port), adb.child.pid);
    EXPECT_TRUE(FMPortOwnerIsAdb(adb.port));
    EXPECT_EQ(FMPortOwnerName(adb.port), "adb");
    // A free alternative is on offer, so getting the held port back shows that it was kept on
    // purpose.
    EXPECT_EQ(FMChooseAdbPort(adb.port, {FMTestListener::freePort()}), adb.port);

    // Without a holder the three lookups give 0, false and an empty name, so "nobody" needs no
    // separate error.
    const int nobody = FMTestListener::freePort();
    EXPECT_EQ(FMPortOwner(nobody), 0);
    EXPECT_FALSE(FMPortOwnerIsAdb(nobody));
    EXPECT_EQ(FMPortOwnerName(nobody), "");
}

class FMPortOwnerBundle : public FMTestEnv {};

TEST_F(FMPortOwnerBundle, ProgramInsideABundleIsNamedByItsInfoPlist) {
    // The fake adb copied into a bundle's MacOS folder, with and without a display name.
    const std::string bundle = root + "/Other Mirror.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    // The program has to run from this copy, because the bundle is found from the path of the
    // process that holds the port.
    fs::copy_file(BM_FAKE_ADB, bundle + "/Contents/MacOS/adb");
    // Rewritten while the program keeps running: the name has to follow the file on each call, so
    // a remembered name would fail the later checks.
    auto plist = [&](const std::string &keys) {
        FMWriteFile(bundle + "/Contents/Info.plist",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                        keys + "</dict></plist>\n");
    };
    FMSpawnSpec spec;
    spec.argv = {bundle + "/Contents/MacOS/adb"};
    spec.out = FMStdio::Pipe;
    FMChild child;
    ASSERT_TRUE(FMSpawn(spec, child));
    std::string line;
    char c;
    // The first line of output is the port; once it has arrived the program can be looked up.
    while (::read(child.outFd, &c, 1) == 1 && c != '\n')
        line += c;
    const int port = std::atoi(line.c_str());

    // The display name wins over the bundle name, and with neither the program's file name is
    // used. The three steps take the keys away one by one: "Other Mirror", then "OtherMirror",
    // then "adb".
    plist("<key>CFBundleName</key><string>OtherMirror</string>"
          "<key>CFBundleDisplayName</key><string>Other Mirror</string>");
    EXPECT_EQ(FMPortOwnerName(port), "Other Mirror");
    plist("<key>CFBundleName</key><string>OtherMirror</string>");
    EXPECT_EQ(FMPortOwnerName(port), "OtherMirror");
    plist("");
    EXPECT_EQ(FMPortOwnerName(port), "adb");

    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.outFd);
}

TEST(FMTCPReachable, NumericHostsOnlyWithinTheTimeOut) {
    // A completed connection is enough to count as reachable; nobody has to accept it or send
    // anything.
    auto l = FMTestListener::silent();
    EXPECT_TRUE(FMTCPReachable("127.0.0.1", l.port(), 300));
    EXPECT_FALSE(FMTCPReachable("127.0.0.1", FMTestListener::freePort(), 300));
    // Names are never looked up, not even "localhost".
    EXPECT_FALSE(FMTCPReachable("localhost", l.port(), 300));
    EXPECT_FALSE(FMTCPReachable("[127.0.0.1]", l.port(), 300));
    EXPECT_FALSE(FMTCPReachable("", l.port(), 300));
    EXPECT_FALSE(FMTCPReachable("127.0.0.1", 0, 300));
    // One past the highest port. Cut down to 16 bits it would become 0, so the range has to be
    // checked before the number is converted.
    EXPECT_FALSE(FMTCPReachable("127.0.0.1", 65536, 300));
}

// ---- the environment of children -------------------------------------------------------------

class FMChildEnvironment : public FMTestEnv {};

TEST_F(FMChildEnvironment, EveryChildInheritsTheAdbPortAndTheApplicationsFolders) {
    ::setenv("ADB_MDNS", "1", 1);  // overwritten, whatever the user had
    // Changes the environment of this process, and the spawn below names no variables of its own,
    // so what `env` prints is what a child inherits.
    FMExportChildEnvironment(25037);
    FMSpawnSpec spec;
    spec.argv = {"/usr/bin/env"};
    spec.out = FMStdio::Pipe;
    const FMRunResult r = FMRun(spec);
    ASSERT_TRUE(r.started);
    std::map<std::string, std::string> env;
    std::istringstream in(r.out);
    // Splits at the first '=', so a value may contain more of them. In a line without one, find
    // gives npos and npos + 1 wraps to 0, which makes the whole line both key and value.
    for (std::string l; std::getline(in, l);)
        env[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
    // Looking up a missing variable yields an empty string, so one that was not exported fails the
    // comparison.
    EXPECT_EQ(env["ADB_MDNS"], "0");
    EXPECT_EQ(env["ADB_EMU"], "0");
    EXPECT_EQ(env["ANDROID_ADB_SERVER_PORT"], "25037");
    // The pid of the exporting process, not of the child that reads it.
    EXPECT_EQ(env["BM_APP_PID"], std::to_string(::getpid()));
    EXPECT_EQ(env["BM_SUPPORT_DIR"], root + "/data/BriskoMirror");
    EXPECT_EQ(env["BM_LOG"], root + "/state/BriskoMirror/BriskoMirror.log");
}

// ---- the administrator step ------------------------------------------------------------------

class FMAuthorize : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        bundle = root + "/Brisko Mirror.app";
        fs::create_directories(bundle + "/Contents/Resources");
        FMPaths::setBundleDir(bundle);
        // The sink may be called from another thread, so it appends under the mutex that
        // logLines() also takes.
        FMSetSystemLogSink([this](const QString &line) {
            std::lock_guard g(mutex);
            systemLog.push_back(line.toStdString());
        });
    }
    void TearDown() override {
        // The sink holds `this`, so it must be gone before the fixture is destroyed.
        FMSetSystemLogSink({});
        FMPaths::setBundleDir("");
        FMTestEnv::TearDown();
    }
    // The bundle's swap script: writes each of its arguments on a line of its own to `out`.
    std::string carry(const std::string &out) {
        const std::string script = "#!/bin/bash\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   out + "'\n";
        // The text is also returned, so that a test can place an identical copy elsewhere, which
        // is what the administrator step accepts.
        FMWriteFile(FMBundleSwapScript(), script);
        return script;
    }
    std::vector<std::string> logLines() {
        std::lock_guard g(mutex);
        return systemLog;
    }

    std::string bundle;
    std::mutex mutex;
    std::vector<std::string> systemLog;
};

TEST_F(FMAuthorize, TheBundlesScriptRunsThroughBashWithEveryArgumentUnchanged) {
    const std::string out = root + "/args.txt";
    const std::string script = carry(out);
    // The updater runs a copy in the temporary folder.
    const std::string copy = root + "/tmp/bm-update-swap.sh";
    FMWriteFile(copy, script);

    // Spaces, quotes, backslashes, `$(id)`, a glob and an empty word: if the arguments were ever
    // joined and parsed again by a shell, at least one would change or vanish.
    const std::vector<std::string> words = {"--swap", "/Applications/Brisko Mirror.app",
                                            "a \"quoted\" word", "back\\slash\\\\", "$(id) `x` *",
                                            "'single'", ""};
    std::vector<std::string> args{copy};
    args.insert(args.end(), words.begin(), words.end());
    FMFakeElevator elevator;
    // Makes the fake elevator run the command itself, which is what fills args.txt.
    elevator.direct = true;
    EXPECT_EQ(FMAuthorizeMain(args, elevator), 0);

    ASSERT_EQ(elevator.calls().size(), 1u);
    const auto call = elevator.calls()[0];
    // The path of the copy, the first argument, is replaced by bash and the bundle's script;
    // everything after it is passed on in order.
    std::vector<std::string> expected{"/bin/bash", FMBundleSwapScript()};
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(call.argv, expected) << "the bundle's own file runs, not the copy that was checked";
    EXPECT_EQ(call.prompt, L("update.adminPrompt"));
    EXPECT_FALSE(call.prompt.isEmpty());

    // Builds the expected file: one line for each word, with the empty last word leaving an empty
    // line.
    std::string got;
    for (const auto &w : words)
        got += w + "\n";
    EXPECT_EQ(FMReadFile(out), got);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(FMAuthorize, AnyOtherScriptIsRefusedWithoutAsking) {
    const std::string out = root + "/args.txt";
    const std::string script = carry(out);
    const std::string other = root + "/tmp/other.sh";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"changed by one byte", script + "rm -rf \"$HOME\"\n"},
        {"empty", ""},
        {"missing", "<none>"},
        {"a folder", "<dir>"},
    };
    FMFakeElevator elevator;
    elevator.direct = true;
    for (const auto &[what, text] : refused) {
        // Clears what the row before left, as a file, a folder or nothing may be needed at the
        // same path.
        fs::remove_all(other);
        if (text == "<dir>")
            fs::create_directories(other);
        else if (text != "<none>")
            FMWriteFile(other, text);
        EXPECT_EQ(FMAuthorizeMain({other, "--swap", "a", "b", "c"}, elevator), 1) << what;
    }
    // One elevator serves every row, so an empty list proves that no refused script got as far as
    // the password prompt.
    EXPECT_TRUE(elevator.calls().empty());
    EXPECT_FALSE(fs::exists(out));
    const auto lines = logLines();
    // One log line for each refusal; the count is asserted first so that an empty log cannot pass
    // the loop.
    ASSERT_EQ(lines.size(), refused.size());
    for (const auto &l : lines)
        EXPECT_EQ(l, "update: admin step refused (not the bundle's swap script)");

    // A bundle that carries no swap script refuses everything, even an empty file.
    fs::remove(FMBundleSwapScript());
    FMWriteFile(other, "");
    EXPECT_EQ(FMAuthorizeMain({other}, elevator), 1);
    FMPaths::setBundleDir(root + "/not-a-bundle");
    EXPECT_EQ(FMAuthorizeMain({other}, elevator), 1);
    EXPECT_TRUE(elevator.calls().empty());
}

TEST_F(FMAuthorize, ACancelledOrFailedStepIsOneWithTheErrorNumberInTheSystemLog) {
    const std::string script = carry(root + "/args.txt");
    const std::string copy = root + "/tmp/bm-update-swap.sh";
    FMWriteFile(copy, script);
    FMFakeElevator elevator;
    // pkexec itself exits with 126 when the dialog is dismissed and 127 when authorization fails;
    // -1 is what FMPkexecElevator returns when its program cannot be started.
    for (int error : {126, 127, -1}) {
        elevator.answer = error;
        // Every failure is flattened to exit status 1, so the log is the only place where the
        // different numbers survive.
        EXPECT_EQ(FMAuthorizeMain({copy, "--restore", "a", "b"}, elevator), 1);
    }
    // The script itself failing counts the same.
    FMWriteFile(FMBundleSwapScript(), "exit 4\n");
    // Must match the bundle's new script byte for byte, or the step would be refused before
    // anything ran and no 4 would be logged.
    FMWriteFile(copy, "exit 4\n");
    FMFakeElevator direct;
    direct.direct = true;
    EXPECT_EQ(FMAuthorizeMain({copy}, direct), 1);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"update: admin step not done (126)",
                                                    "update: admin step not done (127)",
                                                    "update: admin step not done (-1)",
                                                    "update: admin step not done (4)"}));
}

TEST_F(FMAuthorize, PkexecThatCannotBeStartedIsAFailure) {
    FMPkexecElevator missing(root + "/no/pkexec");
    EXPECT_EQ(missing.run({"/bin/true"}, "prompt"), -1);
    // A stand-in for pkexec: gets the program and its words after its own path.
    const std::string fake = root + "/pkexec";
    // Exits 0 only when the second argument is the single word `a b`, so it tells whether word
    // boundaries survive the elevator.
    FMWriteFile(fake, "#!/bin/sh\n[ \"$1\" = /bin/bash ] && [ \"$2\" = 'a b' ] && exit 0\nexit 126\n");
    fs::permissions(fake, fs::perms::owner_all);
    FMPkexecElevator stand(fake);
    EXPECT_EQ(stand.run({"/bin/bash", "a b"}, "prompt"), 0);
    // Here `$2` is just `a`, the test in the script fails and its 126 comes back unchanged.
    EXPECT_EQ(stand.run({"/bin/bash", "a", "b"}, "prompt"), 126);
}

// ---- the executable ----------------------------------------------------------------------------

class FMExecutable : public FMTestEnv {
protected:
    // Runs the built program to its end and collects both outputs. A mode that hangs is ended
    // after 30 s, with 2 s more before it is killed, so it cannot stall the test run.
    FMRunResult run(const std::vector<std::string> &args) {
        FMSpawnSpec spec;
        spec.argv = {std::string(BM_BUNDLE_DIR) + "/Contents/MacOS/BriskoMirror"};
        spec.argv.insert(spec.argv.end(), args.begin(), args.end());
        spec.out = FMStdio::Pipe;
        spec.err = FMStdio::Pipe;
        return FMRun(spec, {.timeout = 30s, .killAfter = 2s, .onTimeout = {}});
    }
};

TEST_F(FMExecutable, AuthorizeModeRefusesAForeignScriptWithoutAWindow) {
    const std::string other = root + "/tmp/other.sh";
    // Leaves the file `ran` behind if it is ever executed, which makes its absence below a real
    // check.
    FMWriteFile(other, "#!/bin/bash\ntouch '" + root + "/ran'\n");
    // No display at all: the mode never opens a connection to one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // With the xcb platform demanded and no display to connect to, creating a GUI application
    // would abort the process, so an exit status of 1 shows that the refusal comes first.
    const FMRunResult r = run({"--bm-authorize", other, "--swap", "a"});
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status.termination(), 1);
    // The refusal also reaches standard error, where whoever started the process can read it.
    EXPECT_NE(r.err.find("update: admin step refused"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root + "/ran"));
}

TEST_F(FMExecutable, ViewerModeRunsTheViewerWhichFindsNoDeviceHere) {
    const FMRunResult r = run({"--ipad-viewer", "00008110-001A2D3C", "quiet"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status.termination(), 3) << r.err;
    // A refused uid ends with the same status 3 as a device that is not found, so the status alone
    // does not tell the two apart.
    EXPECT_EQ(run({"--ipad-viewer", "../dev"}).status.termination(), 3);
}

TEST_F(FMExecutable, NormalModeRunsUntilAQuitSignalAndThenEndsCleanly) {
    FMTestApp();
    const std::string app = root + "/Apps/Brisko Mirror.app";
    FMCopyBundle(app);
    // Any other words are ignored (a lone special flag, --version too); each quit signal goes
    // through termination, which ends the process normally.
    struct Case {
        const char *arg;
        int sig;
    };
    for (const Case &c : {Case{"--ipad-viewer", SIGTERM}, Case{"-psn_0_1", SIGINT},
                          Case{"--version", SIGHUP}}) {
        SCOPED_TRACE(c.arg);
        FMSpawnSpec spec;
        spec.argv = {app + "/Contents/MacOS/BriskoMirror", c.arg};
        FMChild child;
        ASSERT_TRUE(FMSpawn(spec, child));
        const std::string seen = root + "/data/BriskoMirror/seen_version";
        // The file serves as the sign that start-up has got far enough. A signal sent right after
        // the spawn could arrive before the program handles it and end the process by its default
        // action.
        EXPECT_TRUE(FMPumpUntil([&] { return fs::exists(seen); }));
        EXPECT_EQ(FMReadFile(seen), BM_VERSION);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
        // ended.
        EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "still running";
        ::kill(child.pid, c.sig);
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        // WIFEXITED is false for a process that a signal killed, so this tells an orderly quit
        // from the signal's default action.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        // Otherwise the next round would find the old seen_version at once and send its signal too
        // early.
        fs::remove_all(root + "/data/BriskoMirror");
    }
}
