// Helpers shared by the engine's tests: temporary folders, log capture, child processes.
#pragma once
#include <SDL2/SDL_log.h>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tvtest {

// A fresh folder under TMPDIR (or /tmp), removed with its content at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content, int mode = 0644) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// Captures the engine's log lines ("PRIORITY: message") while in scope.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &needle) const;

private:
    static void output(void *userdata, int category, SDL_LogPriority priority,
                       const char *message);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    SDL_LogOutputFunction previous_fn_;
    void *previous_userdata_;
};

// A port the kernel gave, kept bound (not listening) while in scope, with SO_REUSEADDR as the
// engine's and adb's listeners have: they can listen on it, but the kernel gives it to no other
// socket meanwhile (another test's probe, an outgoing connection).
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct ProcessResult {
    int status = -1;        // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string stdin_data;
    int timeout_ms = 30000;
};

// For runs of the whole engine: the libraries SDL loads (X11, GL) stay mapped at the program's
// exit, so that the leak checker still knows whose blocks it finds.
void keep_modules_loaded(ProcessOptions *opts);

// Runs argv[0] (searched in PATH) to its end, collecting both outputs.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts = {});

// A started child with piped outputs, for tests that act on it while it runs.
class Child {
public:
    Child(const std::vector<std::string> &argv, const ProcessOptions &opts = {});
    ~Child();
    pid_t pid() const { return pid_; }
    bool signal(int sig) const;
    // Waits for the end (killing the child after timeout_ms) and returns what it wrote.
    ProcessResult wait(int timeout_ms);
    // Waits until the collected output (or only the standard output) contains the text; false on
    // timeout or exit.
    bool wait_output(const std::string &needle, int timeout_ms, bool stdout_only = false);
    // What it wrote so far (as far as the waits have read).
    const ProcessResult &output() const { return result_; }

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    ProcessResult result_;
    bool reaped_ = false;
};

}  // namespace tvtest
