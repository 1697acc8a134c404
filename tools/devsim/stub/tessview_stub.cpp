// tessview-stub: stands in for the engine in application tests, where no window is wanted.
//
// It takes the engine's command line, records its arguments, environment and open descriptors
// as one JSON line appended to $TESSVIEW_STUB_RECORD, and then behaves as the session script
// expects of an engine: status 1 when its device is not there at the start, 2 when the device
// disconnects, 0 on SIGTERM or SIGINT, or the status a test writes into the control file
// $TESSVIEW_STUB_CONTROL/<serial> (the file is consumed). Its end is recorded too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char **environ;

namespace {

using json = nlohmann::json;

std::string g_record;
std::string g_serial;

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// One JSON line per call, appended under a lock: several stubs may share the file.
void record(json j) {
    if (g_record.empty()) return;
    j["pid"] = getpid();
    j["serial"] = g_serial;
    j["time_ms"] = now_ms();
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    flock(fd, LOCK_UN);
    close(fd);
}

[[noreturn]] void finish(int status, const char *reason) {
    record({{"event", "exit"}, {"status", status}, {"reason", reason}});
    exit(status);
}

// The descriptors this process was given (before it opened any of its own).
json open_descriptors() {
    json fds = json::object();
    std::error_code ec;
    std::vector<std::pair<int, std::string>> found;
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(e.path(), lec);
        found.emplace_back(atoi(e.path().filename().c_str()), lec ? "?" : target.string());
    }
    // The listing's own descriptor is the last one opened: it is gone once the loop ended.
    for (auto &[fd, target] : found)
        if (fcntl(fd, F_GETFD) != -1) fds[std::to_string(fd)] = target;
    return fds;
}

std::string serial_from(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if ((a == "-s" || a == "--serial") && i + 1 < args.size()) return args[i + 1];
        if (a.rfind("--serial=", 0) == 0) return a.substr(9);
        if (a.rfind("-s", 0) == 0 && a.size() > 2 && a[2] != '-') return a.substr(2);
    }
    const char *env = getenv("ANDROID_SERIAL");
    return env ? env : "";
}

pid_t spawn(const std::vector<std::string> &args, int out_fd) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// "adb -s SERIAL get-state": the device is there when it answers "device".
bool device_present(const std::string &adb) {
    int p[2];
    if (pipe2(p, O_CLOEXEC)) return false;
    pid_t pid = spawn({adb, "-s", g_serial, "get-state"}, p[1]);
    close(p[1]);
    std::string out;
    char buf[256];
    pollfd pf = {p[0], POLLIN, 0};
    while (pid > 0 && poll(&pf, 1, 10000) == 1) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);  // harmless when it ended; bounds a hung adb
        waitpid(pid, nullptr, 0);
    }
    return out == "device\n" || out == "device";
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (auto &a : args) {
        if (a == "--version" || a == "-v") {
            printf("tessview stub\n");
            return 0;
        }
        if (a == "--help" || a == "-h") {
            printf("tessview stub: records its command line and waits (see tools/devsim/README.md)\n");
            return 0;
        }
    }
    json fds = open_descriptors();
    if (const char *r = getenv("TESSVIEW_STUB_RECORD")) g_record = r;
    g_serial = serial_from(args);
    json env = json::object();
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = std::string(eq + 1);
    }
    // SIGTERM is taken before the start is recorded: a test that signals a recorded stub gets the
    // status 0 of a SIGTERM, never the default death by the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    record({{"event", "start"}, {"args", args}, {"env", env}, {"fds", fds}, {"cwd", std::filesystem::current_path().string()}});

    std::string control;
    if (const char *c = getenv("TESSVIEW_STUB_CONTROL"); c && *c && !g_serial.empty())
        control = std::string(c) + "/" + g_serial;
    // A status the control file holds; the file is consumed. -1 when there is none.
    auto control_status = [&]() -> int {
        if (control.empty()) return -1;
        std::ifstream in(control);
        std::string text;
        if (!in || !std::getline(in, text)) return -1;
        unlink(control.c_str());
        int st = atoi(text.c_str());
        return st >= 0 && st <= 255 ? st : 1;
    };
    printf("tessview stub\n");
    fflush(stdout);
    if (int st = control_status(); st >= 0) finish(st, "control");

    const char *adb_env = getenv("ADB");
    std::string adb = adb_env && *adb_env ? adb_env : "";
    bool watch = !adb.empty() && !g_serial.empty() && getenv("TESSVIEW_STUB_NO_DEVICE") == nullptr;
    if (watch && !device_present(adb)) {
        fprintf(stderr, "ERROR: Could not find any ADB device\n");
        finish(1, "no device");
    }
    pid_t watcher = watch ? spawn({adb, "-s", g_serial, "wait-for-disconnect"}, -1) : -1;
    auto end_watcher = [&] {
        if (watcher > 0) {
            kill(watcher, SIGTERM);
            waitpid(watcher, nullptr, 0);
            watcher = -1;
        }
    };
    if (watch && watcher > 0) {
        record({{"event", "watching"}});
        printf("INFO: Device %s mirrored\n", g_serial.c_str());
    }
    fflush(stdout);

    int ifd = -1;
    if (!control.empty()) {
        ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        std::string dir = control.substr(0, control.rfind('/'));
        if (ifd >= 0) inotify_add_watch(ifd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    }
    for (;;) {
        // The control file is also looked at every 200 ms: a folder made after the start is
        // not watched by inotify.
        pollfd p[2] = {{sfd, POLLIN, 0}, {ifd, POLLIN, 0}};
        poll(p, 2, 200);
        if (p[1].revents & POLLIN) {
            char buf[4096];
            while (read(ifd, buf, sizeof buf) > 0) {
            }
        }
        if (int st = control_status(); st >= 0) {
            end_watcher();
            finish(st, "control");
        }
        if (!(p[0].revents & POLLIN)) continue;
        signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != sizeof si) continue;
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
            end_watcher();
            finish(0, si.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
        }
        if (si.ssi_signo == SIGCHLD && watcher > 0) {
            int status;
            if (waitpid(watcher, &status, WNOHANG) == watcher) {
                watcher = -1;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                    fprintf(stderr, "ERROR: Device disconnected\n");
                    finish(2, "disconnected");
                }
            }
        }
    }
}
