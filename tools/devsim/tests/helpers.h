// What devsim's own tests share: a private adb server (HOME, TMPDIR, port), running Debian's adb
// client, and small socket helpers bound to 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/devsim.h"

// Gives each test that derives from AdbEnv a running adb server and socket calls that time out
// instead of blocking for good. SetUp makes a temporary folder, points the process environment at
// it and starts the server; options() then passes the same port and folder to a device, and adb(),
// or spawn_adb() followed by finish(), runs client commands on that port. The caller of
// spawn_adb() owns the child and the returned pipe end until finish() closes the one and reaps the
// other. TearDown stops the server before it removes the folder.
extern char **environ;

namespace dstest {

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() reads back
// into *port. On failure the result is -1 and *port is left alone.
inline int listen_local(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) || listen(fd, 4)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Unlike accept_one(), this sets no timeouts, so a caller that reads from the socket calls
// set_timeout() itself.
inline int connect_local(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads and writes give up after 10 s so that a broken peer fails the test instead of hanging it.
inline void set_timeout(int fd) {
    // A read that runs out of time returns -1, which read_exact() reports as false.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Returns -1 if no connection comes within 10 s.
inline int accept_one(int lfd) {
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) set_timeout(fd);
    return fd;
}

// End of stream, timeout and error all give false, and the bytes read up to then are already
// consumed.
inline bool read_exact(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A short send counts as failure and is not continued. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
inline bool send_all(int fd, const std::string &s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// status is the exit code, or -1 if adb did not start or was killed by a signal. out holds stdout
// and stderr mixed, as both share one pipe.
struct AdbRun {
    int status = -1;
    std::string out;
};

// A private adb server: its own HOME and TMPDIR, and a port the kernel gave.
class AdbEnv : public ::testing::Test {
protected:
    std::string dir;
    uint16_t adb_port = 0;

    void SetUp() override {
        std::string base = std::filesystem::temp_directory_path().string() + "/devsim-test-XXXXXX";
        // mkdtemp() replaces the XXXXXX in place, so base holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir = base;
        // Set in this process because spawn_adb() hands its environment on to the children.
        setenv("HOME", dir.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        signal(SIGPIPE, SIG_IGN);
        // The adb server runs as this test's own child on a port the kernel gave to a probe.
        // Another test may take that port in between (or its server may already run there), so
        // the port counts only once this child is seen listening on it.
        for (int attempt = 0; attempt < 10 && server_pid < 0; attempt++) {
            int fd = listen_local(&adb_port);
            ASSERT_GE(fd, 0);
            // The probe has to let go of the port before adb can bind it.
            close(fd);
            setenv("ANDROID_ADB_SERVER_PORT", std::to_string(adb_port).c_str(), 1);
            int out;
            pid_t pid = spawn_adb({"nodaemon", "server"}, &out, (dir + "/adb-server.log").c_str());
            ASSERT_GT(pid, 0);
            // With a log path nothing is written to the pipe, so its read end is not needed.
            close(out);
            bool mine = false;
            // 250 checks 20 ms apart give each attempt about 5 s.
            for (int i = 0; i < 250 && !mine; i++) {
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    // The child is already reaped here; -1 keeps the code below from signalling a
                    // process number that may belong to another process by then.
                    pid = -1;
                    break;
                }
                mine = listens_on(pid, adb_port);
                if (!mine) usleep(20000);
            }
            if (mine) {
                server_pid = pid;
            } else if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        ASSERT_GT(server_pid, 0) << "no adb server of this test's own";
    }

    pid_t server_pid = -1;

    // Whether process pid has a socket listening on 127.0.0.1:port (from /proc).
    static bool listens_on(pid_t pid, uint16_t port) {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);
        std::vector<std::string> inodes;
        char want[16];
        // The table shows ports as four upper-case hex digits, so port 5037 is looked for as
        // ":13AD". State 0A is a listening socket.
        snprintf(want, sizeof want, ":%04X", port);
        while (std::getline(tcp, line)) {
            std::istringstream ls(line);
            std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
            ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
            if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
                inodes.push_back("socket:[" + inode + "]");
        }
        std::error_code ec;
        // With ec, a process that has already gone gives an empty loop, not an exception; a
        // descriptor closed meanwhile gives an empty link target that matches nothing.
        for (auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code lec;
            auto target = std::filesystem::read_symlink(e.path(), lec).string();
            for (auto &i : inodes)
                if (target == i) return true;
        }
        return false;
    }

    void TearDown() override {
        // Also runs after a SetUp that failed, when server_pid may still be -1.
        if (server_pid > 0) {
            kill(server_pid, SIGTERM);
            waitpid(server_pid, nullptr, 0);
        }
        // A failed test leaves its folder (adb-server.log, events.jsonl, the trees) to look at.
        if (HasFailure()) {
            fprintf(stderr, "test folder kept: %s\n", dir.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    devsim::DeviceOptions options(const std::string &profile = "phone") {
        devsim::DeviceOptions o;
        o.profile = profile;
        o.adb_port = adb_port;
        o.root = dir;
        o.log_file = dir + "/events.jsonl";
        return o;
    }

    // Starts adb with these arguments; its output comes on *out_fd, or goes to log_path.
    pid_t spawn_adb(const std::vector<std::string> &args, int *out_fd, const char *log_path = nullptr) {
        std::vector<std::string> all = {"adb", "-P", std::to_string(adb_port)};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // argv points into the strings of all, so all must not change from here until the spawn.
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2];
        // O_CLOEXEC closes both original ends in the child; the copies made by dup2 stay open as
        // its stdout and stderr.
        if (pipe2(p, O_CLOEXEC)) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (log_path) {
            posix_spawn_file_actions_addopen(&fa, 1, log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        } else {
            posix_spawn_file_actions_adddup2(&fa, p[1], 1);
            posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        }
        pid_t pid = -1;
        int r = posix_spawnp(&pid, "adb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // While the parent held a write end, finish() would never see the end of the output.
        close(p[1]);
        if (r != 0) {
            close(p[0]);
            return -1;
        }
        *out_fd = p[0];
        return pid;
    }

    // Reads to the end before waiting, since a child blocked on a full pipe would never exit. The
    // 60 s limit is on silence, not on the whole run.
    static AdbRun finish(pid_t pid, int fd) {
        AdbRun run;
        char buf[4096];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) {
                kill(pid, SIGKILL);
                break;
            }
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    AdbRun adb(const std::vector<std::string> &args) {
        int fd;
        pid_t pid = spawn_adb(args, &fd);
        if (pid < 0) return {};
        return finish(pid, fd);
    }
};

// Whether an `adb devices` listing shows the serial in that state.
inline bool listed(const std::string &devices, const std::string &serial, const std::string &state = "device") {
    std::istringstream in(devices);
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string s, st;
        // Both fields must match whole, so a serial listed as "offline" does not count as
        // "device".
        if (ls >> s >> st && s == serial && st == state) return true;
    }
    return false;
}

// A missing file gives an empty string, just like an empty one.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace dstest
