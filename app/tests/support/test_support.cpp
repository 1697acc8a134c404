/*
 * Gives tests scoped resources that undo themselves: a folder, a reserved port, a log hook and a
 * child process. A child is spawned with three pipes; the waiting methods gather its output
 * through pump until both output pipes close, and wait then reaps it and fills in the status.
 * Where a folder, port or pipe can't be had, the program aborts, since the test could not go on.
 */
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/log.h"

extern char **environ;

namespace tvtest {

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, hence the writable,
    // null-terminated copy.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tvtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &name, const std::string &content, int mode) const {
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode changes. chmod also applies the mode regardless of the umask.
    std::ofstream(p, std::ios::binary) << content;
    chmod(p.c_str(), (mode_t) mode);
}

// A file that can't be opened reads as an empty string, just like an empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The zeroed port makes bind ask the kernel for a free one, and getsockname then tells which.
// SO_REUSEADDR has to be set before the bind.
ReservedPort::ReservedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one)
            || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa)
            || getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len)) {
        abort();
    }
    port_ = ntohs(sa.sin_port);
}

ReservedPort::~ReservedPort() {
    close(fd_);
}

// Captures may be nested, provided they end in reverse order: each puts back the function it
// found.
LogCapture::LogCapture() {
    SDL_LogGetOutputFunction(&previous_fn_, &previous_userdata_);
    SDL_LogSetOutputFunction(output, this);
}

LogCapture::~LogCapture() {
    SDL_LogSetOutputFunction(previous_fn_, previous_userdata_);
}

void LogCapture::output(void *userdata, int, SDL_LogPriority priority, const char *message) {
    auto *self = static_cast<LogCapture *>(userdata);
    // Log calls may come from several threads. The range check below protects the table lookup,
    // and an unknown priority is shown as "?".
    std::lock_guard<std::mutex> lock(self->mutex_);
    const char *name = priority > 0 && priority < SDL_NUM_LOG_PRIORITIES
                           ? tv_sdl_log_priority_names[priority] : "?";
    self->lines_.push_back(std::string(name) + ": " + message);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Searches the copy from lines(), which takes the mutex itself; locking here too would deadlock.
bool LogCapture::contains(const std::string &needle) const {
    for (const std::string &line : lines()) {
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Inherited entries whose key is overridden are left out, so no key appears twice: PATH=/a with an
// extra PATH=/b yields just PATH=/b. An empty value leaves the variable set but empty.
static std::vector<std::string> build_env(const std::map<std::string, std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (!extra.count(key)) {
            env.push_back(entry);
        }
    }
    for (const auto &[k, v] : extra) {
        env.push_back(k + "=" + v);
    }
    return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// null at the end is what the exec family expects.
static std::vector<char *> c_array(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (std::string &s : v) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

Child::Child(const std::vector<std::string> &argv_in, const ProcessOptions &opts) {
    int out[2], err[2], in[2];
    // Close-on-exec keeps the pipe ends out of the child, except for the copies dup2 makes as 0, 1
    // and 2, which lose the flag.
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) {
        abort();
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env = build_env(opts.env);
    std::vector<char *> cargv = c_array(argv);
    std::vector<char *> cenv = c_array(env);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data())) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends must be closed here: while this process held a write end, reading would not
    // reach the end of the output.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    // All input is written before any output is read, so it should fit into the pipe's buffer.
    if (!opts.stdin_data.empty()) {
        ssize_t w = ::write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
        (void) w;
    }
    // Gives the child the end of its input, also when there was no data.
    close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

// Refused after reaping, because the kernel may have given the pid to another process.
bool Child::signal(int sig) const {
    return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0;
}

void Child::pump(int timeout_ms) {
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // poll skips negative descriptors, so a pipe already closed needs no special case.
    int n = poll(fds, 2, timeout_ms);
    if (n <= 0) {
        return;
    }
    std::string *dest[2] = {&result_.out, &result_.err};
    int *fdp[2] = {&out_fd_, &err_fd_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up can come with data still in the pipe, so it is read too; a read of 0 bytes
        // then closes it.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t r = read(*fdp[i], buf, sizeof(buf));
            if (r > 0) {
                dest[i]->append(buf, (size_t) r);
            } else if (r == 0 || errno != EINTR) {
                close(*fdp[i]);
                *fdp[i] = -1;
            }
        }
    }
}

// Searches all the output collected so far, so text split over two reads is found. Waiting in
// slices of 50 ms lets the deadline be checked. With a timeout of 0 the result is false even for
// text already there.
bool Child::wait_output(const std::string &needle, int timeout_ms, bool stdout_only) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (result_.out.find(needle) != std::string::npos
                || (!stdout_only && result_.err.find(needle) != std::string::npos)) {
            return true;
        }
        if (out_fd_ < 0 && err_fd_ < 0) {
            return false;
        }
        pump(50);
    }
    return false;
}

ProcessResult Child::wait(int timeout_ms) {
    if (pid_ <= 0) {
        return result_;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The end is taken from both pipes closing, so a grandchild that inherited them prolongs the
    // wait.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result_.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        pump(50);
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    // Exit code 3 stays 3; a child killed by SIGKILL after the timeout gives 128 + 9 = 137.
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result_;
}

void keep_modules_loaded(ProcessOptions *opts) {
    opts->env["LD_PRELOAD"] = TV_KEEP_MODULES_PATH;
    const char *asan = getenv("ASAN_OPTIONS");
    // Appended to the inherited options, as a later setting wins. Without it AddressSanitizer
    // would refuse to start when a preloaded library comes before its runtime.
    opts->env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
}

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts) {
    Child child(argv, opts);
    return child.wait(opts.timeout_ms);
}

}  // namespace tvtest
