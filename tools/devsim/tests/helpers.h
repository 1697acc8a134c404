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

extern char **environ;

namespace dstest {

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
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int accept_one(int lfd) {
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) set_timeout(fd);
    return fd;
}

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

inline bool send_all(int fd, const std::string &s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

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
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir = base;
        setenv("HOME", dir.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        signal(SIGPIPE, SIG_IGN);
        // A port the kernel gave, free again once closed: another test may take it in between,
        // so the server is started at once and another port tried when it cannot listen.
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; attempt++) {
            int fd = listen_local(&adb_port);
            ASSERT_GE(fd, 0);
            close(fd);
            setenv("ANDROID_ADB_SERVER_PORT", std::to_string(adb_port).c_str(), 1);
            started = adb({"start-server"}).status == 0;
        }
        ASSERT_TRUE(started) << "no adb server";
    }

    void TearDown() override {
        adb({"kill-server"});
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

    pid_t spawn_adb(const std::vector<std::string> &args, int *out_fd) {
        std::vector<std::string> all = {"adb", "-P", std::to_string(adb_port)};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC)) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        pid_t pid = -1;
        int r = posix_spawnp(&pid, "adb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        if (r != 0) {
            close(p[0]);
            return -1;
        }
        *out_fd = p[0];
        return pid;
    }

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

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace dstest
