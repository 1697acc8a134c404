// Child processes: spawning with posix_spawn, running with deadlines, and watching for exits.
//
// Every child gets standard input from /dev/null, its standard output and error as asked, and no
// other descriptor of ours (everything from 3 up is closed in the child). Signals are reset to
// their defaults and the signal mask is emptied, whatever the application set for itself.
#pragma once

#include "FMClock.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class FMStdio {
    Null,     // /dev/null
    Pipe,     // a pipe read by the caller
    Inherit,  // the application's own descriptor
};

struct FMSpawnSpec {
    // argv[0] is the program's path; there is no PATH search and no shell.
    std::vector<std::string> argv;
    // "NAME=value" entries; unset: the application's environment.
    std::optional<std::vector<std::string>> env;
    FMStdio out = FMStdio::Null;
    FMStdio err = FMStdio::Null;
    bool newSession = false;  // setsid() in the child
    // Descriptors handed to the child as 3, 4, ... in this order (everything else from 3 up is
    // closed).
    std::vector<int> passFds;
    std::string cwd;          // empty: the application's
};

struct FMChild {
    pid_t pid = -1;
    int outFd = -1;  // read ends of the pipes, close-on-exec; -1 when not piped
    int errFd = -1;
};

// A wait status, decoded.
struct FMExitStatus {
    bool known = false;  // false: the process was not ours to reap, or waiting failed
    bool exited = false; // ended by exit(); else by a signal
    int code = 0;        // exit status when exited
    int signal = 0;      // terminating signal otherwise

    static FMExitStatus fromWait(int status);
    // The exit status, or the signal number for a process ended by a signal (NSTask's
    // terminationStatus); -1 when unknown.
    int termination() const;
};

// Starts the child; false (with errno-like `error`) when it could not be started.
bool FMSpawn(const FMSpawnSpec &spec, FMChild &child, int *error = nullptr);

// Environment of the application as "NAME=value" entries, with `set` applied on top.
std::vector<std::string> FMEnvironWith(const std::vector<std::pair<std::string, std::string>> &set);

struct FMRunOptions {
    // SIGTERM when the child has not ended by then; zero or negative: no deadline.
    FMDuration timeout = std::chrono::seconds(8);
    // SIGKILL this long after the SIGTERM, unless the child has ended; zero or negative: never.
    FMDuration killAfter = std::chrono::seconds(2);
    // Called on the caller's thread just before the SIGTERM.
    std::function<void()> onTimeout;
};

struct FMRunResult {
    bool started = false;
    std::string out;  // everything read from standard output (piped specs only)
    std::string err;  // everything read from standard error (piped specs only)
    FMExitStatus status;
    bool timedOut = false;  // SIGTERM was sent
    bool killed = false;    // SIGKILL was sent
};

// Spawns the child and blocks until it has ended, reading its piped output meanwhile. Output is
// read until the pipes close or the child has ended (what a grandchild that keeps the pipe open
// writes later is not waited for). Deadlines are real time: they bound real processes.
FMRunResult FMRun(const FMSpawnSpec &spec, const FMRunOptions &options = {});

// Watch for the end of a process, on the main thread (pidfd and a socket notifier on the Qt
// loop). For a child of ours the status is reaped with waitpid on that pid alone; for any other
// process it is unknown. The callback runs on the main thread, at most once; destroying or
// cancelling the watch before it fired means it never fires, but a child of ours is still
// reaped when it ends, so a cancelled watch leaves no zombie. Create and destroy on the main
// thread.
//
// A pid is reported gone at once only when the kernel says it does not exist (ESRCH). When no
// pidfd can be had for another reason (the descriptor table is full), the watch retries now and
// then, and meanwhile asks waitpid, so a process that runs is never reported ended.
class FMExitWatch {
public:
    virtual ~FMExitWatch() = default;
    virtual void cancel() = 0;
    virtual pid_t pid() const = 0;
};
// Opens a pidfd for the pid, or answers -1 with errno set; tests put failures in its place.
using FMPidfdOpener = std::function<int(pid_t)>;
int FMPidfdOpen(pid_t pid);
std::unique_ptr<FMExitWatch> FMWatchExit(pid_t pid, std::function<void(FMExitStatus)> onExit,
                                         FMPidfdOpener opener = FMPidfdOpen);

// Starts `program` (argv, no shell) once this process has ended, from a shell in a session of its
// own that waits on a pipe only this process writes: its end of file comes when this process has
// ended, reaped or not. False when the shell could not be started.
bool FMRelaunchAfterExit(const std::vector<std::string> &program);

// ---- Signals --------------------------------------------------------------------------------

// What a pid must still be when it is signalled: pids are reused, so a pid read from a file or a
// table is signalled only while it runs the expected program.
struct FMProcExpect {
    std::string exe;  // the executable, compared as canonical paths; "" for any
    std::string arg;  // one of its arguments (a script run by an interpreter); "" for any
};
enum class FMSignalResult {
    Sent,
    Gone,      // no such process, or it has ended and waits to be reaped
    Mismatch,  // the pid runs something else now: nothing was sent
    Failed,    // the signal could not be sent (no permission)
};
// Every signal that the application sends goes through here: a pidfd pins the process, /proc
// is checked against `expect` through it, and the signal goes to the pidfd, so that the process
// that was checked is the one that gets it.
FMSignalResult FMSignal(pid_t pid, int sig, const FMProcExpect &expect);
// The same for a program known by what `runs` tells of the pinned process (its name only, say).
FMSignalResult FMSignalIf(pid_t pid, int sig, const std::function<bool(pid_t)> &runs);
// A child of ours that has not been reaped cannot be replaced by another process: no check.
FMSignalResult FMSignalChild(pid_t pid, int sig);
