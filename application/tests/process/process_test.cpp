/*
 * Runs real shells and sleeps to check how children are started, timed out, watched, signalled and
 * looked up in /proc. FMRun carries a child through to its exit status, while FMSpawn hands back a
 * pid that the test must see ended and reaped, by waitpid or by an exit watch. Watch callbacks
 * arrive through the Qt event loop, so those tests call FMTestApp first and pump until the result
 * is there. The /proc checks go from live processes and sockets to table files under a test root
 * and then to parsers fed with plain text.
 */
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// The default pipe is for FMRun to collect from; tests that use FMSpawn and read no output pass
// Null instead.
FMSpawnSpec sh(const std::string &script, FMStdio out = FMStdio::Pipe) {
    FMSpawnSpec s;
    s.argv = {"/bin/sh", "-c", script};
    s.out = out;
    return s;
}

// A final newline adds no empty last element: "a\nb\n" gives two lines. The exact line counts
// below rely on this.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

}  // namespace

TEST(FMProcessRun, RunCollectsOutputAndExitStatus) {
    auto r = FMRun(sh("printf 'one\\ntwo'; printf 'err' >&2; exit 5"));
    ASSERT_TRUE(r.started);
    // The second word has no newline, so this also shows that the output is returned to the byte,
    // with nothing added or trimmed.
    EXPECT_EQ(r.out, "one\ntwo");
    EXPECT_EQ(r.err, "") << "standard error goes to /dev/null unless piped";
    EXPECT_TRUE(r.status.known);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 5);
    EXPECT_EQ(r.status.termination(), 5);
    EXPECT_FALSE(r.timedOut);

    auto spec = sh("printf 'err' >&2");
    spec.err = FMStdio::Pipe;
    EXPECT_EQ(FMRun(spec).err, "err");

    FMSpawnSpec missing;
    missing.argv = {"/nonexistent/program"};
    // A program that cannot be executed shows up as not started, not as a child with some exit
    // code.
    EXPECT_FALSE(FMRun(missing).started);
}

TEST(FMProcessRun, DeadlineSendsTermThenKill) {
    int timeouts = 0;
    FMRunOptions o;
    // SIGTERM is due 200 ms after the start and SIGKILL 300 ms after that, so a child that ignores
    // the first is killed at about 500 ms.
    o.timeout = 200ms;
    o.killAfter = 300ms;
    o.onTimeout = [&] { ++timeouts; };
    auto start = FMSteady::now();
    // With exec, sleep takes over the shell's pid and receives the SIGTERM itself; otherwise it
    // could outlive the shell and keep the pipe open.
    auto r = FMRun(sh("echo partial; exec sleep 100"), o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.killed) << "sleep ends at the SIGTERM";
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_EQ(r.status.signal, SIGTERM);
    // Counted before the next run, because the same options and counter are used again below.
    EXPECT_EQ(timeouts, 1);

    // A child that ignores SIGTERM gets SIGKILL; its own child keeps the pipe open, which must
    // not keep the call waiting.
    r = FMRun(sh("trap '' TERM; echo started; sleep 100 & while :; do sleep 1; done"), o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.killed);
    EXPECT_EQ(r.status.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    // The bound covers both runs. Waiting for the end of the pipe would take about 100 s, as the
    // background sleep holds it that long.
    EXPECT_LT(FMSteady::now() - start, 20s);

    // SIGTERM only: the child that ignores it runs on until it ends by itself.
    o.killAfter = 0s;
    r = FMRun(sh("trap '' TERM; sleep 1; echo outlived"), o);
    // The deadline passed although the child then ended with code 0, so timedOut has to be read
    // apart from the exit status.
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.out, "outlived\n");
    EXPECT_EQ(r.status.code, 0);
}

TEST(FMProcessRun, ChildInheritsOnlyStandardDescriptors) {
    // A descriptor of ours without close-on-exec, at a high number and at 3.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 77 would reach the child unless the
    // spawn closes it.
    ASSERT_EQ(::dup2(leaky, 77), 77);
    // ls runs as a child of the shell and lists the shell's descriptors.
    auto r = FMRun(sh("ls -1 /proc/$$/fd; readlink /proc/$$/fd/0"));
    ::close(77);
    ::close(leaky);
    auto l = lines(r.out);
    // Three descriptors and the readlink answer make four lines; one inherited descriptor would
    // make five.
    ASSERT_EQ(l.size(), 4u) << r.out;
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 3),
              (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(l[3], "/dev/null") << "standard input";
}

TEST(FMProcessRun, EnvironmentAndSignalsAreSetForTheChild) {
    // The shell reads its own status with builtins: a forked reader would catch the shell with
    // the signals blocked that it blocks around fork and wait.
    auto spec = sh("echo \"$BM_ONE|$HOME_IS_KEPT\"; while read -r k v; do case $k in "
                   "SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status");
    ::setenv("HOME_IS_KEPT", "yes", 1);
    // Built after the setenv above, so that the list holds the inherited HOME_IS_KEPT next to the
    // added BM_ONE; the shell's first line, "1|yes", shows both.
    spec.env = FMEnvironWith({{"BM_ONE", "1"}, {"PATH", "/usr/bin:/bin"}});
    // The application may block or ignore signals; the child starts with neither.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask and an ignored signal both survive fork and exec, so the child has them clear
    // only if the spawn resets them. Both are put back right after the run, since later tests
    // share this process.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
    auto r = FMRun(spec);
    ::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(l[0], "1|yes");
    // Masks of signals 1 to 31 (what lies above belongs to the C library).
    auto mask = [](const std::string &line) {
        // The text after the space is a hexadecimal mask in which signal n is bit n-1. SIGUSR1,
        // number 10, would show as 0x200 and SIGPIPE, number 13, as 0x1000; the constant keeps
        // bits 0 to 30.
        return std::stoull(line.substr(line.find(' ') + 1), nullptr, 16) & 0x7fffffffULL;
    };
    EXPECT_EQ(mask(l[1]), 0u) << l[1];
    EXPECT_EQ(mask(l[2]), 0u) << l[2];
}

TEST(FMProcessRun, ExitWatchReportsExitCodeAndSignal) {
    FMTestApp();
    FMChild a, b;
    ASSERT_TRUE(FMSpawn(sh("exit 5", FMStdio::Null), a));
    ASSERT_TRUE(FMSpawn(sh("exec sleep 100", FMStdio::Null), b));
    std::optional<FMExitStatus> sa, sb;
    bool onMain = false;
    auto wa = FMWatchExit(a.pid, [&](FMExitStatus s) {
        sa = s;
        // Records the thread the callback runs on: it must be the application's, so that callers
        // may touch their own state without a lock.
        onMain = QCoreApplication::instance()->thread() == QThread::currentThread();
    });
    auto wb = FMWatchExit(b.pid, [&](FMExitStatus s) { sb = s; });
    ASSERT_TRUE(FMPumpUntil([&] { return sa.has_value(); }));
    EXPECT_TRUE(sa->known && sa->exited);
    EXPECT_EQ(sa->code, 5);
    EXPECT_TRUE(onMain);
    // Two children are watched at once, and the end of one must not be reported for the other.
    EXPECT_FALSE(sb.has_value());
    ::kill(b.pid, SIGKILL);
    ASSERT_TRUE(FMPumpUntil([&] { return sb.has_value(); }));
    EXPECT_TRUE(sb->known);
    EXPECT_FALSE(sb->exited);
    EXPECT_EQ(sb->signal, SIGKILL);
    // Both were reaped by the watch: no zombie is left.
    EXPECT_EQ(::waitpid(a.pid, nullptr, WNOHANG), -1);
    // -1 says the pid is no longer our child. A zombie would return its pid here, and a running
    // child 0.
    EXPECT_EQ(::waitpid(b.pid, nullptr, WNOHANG), -1);
}

namespace {

// A zombie keeps its /proc entry, so false means that the process was reaped and not merely that
// it ended.
bool procEntryExists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Lets the loop deliver anything still pending.
void turnLoop() {
    bool turned = false;
    // The queued call lines up behind what was posted to the application before it, so once it has
    // run, an earlier queued callback has had its turn.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { turned = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(FMPumpUntil([&] { return turned; }));
}

}  // namespace

TEST(FMProcessRun, CancelledExitWatchNeverFiresAndStillReapsTheChild) {
    FMTestApp();
    FMChild c;
    ASSERT_TRUE(FMSpawn(sh("exec sleep 100", FMStdio::Null), c));
    bool fired = false;
    auto w = FMWatchExit(c.pid, [&](FMExitStatus) { fired = true; });
    // Cancelled while the child still runs, so that its end falls wholly under the cancelled
    // watch.
    w->cancel();
    ::kill(c.pid, SIGKILL);
    // No zombie stays behind: the process entry goes once it has been reaped.
    EXPECT_TRUE(FMPumpUntil([&] { return !procEntryExists(c.pid); }));
    // The entry can vanish before a callback would be delivered; without this turn the check below
    // could pass too early.
    turnLoop();
    EXPECT_FALSE(fired);

    // A pid that is already gone is reported once, with an unknown status.
    std::optional<FMExitStatus> gone;
    // The child was reaped above, so its wait status can no longer be had; the watch must still
    // answer instead of staying silent.
    auto w2 = FMWatchExit(c.pid, [&](FMExitStatus s) { gone = s; });
    ASSERT_TRUE(FMPumpUntil([&] { return gone.has_value(); }));
    EXPECT_FALSE(gone->known);
}

// Without a pidfd (the descriptor table is full) a running child is never reported ended: the
// watch retries, and a child that ends meanwhile is reported from its wait status.
TEST(FMProcessRun, ExitWatchWithoutAPidfdNeverReportsARunningChildEnded) {
    FMTestApp();
    struct Case {
        const char *name;
        int failures;  // calls that fail before pidfds can be had again; -1: never again
        int error;
    };
    for (const Case &k : {Case{"table full for a while", 3, EMFILE},
                          Case{"system table full for good", -1, ENFILE}}) {
        SCOPED_TRACE(k.name);
        FMChild c;
        ASSERT_TRUE(FMSpawn(sh("exec sleep 100", FMStdio::Null), c));
        int calls = 0;
        // Takes the place of the call that opens the pidfd and fails as the system would, with -1
        // and errno set.
        auto opener = [&](pid_t pid) {
            ++calls;
            // With failures at 3, calls 1 to 3 fail and call 4 opens a real pidfd; with -1 every
            // call fails.
            if (k.failures < 0 || calls <= k.failures) {
                errno = k.error;
                return -1;
            }
            return FMPidfdOpen(pid);
        };
        std::optional<FMExitStatus> status;
        auto w = FMWatchExit(c.pid, [&](FMExitStatus s) { status = s; }, opener);
        // Four calls cover both cases: the first has just got its pidfd, the second has failed
        // four times and must still be retrying.
        ASSERT_TRUE(FMPumpUntil([&] { return calls >= 4; }));
        turnLoop();
        EXPECT_FALSE(status.has_value()) << "a running child was reported ended";
        ::kill(c.pid, SIGKILL);
        ASSERT_TRUE(FMPumpUntil([&] { return status.has_value(); }));
        // A known status with the signal shows that the end was read by waiting for the child, in
        // the second case without any pidfd.
        EXPECT_TRUE(status->known);
        EXPECT_EQ(status->signal, SIGKILL);
        EXPECT_FALSE(procEntryExists(c.pid));
    }
}

TEST(FMProcessRun, SignalsReachOnlyTheExpectedProgram) {
    FMChild c;
    ASSERT_TRUE(FMSpawn(sh("exec sleep 100", FMStdio::Null), c));
    // Just after the spawn the pid may still show the shell, and a check against the program would
    // then compare with the wrong one.
    ASSERT_TRUE(FMPumpUntil([&] { return FMProcExe(c.pid).find("sleep") != std::string::npos; }));
    // Read from /proc because the path of the real file behind `sleep` differs between systems.
    const std::string sleepExe = FMProcExe(c.pid);
    // Another program's path, or an argument it does not have: nothing is sent.
    EXPECT_EQ(FMSignal(c.pid, SIGTERM, {"/bin/sh", ""}), FMSignalResult::Mismatch);
    // The program is right but was started with "100", so the argument alone must be enough to
    // refuse.
    EXPECT_EQ(FMSignal(c.pid, SIGTERM, {sleepExe, "200"}), FMSignalResult::Mismatch);
    // A program known by its name only: the test sees the pinned process.
    pid_t asked = 0;
    EXPECT_EQ(FMSignalIf(c.pid, SIGTERM, [&](pid_t p) { asked = p; return false; }), FMSignalResult::Mismatch);
    EXPECT_EQ(asked, c.pid);
    // 0 means the child exists and has not ended; a SIGTERM that got through would have ended the
    // sleep.
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), 0) << "the child got a signal meant for another";
    EXPECT_EQ(FMSignal(c.pid, SIGTERM, {sleepExe, "100"}), FMSignalResult::Sent);
    int st = 0;
    ASSERT_EQ(::waitpid(c.pid, &st, 0), c.pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    // Reaped: the pid is gone.
    EXPECT_EQ(FMSignal(c.pid, SIGTERM, {}), FMSignalResult::Gone);
    // A test that agrees does not help once the pid has no process: the answer is Gone, not
    // Mismatch.
    EXPECT_EQ(FMSignalIf(c.pid, SIGTERM, [](pid_t) { return true; }), FMSignalResult::Gone);

    // A zombie is gone too; an own child is signalled without a check.
    FMChild z;
    ASSERT_TRUE(FMSpawn(sh("exit 0", FMStdio::Null), z));
    auto zombie = [&] {
        const std::string stat = FMReadFile("/proc/" + std::to_string(z.pid) + "/stat");
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // state letter is looked for after the last one: "12 (sh) Z" matches from ") Z".
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
    };
    ASSERT_TRUE(FMPumpUntil(zombie));
    // The zombie is deliberately not reaped yet. A plain kill() would succeed on it, so Gone has
    // to come from a look at its state.
    EXPECT_EQ(FMSignal(z.pid, SIGTERM, {}), FMSignalResult::Gone);
    ::waitpid(z.pid, nullptr, 0);
    FMChild k;
    ASSERT_TRUE(FMSpawn(sh("exec sleep 100", FMStdio::Null), k));
    // No expected program is needed: until we reap our own child, its pid cannot pass to another
    // process.
    EXPECT_EQ(FMSignalChild(k.pid, SIGKILL), FMSignalResult::Sent);
    ASSERT_EQ(::waitpid(k.pid, &st, 0), k.pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(FMProcFS, ExeCommandLineEnvironmentAndIdentity) {
    FMSpawnSpec s;
    s.argv = {"/bin/sleep", "100"};
    // This list is the child's whole environment, with nothing of ours added, hence the size of 2
    // below. "OTHER=a=b" must be split at its first equals sign only.
    s.env = std::vector<std::string>{"BM_MARK=42", "OTHER=a=b"};
    FMChild c;
    ASSERT_TRUE(FMSpawn(s, c));
    // Until the child has exec'd, /proc shows our own program; the command line tells when.
    for (int i = 0; i < 2000 && FMProcCmdline(c.pid) != std::vector<std::string>{"/bin/sleep", "100"}; ++i)
        ::usleep(1000);
    EXPECT_EQ(FMProcCmdline(c.pid), (std::vector<std::string>{"/bin/sleep", "100"}));
    auto env = FMProcEnviron(c.pid);
    EXPECT_EQ(env["BM_MARK"], "42");
    EXPECT_EQ(env["OTHER"], "a=b");
    EXPECT_EQ(env.size(), 2u);
    // /bin/sleep resolves to the same file as the kernel's exe path, whatever links lie between.
    EXPECT_TRUE(FMProcIsProgram(c.pid, "/bin/sleep"));
    EXPECT_FALSE(FMProcIsProgram(c.pid, "/bin/sh"));
    EXPECT_TRUE(FMProcHasArg(c.pid, "100"));
    // Arguments are compared whole: "10" is merely the start of "100".
    EXPECT_FALSE(FMProcHasArg(c.pid, "10"));
    EXPECT_EQ(FMProcExe(getpid()), FMPaths::executable());
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    // Gone: nothing matches any more.
    EXPECT_FALSE(FMProcIsProgram(c.pid, "/bin/sleep"));
    // A process that has gone gives empty results, so callers need no separate check that it still
    // exists.
    EXPECT_TRUE(FMProcCmdline(c.pid).empty());
    EXPECT_EQ(FMProcExe(c.pid), "");
}

TEST(FMProcFS, ListenerOfALoopbackPortIsFound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then tells us.
    a.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    EXPECT_EQ(FMProcTCPListener(port), 0) << "bound but not listening";
    ASSERT_EQ(::listen(fd, 4), 0);
    // The answer is the pid that holds the listening socket, here the test itself; 0 stands for no
    // listener.
    EXPECT_EQ(FMProcTCPListener(port), getpid());
    ::close(fd);
    EXPECT_EQ(FMProcTCPListener(port), 0);
}

class FMProcNetTcp : public FMTestEnv {};

TEST_F(FMProcNetTcp, OnlyListeningSocketsOfThePortCount) {
    std::filesystem::create_directories(root + "/proc/net");
    const char *head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Ports are hexadecimal in this table: 13AD is 5037 and 3ABD is 15037. State 0A is a listening
    // socket and 01 an established one, so inode 222 must be left out although its local port
    // matches.
    FMWriteFile(root + "/proc/net/tcp",
                std::string(head) +
                    // 127.0.0.1:5037 listening, inode 111
                    "   0: 0100007F:13AD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
                    // 127.0.0.1:5037 established (a client), inode 222
                    "   1: 0100007F:13AD 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
                    // 0.0.0.0:15037 listening, inode 333
                    "   2: 00000000:3ABD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0 0 10 0\n"
                    "garbage line\n");
    FMWriteFile(root + "/proc/net/tcp6",
                std::string(head) +
                    // [::1]:5037 listening, inode 444
                    "   0: 00000000000000000000000001000000:13AD 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n");
    // Both tables are read, IPv4 first, which gives the order 111, 444.
    EXPECT_EQ(FMProcTCPListenInodes(5037, root + "/proc"), (std::vector<unsigned long>{111, 444}));
    EXPECT_EQ(FMProcTCPListenInodes(15037, root + "/proc"), (std::vector<unsigned long>{333}));
    EXPECT_TRUE(FMProcTCPListenInodes(25037, root + "/proc").empty());
    EXPECT_TRUE(FMProcTCPListenInodes(0, root + "/proc").empty());
}

TEST(FMProcNetTcpText, FieldsAreReadAsTheTableWritesThem) {
    const std::string head = "sl local rem st queues timer retr uid timeout inode\n";
    // Fills in the ten columns named in the head, with the inode as the tenth; a row that ends
    // earlier has no inode to read.
    auto row = [](const char *local, const char *state, const char *inode) {
        return std::string("0: ") + local + " 00000000:0000 " + state + " 0:0 00:0 0 1000 0 " + inode + " 1 0\n";
    };
    struct Case {
        const char *what;
        std::string table;
        std::vector<unsigned long> want;
    } cases[] = {
        {"listening rows of the port, in order",
         head + row("0100007F:13AD", "0A", "7") + row("00000000:13AD", "0A", "8") + row("0100007F:13AE", "0A", "9"),
         {7, 8}},
        {"other states and inode 0 are left out", head + row("0100007F:13AD", "01", "7") + row("0100007F:13AD", "0A", "0"),
         {}},
        {"the title line never counts", row("0100007F:13AD", "0A", "5") + row("0100007F:13AD", "0A", "6"), {6}},
        {"a last row without a newline, tabs and a carriage return",
         head + "0:\t0100007F:13AD 0 0A 0 0 0 0 0 11\r\n0: 0100007F:13AD 0 0A 0 0 0 0 0 12", {11, 12}},
        {"digits then other bytes, a plus sign, leading zeros",
         head + row("0100007F:13AD", "0A", "13x") + row("0100007F:13AD", "0A", "+14") +
             row("0100007F:13AD", "0A", "000000000000000000000000015"),
         {13, 14, 15}},
        {"no digits, a lone sign, an inode past an unsigned long, a short row",
         head + row("0100007F:13AD", "0A", "x1") + row("0100007F:13AD", "0A", "-") +
             row("0100007F:13AD", "0A", "99999999999999999999999") + "0: 0100007F:13AD 0 0A 0 0\n",
         {}},
        {"no colon in the local address", head + row("0100007F13AD", "0A", "16"), {}},
    };
    // Every table is searched for 5037, hexadecimal 13AD; 13AE is the port next to it. The first
    // line is dropped whatever it holds, so the table without a head loses inode 5 and keeps 6. An
    // inode is read from its leading digits: "13x" gives 13, while "x1" gives nothing.
    for (const Case &c : cases)
        EXPECT_EQ(FMParseTCPListenInodes(c.table, 5037), c.want) << c.what;
}

TEST(FMProcFSText, CommandLineAndEnvironmentFromTheirBytes) {
    using namespace std::string_literals;
    // An octal escape takes at most three digits, so "\0005037" is a NUL followed by 5037. The s
    // suffix keeps the embedded NULs in the string, and the last one ends an argument without
    // adding an empty one.
    EXPECT_EQ(FMParseProcCmdline("adb\0-P\0005037\0"s), (std::vector<std::string>{"adb", "-P", "5037"}));
    // Two NULs in a row enclose an empty argument, which is kept so that later ones do not move
    // up; the last argument counts without its NUL too.
    EXPECT_EQ(FMParseProcCmdline("a\0\0b"s), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(FMParseProcCmdline("").empty());
    // Entries without a name or without an equals sign are dropped, and of two entries with the
    // same name the first wins, so A stays 1.
    const auto env = FMParseProcEnviron("A=1\0=hidden\0NOVALUE\0B=x=y\0A=2\0"s);
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}}));
}
