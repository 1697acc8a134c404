#include "FMProcess.h"

#include "FMDispatch.h"
#include "FMProcFS.h"

#include <QCoreApplication>
#include <QTimer>

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

extern char **environ;

// glibc's <sys/pidfd.h> lacks C linkage for C++ here; the system calls are one line each.
static int pidfd_open(pid_t pid, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
static int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int FMPidfdOpen(pid_t pid) { return pidfd_open(pid, 0); }

FMExitStatus FMExitStatus::fromWait(int status) {
    FMExitStatus s;
    s.known = true;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

int FMExitStatus::termination() const {
    if (!known)
        return -1;
    return exited ? code : signal;
}

namespace {

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
    posix_spawnattr_t a;
    Attr() { posix_spawnattr_init(&a); }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

bool addStdio(FileActions &fa, FMStdio how, int target, int pipeWrite) {
    switch (how) {
    case FMStdio::Null:
        return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0) == 0;
    case FMStdio::Pipe:
        return posix_spawn_file_actions_adddup2(&fa.fa, pipeWrite, target) == 0;
    case FMStdio::Inherit:
        return true;
    }
    return false;
}

void closeFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

bool FMSpawn(const FMSpawnSpec &spec, FMChild &child, int *error) {
    child = {};
    auto fail = [&](int e) {
        if (error)
            *error = e;
        return false;
    };
    if (spec.argv.empty() || spec.argv[0].empty())
        return fail(EINVAL);

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    auto closePipes = [&] {
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        closeFd(errPipe[0]);
        closeFd(errPipe[1]);
    };
    if (spec.out == FMStdio::Pipe && pipe2(outPipe, O_CLOEXEC) != 0)
        return fail(errno);
    if (spec.err == FMStdio::Pipe && pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        closePipes();
        return fail(e);
    }

    FileActions fa;
    bool ok = posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              addStdio(fa, spec.out, 1, outPipe[1]) && addStdio(fa, spec.err, 2, errPipe[1]);
    // Passed descriptors go to 3, 4, ...; a source that is itself at or above 3 could be
    // overwritten by an earlier dup2, so each goes through a slot above them all first.
    const int base = 3;
    const int n = static_cast<int>(spec.passFds.size());
    int high = base + n;
    for (int fd : spec.passFds)
        high = std::max(high, fd + 1);
    for (int i = 0; ok && i < n; ++i)
        ok = posix_spawn_file_actions_adddup2(&fa.fa, spec.passFds[static_cast<std::size_t>(i)], high + i) == 0;
    for (int i = 0; ok && i < n; ++i)
        ok = posix_spawn_file_actions_adddup2(&fa.fa, high + i, base + i) == 0;
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&fa.fa, base + n) == 0;
    if (ok && !spec.cwd.empty())
        ok = posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd.c_str()) == 0;

    Attr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.newSession)
        flags |= POSIX_SPAWN_SETSID;
    ok = ok && posix_spawnattr_setsigmask(&attr.a, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attr.a, &all) == 0 &&
         posix_spawnattr_setflags(&attr.a, flags) == 0;
    if (!ok) {
        closePipes();
        return fail(ENOMEM);
    }

    std::vector<char *> argv;
    for (const auto &a : spec.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (spec.env) {
        for (const auto &e : *spec.env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa.fa, &attr.a, argv.data(),
                         spec.env ? envp.data() : environ);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (rc != 0) {
        closePipes();
        return fail(rc);
    }
    child.pid = pid;
    child.outFd = outPipe[0];
    child.errFd = errPipe[0];
    return true;
}

std::vector<std::string> FMEnvironWith(
    const std::vector<std::pair<std::string, std::string>> &set) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(set.begin(), set.end(),
                                    [&](const auto &kv) { return kv.first == name; });
        if (!replaced)
            env.push_back(std::move(entry));
    }
    for (const auto &[k, v] : set)
        env.push_back(k + "=" + v);
    return env;
}

namespace {

// The child of FMRun has not been reaped yet, so its pid is still its own.
void signalRunChild(int pidfd, pid_t pid, int sig) {
    if (pidfd < 0 || pidfd_send_signal(pidfd, sig) != 0)
        FMSignalChild(pid, sig);
}

}  // namespace

FMRunResult FMRun(const FMSpawnSpec &spec, const FMRunOptions &options) {
    FMRunResult r;
    FMChild child;
    if (!FMSpawn(spec, child))
        return r;
    r.started = true;

    int pidfd = FMPidfdOpen(child.pid);
    const bool hasDeadline = options.timeout > FMDuration::zero();
    const bool killArmed = options.killAfter > FMDuration::zero();
    const FMSteady::time_point termAt =
        FMSteady::now() + std::min<FMDuration>(options.timeout, std::chrono::hours(24 * 365));
    FMSteady::time_point killAt{};
    bool ended = false;
    char buf[16384];

    auto readInto = [&](int &fd, std::string &into) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            closeFd(fd);
    };

    while (!(ended && child.outFd < 0 && child.errFd < 0)) {
        const FMSteady::time_point now = FMSteady::now();
        if (hasDeadline && !r.timedOut && now >= termAt) {
            if (options.onTimeout)
                options.onTimeout();
            r.timedOut = true;
            signalRunChild(pidfd, child.pid, SIGTERM);
            killAt = now + std::min<FMDuration>(options.killAfter, std::chrono::hours(24));
        }
        if (r.timedOut && killArmed && !r.killed && now >= killAt) {
            r.killed = true;
            signalRunChild(pidfd, child.pid, SIGKILL);
        }
        if (ended) {
            // The child is gone: take what is left in the pipes without waiting for writers
            // that inherited them.
            for (int *fd : {&child.outFd, &child.errFd}) {
                if (*fd < 0)
                    continue;
                fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) | O_NONBLOCK);
                std::string &into = fd == &child.outFd ? r.out : r.err;
                for (;;) {
                    ssize_t n = ::read(*fd, buf, sizeof buf);
                    if (n > 0) {
                        into.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    break;
                }
                closeFd(*fd);
            }
            break;
        }

        int waitMs = -1;
        if (hasDeadline && !r.killed && !(r.timedOut && !killArmed)) {
            FMSteady::time_point next = r.timedOut ? killAt : termAt;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        if (pidfd < 0 && waitMs < 0)
            waitMs = 100;  // no pidfd: look at the child now and then
        pollfd fds[3];
        int n = 0;
        int outIx = -1, errIx = -1, pidIx = -1;
        if (child.outFd >= 0) {
            outIx = n;
            fds[n++] = {child.outFd, POLLIN, 0};
        }
        if (child.errFd >= 0) {
            errIx = n;
            fds[n++] = {child.errFd, POLLIN, 0};
        }
        if (pidfd >= 0) {
            pidIx = n;
            fds[n++] = {pidfd, POLLIN, 0};
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), waitMs);
        if (rc < 0 && errno != EINTR)
            break;
        if (rc > 0) {
            if (outIx >= 0 && fds[outIx].revents)
                readInto(child.outFd, r.out);
            if (errIx >= 0 && fds[errIx].revents)
                readInto(child.errFd, r.err);
            if (pidIx >= 0 && fds[pidIx].revents)
                ended = true;
        }
        if (pidfd < 0) {
            int st = 0;
            pid_t w = ::waitpid(child.pid, &st, WNOHANG);
            if (w == child.pid) {
                r.status = FMExitStatus::fromWait(st);
                ended = true;
                child.pid = -1;
            }
        }
    }
    closeFd(child.outFd);
    closeFd(child.errFd);
    if (child.pid > 0) {
        int st = 0;
        pid_t w;
        do {
            w = ::waitpid(child.pid, &st, 0);
        } while (w < 0 && errno == EINTR);
        if (w == child.pid)
            r.status = FMExitStatus::fromWait(st);
    }
    closeFd(pidfd);
    return r;
}

// ---- exit watch ----------------------------------------------------------------------------

namespace {

constexpr int kRetryMs = 100;  // how often a watch without a pidfd looks again

// waitpid on that pid alone, without blocking. `reaped` tells whether a status was taken;
// `stillOurs` whether the pid is a child of ours that has not ended yet.
struct ReapResult {
    bool reaped = false;
    bool stillOurs = false;
    FMExitStatus status;
};
ReapResult reapNow(pid_t pid) {
    ReapResult r;
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &st, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) {
        r.reaped = true;
        r.status = FMExitStatus::fromWait(st);
    } else if (w == 0) {
        r.stillOurs = true;
    }
    return r;
}

// Takes over the pid of a cancelled watch: reaps a child of ours once it ends, tells no one,
// and deletes itself. A pid that is not our child needs nothing.
class SilentReaper final : public QObject {
public:
    static void take(pid_t pid, int fd) {
        if (!QCoreApplication::instance()) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ReapResult now = reapNow(pid);
        if (!now.stillOurs) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        new SilentReaper(pid, fd);
    }

private:
    SilentReaper(pid_t pid, int fd) : QObject(QCoreApplication::instance()), m_pid(pid), m_fd(fd) {
        if (m_fd >= 0) {
            auto *n = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
            QObject::connect(n, &QSocketNotifier::activated, this, [this, n] {
                n->setEnabled(false);
                done();
            });
        } else {
            auto *t = new QTimer(this);
            QObject::connect(t, &QTimer::timeout, this, [this] {
                if (!reapNow(m_pid).stillOurs)
                    done();
            });
            t->start(kRetryMs);
        }
    }
    ~SilentReaper() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void done() {
        reapNow(m_pid);
        deleteLater();
    }

    pid_t m_pid;
    int m_fd;
};

class PidfdWatch final : public FMExitWatch {
public:
    PidfdWatch(pid_t pid, std::function<void(FMExitStatus)> onExit, FMPidfdOpener opener)
        : m_pid(pid), m_onExit(std::move(onExit)), m_opener(std::move(opener)),
          m_alive(std::make_shared<std::atomic<bool>>(true)) {
        if (!tryOpen()) {
            // No pidfd for now: look again now and then; a child of ours that ended meanwhile is
            // reported from its wait status.
            m_retry = std::make_unique<QTimer>();
            QObject::connect(m_retry.get(), &QTimer::timeout, m_retry.get(), [this] { retry(); });
            m_retry->start(kRetryMs);
        }
    }
    ~PidfdWatch() override { cancel(); }

    void cancel() override {
        if (!m_alive->exchange(false))
            return;
        m_notifier.reset();
        m_retry.reset();
        const int fd = m_fd;
        m_fd = -1;
        if (!m_gone)
            SilentReaper::take(m_pid, fd);
        else if (fd >= 0)
            ::close(fd);
    }
    pid_t pid() const override { return m_pid; }

private:
    // True when the watch is settled: a pidfd is watched, or the pid is known to be gone.
    bool tryOpen() {
        errno = 0;
        m_fd = m_opener ? m_opener(m_pid) : FMPidfdOpen(m_pid);
        if (m_fd >= 0) {
            m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
            QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                             [this] { fired(); });
            return true;
        }
        m_fd = -1;
        if (errno != ESRCH)
            return false;
        // The kernel has no such process: reported from the loop, as a watch would.
        m_gone = true;
        auto alive = m_alive;
        auto cb = m_onExit;
        const pid_t pid = m_pid;
        FMMainQueue()->async([alive, cb, pid] {
            if (alive->exchange(false))
                cb(reapNow(pid).status);
        });
        return true;
    }

    void retry() {
        ReapResult r = reapNow(m_pid);
        if (r.reaped) {
            report(r.status);
            return;
        }
        if (tryOpen())
            m_retry.release()->deleteLater();
    }

    void fired() {
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
        closeFd(m_fd);
        report(reapNow(m_pid).status);
    }

    void report(FMExitStatus status) {
        if (!m_alive->exchange(false))
            return;
        m_gone = true;
        if (m_retry)
            m_retry.release()->deleteLater();
        auto cb = m_onExit;  // the callback may destroy this watch
        cb(status);
    }

    pid_t m_pid;
    int m_fd = -1;
    bool m_gone = false;
    std::function<void(FMExitStatus)> m_onExit;
    FMPidfdOpener m_opener;
    std::shared_ptr<std::atomic<bool>> m_alive;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_retry;
};

// The process's state letter from /proc/PID/stat ('Z' for a zombie); 0 when unreadable.
char procState(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *paren = std::strrchr(buf, ')');  // the command name may hold spaces and ')'
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

FMSignalResult sendThrough(int fd, int sig) {
    if (pidfd_send_signal(fd, sig) == 0)
        return FMSignalResult::Sent;
    return errno == ESRCH ? FMSignalResult::Gone : FMSignalResult::Failed;
}

}  // namespace

std::unique_ptr<FMExitWatch> FMWatchExit(pid_t pid, std::function<void(FMExitStatus)> onExit,
                                         FMPidfdOpener opener) {
    return std::make_unique<PidfdWatch>(pid, std::move(onExit), std::move(opener));
}

// ---- signals -------------------------------------------------------------------------------

FMSignalResult FMSignal(pid_t pid, int sig, const FMProcExpect &expect) {
    return FMSignalIf(pid, sig, [&expect](pid_t p) {
        return (expect.exe.empty() || FMProcIsProgram(p, expect.exe)) &&
               (expect.arg.empty() || FMProcHasArg(p, expect.arg));
    });
}

FMSignalResult FMSignalIf(pid_t pid, int sig, const std::function<bool(pid_t)> &runs) {
    if (pid <= 0)
        return FMSignalResult::Gone;
    int fd = pidfd_open(pid, 0);
    if (fd < 0)
        return errno == ESRCH ? FMSignalResult::Gone : FMSignalResult::Failed;
    // From here on the pid cannot name another process: /proc describes the pinned one.
    FMSignalResult result;
    if (procState(pid) == 'Z')
        result = FMSignalResult::Gone;
    else if (runs && !runs(pid))
        result = FMSignalResult::Mismatch;
    else
        result = sendThrough(fd, sig);
    ::close(fd);
    return result;
}

FMSignalResult FMSignalChild(pid_t pid, int sig) {
    if (pid <= 0)
        return FMSignalResult::Gone;
    int fd = pidfd_open(pid, 0);
    if (fd < 0) {
        if (errno == ESRCH)
            return FMSignalResult::Gone;
        // No descriptor to spare: an unreaped child's pid is still its own.
        return ::kill(pid, sig) == 0 ? FMSignalResult::Sent : FMSignalResult::Failed;
    }
    FMSignalResult result = sendThrough(fd, sig);
    ::close(fd);
    return result;
}

// ---- relaunch ------------------------------------------------------------------------------

bool FMRelaunchAfterExit(const std::vector<std::string> &program) {
    // The shell holds the read end of a pipe whose write end only this process has (close-on-
    // exec keeps it from every other child): end of file comes once this process has ended,
    // whether or not its parent has reaped it yet.
    int fds[2];
    if (program.empty() || ::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // End of file comes while the process is in its last step of ending (its descriptors close
    // before it becomes a zombie): the shell then waits the moment until it is a zombie or gone.
    FMSpawnSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "pid=$1; shift; while read -r _ <&3; do :; done; exec 3<&-; "
                 "while s=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -c1) && "
                 "[ -n \"$s\" ] && [ \"$s\" != Z ] && [ \"$s\" != X ]; do sleep 0.05; done; "
                 "exec \"$@\"",
                 "sh", std::to_string(::getpid())};
    spec.argv.insert(spec.argv.end(), program.begin(), program.end());
    spec.passFds = {fds[0]};
    spec.newSession = true;
    FMChild child;
    const bool started = FMSpawn(spec, child);
    ::close(fds[0]);
    if (!started) {
        ::close(fds[1]);
        return false;
    }
    // The write end stays open, unused, until the process ends. The shell is not waited for:
    // it outlives this process.
    (void)fds[1];
    return true;
}

