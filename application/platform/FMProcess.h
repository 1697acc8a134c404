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
// cancelling the watch before it fired means it never fires. Create and destroy on the main
// thread.
class FMExitWatch {
public:
    virtual ~FMExitWatch() = default;
    virtual void cancel() = 0;
    virtual pid_t pid() const = 0;
};
std::unique_ptr<FMExitWatch> FMWatchExit(pid_t pid, std::function<void(FMExitStatus)> onExit);
