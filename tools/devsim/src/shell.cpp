// shell:, exec: and sync: on the device tree. Commands run in busybox's sh chrooted into the
// tree (in a user and mount namespace when devsim is not root). Each shell gets a channel on its
// descriptor 3 through which the device tools report their calls and app_process reaches the
// fake device-side server.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal.h"
#include "media.h"

namespace devsim {

namespace {

// Least significant byte first, whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void write_str(int fd, const char *s) {
    ssize_t r = write(fd, s, strlen(s));
    (void)r;
}

// screencap: the test pattern at the display's current size (a `wm size` override wins), written
// to a file of the tree that the tool then prints or moves. Answers "S0" or "S1".
std::string take_screenshot(DeviceImpl *dev, const std::string &device_path, bool png) {
    // Reads a "WxH" line such as "1080x2400". True only when both numbers parse and are above
    // zero, so a missing or empty file makes the caller try the next source.
    auto read_size = [&](const char *name, int *w, int *h) {
        std::ifstream in(dev->tree + "/data/devsim/" + name);
        std::string text;
        return std::getline(in, text) && sscanf(text.c_str(), "%dx%d", w, h) == 2 && *w > 0 && *h > 0;
    };
    // The profile's size stays in force when neither file can be opened.
    int w = dev->profile.width, h = dev->profile.height;
    if (!read_size("override_size", &w, &h)) read_size("screen_size", &w, &h);
    uint64_t now_ms = monotonic_us() / 1000;
    // One frame per 33 ms since devsim started: a shot 1000 ms after the start shows frame 30.
    uint32_t frame = static_cast<uint32_t>((now_ms - dev->started_us / 1000) / 33);
    std::string image, error;
    bool ok = screenshot(w, h, frame, static_cast<uint32_t>(now_ms), png, &image, &error);
    std::string host = resolve_in_tree(dev->tree, device_path, false);
    // There is no O_CREAT, so the file has to exist already, and O_NOFOLLOW refuses a link as the
    // last path component. A failed render skips the open and ends in "S1".
    int fd = ok ? open(host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW) : -1;
    ok = fd >= 0 && write_all(fd, image.data(), image.size());
    if (fd >= 0) close(fd);
    dev->event({{"event", "screencap"}, {"width", w}, {"height", h}, {"png", png}, {"ok", ok},
                {"size", ok ? image.size() : 0}});
    return ok ? "S0\n" : "S1\n";
}

// Serves one shell's channel until every process of that shell closed it.
void serve_channel(DeviceImpl *dev, int fd) {
    std::mutex write_mutex;
    std::shared_ptr<ServerSession> session;
    std::mutex session_mutex;
    Workers servers;
    // The read loop and the server threads all answer through here. The lock keeps each line whole
    // when several of them write at once.
    auto send_line = [&](const std::string &line) {
        std::lock_guard<std::mutex> lock(write_mutex);
        write_all(fd, line.data(), line.size());
    };
    std::string buf;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // A read can end in the middle of a line or bring several. Complete lines are handled now
        // and the rest stays in buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // Fields are separated by the 0x1f control character, so arguments may contain spaces.
            // The first field selects the request: T and U only record events, S and A are
            // answered on the channel.
            auto fields = split(line, '\037');
            if (fields[0] == "T" && fields.size() >= 2) {
                json args = json::array();
                for (size_t i = 2; i < fields.size(); i++) args.push_back(fields[i]);
                dev->event({{"event", "tool"}, {"name", fields[1]}, {"args", args}});
            } else if (fields[0] == "U" && fields.size() >= 4 && fields[1] == "screen") {
                dev->event({{"event", "ui_screen"}, {"screen", fields[2]}, {"by", fields[3]}});
            } else if (fields[0] == "U" && fields.size() >= 3 && fields[1] == "power") {
                dev->event({{"event", "power"}, {"wakefulness", fields[2]}});
            } else if (fields[0] == "S" && fields.size() >= 2) {
                send_line(take_screenshot(dev, fields[1], fields.size() > 2 && fields[2] == "png"));
            } else if (fields[0] == "A" && fields.size() >= 3) {
                std::string classpath = fields[1];
                std::vector<std::string> args(fields.begin() + 3, fields.end());
                // The server gets its own thread so that this loop keeps reading the channel
                // meanwhile. classpath and args are copied because they end with this iteration;
                // the rest is captured by reference and lives until join_all below.
                servers.spawn([&, classpath, args] {
                    auto out = [&](int stream, const std::string &text) {
                        // Each line is prefixed with its stream number, so "a\nb" on stream 1 goes
                        // out as "1a" and "1b".
                        for (auto &l : split(text, '\n'))
                            send_line(std::to_string(stream) + l + "\n");
                    };
                    int status = run_fake_server(dev, args, classpath, out,
                                                 [&](std::shared_ptr<ServerSession> s) {
                                                     // Publishes the running session, so that the code
                                                     // after the read loop can stop it when the channel
                                                     // closes.
                                                     std::lock_guard<std::mutex> lock(session_mutex);
                                                     session = s;
                                                 });
                    {
                        std::lock_guard<std::mutex> lock(session_mutex);
                        session.reset();
                    }
                    // Sent after run_fake_server has returned: X with the status, for example
                    // "X0".
                    send_line("X" + std::to_string(status) + "\n");
                });
            }
        }
    }
    // The shell is gone (or killed): a fake server it started ends with it.
    {
        // Stopping has to come before join_all, which would otherwise wait for a server that
        // nobody told to end. The lock keeps the worker from resetting session during the stop.
        std::lock_guard<std::mutex> lock(session_mutex);
        if (session) stop_server_session(session.get());
    }
    // The workers use this function's locals and fd by reference, so they must be finished before
    // fd is closed and the function returns.
    servers.join_all();
    close(fd);
}

}  // namespace

// Starts sh in the tree and returns without waiting for it. On success the caller owns the
// descriptors in child and has to reap child->pid; child->err is -1 when stderr is merged into
// stdout. The channel's end goes to a worker thread that closes it.
bool spawn_shell(DeviceImpl *dev, const std::string &command, bool merge_stderr, ShellChild *child,
                 std::string *error) {
    int in[2], out[2], err[2] = {-1, -1}, chan[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) ||
        (!merge_stderr && pipe2(err, O_CLOEXEC)) ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan)) {
        *error = strerror(errno);
        return false;
    }
    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::string tree = dev->tree;
    // A command is run with -c after sourcing the rc file: "ls" becomes ". /system/etc/devsim.rc",
    // a newline and "ls". An empty command leaves out -c, so sh reads its commands from stdin.
    std::string cmd = command.empty() ? "" : ". /system/etc/devsim.rc\n" + command;
    std::vector<std::string> env_s = {
        "PATH=/system/bin:/system/xbin", "HOME=/", "TMPDIR=/data/local/tmp",
        "ANDROID_DATA=/data", "ANDROID_ROOT=/system", "EXTERNAL_STORAGE=/sdcard",
        "SHELL=/system/bin/sh", "USER=shell", "ENV=/system/etc/devsim.rc", "HOSTNAME=" + dev->profile.prop("ro.product.device")};
    std::vector<char *> envp;
    // envp and argv point into these strings, which must not be changed or destroyed before the
    // fork.
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "sh", dash_c = "-c";
    std::vector<char *> argv = {sh.data()};
    if (!cmd.empty()) {
        argv.push_back(dash_c.data());
        argv.push_back(cmd.data());
    }
    argv.push_back(nullptr);
    bool as_root = geteuid() == 0;
    // Maps id 0 inside the namespace to the current user outside, for one id: "0 1000 1" for user
    // 1000. It is built before unshare, after which geteuid no longer reports the outer id.
    std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
    std::string gid_map = "0 " + std::to_string(getegid()) + " 1\n";
    std::string devs[3] = {tree + "/dev/null", tree + "/dev/zero", tree + "/dev/urandom"};
    const char *host_devs[3] = {"/dev/null", "/dev/zero", "/dev/urandom"};
    struct stat st;
    // Creating device nodes needs privileges, so a tree may hold something else at dev/null. In
    // that case the host's three devices are bind-mounted over the tree's paths.
    bool need_bind = stat(devs[0].c_str(), &st) != 0 || !S_ISCHR(st.st_mode);

    pid_t pid = fork();
    if (pid < 0) {
        *error = strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Makes the child leader of a new session and process group, so its pid is also the group
        // id that shell_service passes to kill.
        setsid();
        // An ignored signal stays ignored across execve. With the default restored, a writer in a
        // pipeline ends when its reader goes away.
        signal(SIGPIPE, SIG_DFL);
        if (!as_root) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(126);
            int f = open("/proc/self/setgroups", O_WRONLY);
            if (f >= 0) {
                // The kernel lets an unprivileged process write gid_map only after setgroups has
                // been denied, so this has to come first.
                write_str(f, "deny");
                close(f);
            }
            f = open("/proc/self/uid_map", O_WRONLY);
            if (f < 0 || write(f, uid_map.data(), uid_map.size()) < 0) _exit(126);
            close(f);
            f = open("/proc/self/gid_map", O_WRONLY);
            if (f < 0 || write(f, gid_map.data(), gid_map.size()) < 0) _exit(126);
            close(f);
            // Makes the mounts private to the new namespace, so the binds below do not spread to
            // the host.
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
        // Has to run before chroot, while the host's /dev paths can still be reached.
        if (need_bind)
            for (int i = 0; i < 3; i++) mount(host_devs[i], devs[i].c_str(), nullptr, MS_BIND, nullptr);
        // The pipes and the socket pair are close-on-exec, but dup2 clears that flag on its copy,
        // so descriptors 0 to 3 survive execve.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(merge_stderr ? out[1] : err[1], 2);
        dup2(chan[1], 3);
        // Closes every descriptor from 4 up, including those that other threads of devsim had open
        // at the fork.
        close_range(4, ~0u, 0);
        // Exit code 126 means that the environment could not be set up, 127 below that sh could
        // not be executed.
        if (chroot(tree.c_str()) != 0 || chdir("/") != 0) _exit(126);
        execve("/system/bin/sh", argv.data(), envp.data());
        _exit(127);
    }
    // The parent has to drop the child's ends. While it held a write end itself, reading the
    // output or the channel would never reach end of file.
    close(in[0]);
    close(out[1]);
    if (!merge_stderr) close(err[1]);
    close(chan[1]);
    child->pid = pid;
    child->in = in[1];
    child->out = out[0];
    child->err = merge_stderr ? -1 : err[0];
    int chan_fd = chan[0];
    dev->workers.spawn([dev, chan_fd] { serve_channel(dev, chan_fd); });
    return true;
}

// Runs one shell to its end. A second thread carries the stream to stdin while this one carries
// stdout and stderr back, then reaps the child and reports its exit code. Any protocol other than
// "v2" is raw: no packets, stderr merged and no exit code sent.
void shell_service(DeviceImpl *dev, std::shared_ptr<Stream> s, const std::string &protocol,
                   const std::string &command) {
    dev->event({{"event", "shell"}, {"protocol", protocol}, {"command", command}});
    bool v2 = protocol == "v2";
    // A packet is an id byte, a 32-bit little-endian length and the data. Exit code 1 is 03 01 00
    // 00 00 01.
    auto packet = [](uint8_t id, const char *data, size_t n) {
        std::string p(5 + n, '\0');
        p[0] = static_cast<char>(id);
        put_le32(reinterpret_cast<uint8_t *>(p.data() + 1), static_cast<uint32_t>(n));
        memcpy(p.data() + 5, data, n);
        return p;
    };
    ShellChild child;
    std::string error;
    if (!spawn_shell(dev, command, !v2, &child, &error)) {
        std::string msg = "devsim: cannot start the shell: " + error + "\n";
        // A v2 client sees the failure as stderr text (id 2) followed by exit code 1 (id 3); a raw
        // client gets the text alone.
        if (v2) {
            s->write(packet(2, msg.data(), msg.size()));
            char code = 1;
            s->write(packet(3, &code, 1));
        } else {
            s->write(msg);
        }
        return s->close();
    }
    // Shared between this function and the close callback, which holds its own reference and so
    // may run after this function has returned.
    struct Alive {
        std::mutex mutex;
        bool exited = false;
        int pid;
    };
    auto alive = std::make_shared<Alive>();
    alive->pid = child.pid;
    int in_fd = child.in;
    // The computer closed the stream (adb killed or the command interrupted): end the shell.
    s->set_on_remote_close([alive] {
        std::lock_guard<std::mutex> lock(alive->mutex);
        // The negative pid addresses the whole process group, so children the shell left in its
        // group are killed too.
        if (!alive->exited) kill(-alive->pid, SIGKILL);
    });
    // From here on only this thread uses in_fd. -1 means that stdin is closed; the loop still goes
    // on reading the stream, dropping further input, until read returns 0.
    std::thread input([&] {
        std::string buf;
        char chunk[65536];
        for (;;) {
            size_t n = s->read(chunk, sizeof chunk);
            if (n == 0) break;
            if (!v2) {
                if (in_fd >= 0 && !write_all(in_fd, chunk, n)) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            buf.append(chunk, n);
            while (buf.size() >= 5) {
                uint32_t len = get_le32(reinterpret_cast<const uint8_t *>(buf.data() + 1));
                if (buf.size() < 5 + len) break;
                uint8_t id = static_cast<uint8_t>(buf[0]);
                if (id == 0 && in_fd >= 0 && !write_all(in_fd, buf.data() + 5, len)) {
                    close(in_fd);
                    in_fd = -1;
                }
                // Id 4 closes stdin, so the shell sees end of file while its output keeps flowing.
                if (id == 4 && in_fd >= 0) {
                    close(in_fd);
                    in_fd = -1;
                }
                buf.erase(0, 5 + len);
            }
        }
        // With the stream at its end, closing the pipe gives a shell that still reads stdin its
        // end of file.
        if (in_fd >= 0) close(in_fd);
        in_fd = -1;
    });
    // poll skips negative descriptors, which covers both a merged stderr and a pipe closed further
    // down.
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open_count = child.err >= 0 ? 2 : 1;
    char buf[65536];
    // Ends when both pipes reach end of file, not when sh exits: a background process that holds
    // stdout keeps the loop running.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hangup is handled by reading as well, so output still in the pipe is delivered
            // before read returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
                continue;
            }
            // Index 0 is stdout and 1 is stderr, so i + 1 gives the packet ids 1 and 2.
            if (v2)
                s->write(packet(static_cast<uint8_t>(i + 1), buf, static_cast<size_t>(n)));
            else
                s->write(buf, static_cast<size_t>(n));
        }
    }
    // Wait without reaping, then reap under the lock: once reaped, the pid (and so the group id)
    // can be reused, and a late close must not kill somebody else's process group.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard<std::mutex> lock(alive->mutex);
        // Once this is set, the close callback no longer sends its signal.
        alive->exited = true;
        waitpid(child.pid, &status, 0);
    }
    // A signal death is reported the way shells do it: SIGKILL (9) gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    dev->event({{"event", "shell_exit"}, {"command", command}, {"status", code}});
    if (v2) {
        char c = static_cast<char>(code);
        s->write(packet(3, &c, 1));
    }
    // Closing comes before the join because the input thread leaves its loop only when read
    // returns 0. The join is required, as that thread uses this function's locals.
    s->close();
    input.join();
}

// ---- sync: ----

namespace {

// Builds sync answers: a four-letter id, a 32-bit little-endian number and optional data. For FAIL
// the number is the length of the message.
struct SyncStream {
    std::shared_ptr<Stream> s;
    bool reply(const char id[4], uint32_t a, const std::string &data = "") {
        std::string p(8, '\0');
        memcpy(p.data(), id, 4);
        put_le32(reinterpret_cast<uint8_t *>(p.data() + 4), a);
        return s->write(p + data);
    }
    bool fail(const std::string &msg) {
        return reply("FAIL", static_cast<uint32_t>(msg.size()), msg);
    }
};

// A directory that already exists counts as success.
bool mkdirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
}

}  // namespace

// Serves requests one after another on the same stream. In the outer loop, break ends the service
// and closes the stream, while continue reports a failure for one request and goes on to the next.
void sync_service(DeviceImpl *dev, std::shared_ptr<Stream> s) {
    SyncStream ss{s};
    for (;;) {
        uint8_t h[8];
        if (!s->read_exact(h, 8)) break;
        std::string id(reinterpret_cast<char *>(h), 4);
        uint32_t len = get_le32(h + 4);
        if (id == "QUIT") break;
        // Limits the argument before memory is allocated for it; a longer one ends the service.
        if (len > 4096) break;
        std::string arg(len, '\0');
        if (len && !s->read_exact(arg.data(), len)) break;
        if (id == "STAT") {
            std::string host = resolve_in_tree(dev->tree, arg, true);
            struct stat st {};
            // The array starts zeroed after the id, so a path that cannot be read is answered with
            // mode, size and time 0 rather than with FAIL.
            uint8_t r[16] = {'S', 'T', 'A', 'T'};
            if (stat(host.c_str(), &st) == 0) {
                put_le32(r + 4, st.st_mode);
                put_le32(r + 8, static_cast<uint32_t>(st.st_size));
                put_le32(r + 12, static_cast<uint32_t>(st.st_mtime));
            }
            if (!s->write(r, sizeof r)) break;
        } else if (id == "LIST") {
            std::string host = resolve_in_tree(dev->tree, arg, true);
            DIR *d = opendir(host.c_str());
            bool ok = true;
            if (d) {
                while (dirent *e = readdir(d)) {
                    struct stat st {};
                    std::string name = e->d_name;
                    // lstat describes a link itself, not its target. An entry that vanished since
                    // readdir is sent with zeros.
                    lstat((host + "/" + name).c_str(), &st);
                    uint8_t r[20] = {'D', 'E', 'N', 'T'};
                    put_le32(r + 4, st.st_mode);
                    put_le32(r + 8, static_cast<uint32_t>(st.st_size));
                    put_le32(r + 12, static_cast<uint32_t>(st.st_mtime));
                    put_le32(r + 16, static_cast<uint32_t>(name.size()));
                    if (!(ok = s->write(std::string(reinterpret_cast<char *>(r), 20) + name))) break;
                }
                closedir(d);
            }
            // The end marker is as long as an entry header, with zeros after the id. A folder that
            // cannot be opened gives just this marker, an empty list.
            uint8_t done[20] = {'D', 'O', 'N', 'E'};
            if (!ok || !s->write(done, sizeof done)) break;
        } else if (id == "SEND") {
            // The mode follows the last comma, in decimal, so a path may contain commas:
            // "/sdcard/a,b.txt,33188" is the path "/sdcard/a,b.txt" with mode 0100644.
            size_t comma = arg.rfind(',');
            std::string path = arg.substr(0, comma);
            mode_t mode = comma == std::string::npos
                              ? 0644
                              : static_cast<mode_t>(strtoul(arg.c_str() + comma + 1, nullptr, 10));
            std::string host = resolve_in_tree(dev->tree, path, false);
            // Push into a folder gets the parents the way a device does (fixed_push_mkdir).
            mkdirs(std::filesystem::path(host).parent_path());
            // Data goes to a neighbouring file that is renamed at the end, so an interrupted push
            // leaves the old target untouched.
            std::string tmp = host + ".devsim-part";
            // Links were resolved inside the tree already: one planted since is not followed.
            int fd = S_ISLNK(mode) ? -1
                                   : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
            uint64_t size = 0;
            bool ok = true;
            uint32_t mtime = 0;
            // Reads on up to DONE even when there is no file to write to. Otherwise the remaining
            // DATA packets would be taken for new requests.
            for (;;) {
                uint8_t dh[8];
                if (!s->read_exact(dh, 8)) {
                    ok = false;
                    break;
                }
                std::string did(reinterpret_cast<char *>(dh), 4);
                uint32_t dlen = get_le32(dh + 4);
                // DONE has no body: its length field carries the modification time.
                if (did == "DONE") {
                    mtime = dlen;
                    break;
                }
                if (did != "DATA" || dlen > 1024 * 1024) {
                    ok = false;
                    break;
                }
                std::string data(dlen, '\0');
                if (!s->read_exact(data.data(), dlen)) {
                    ok = false;
                    break;
                }
                if (fd >= 0 && !write_all(fd, data.data(), dlen)) {
                    close(fd);
                    fd = -1;
                }
                size += dlen;
            }
            // The stream broke off or left the protocol, so the next request cannot be found. The
            // partial file is removed and the service ends.
            if (!ok) {
                if (fd >= 0) close(fd);
                unlink(tmp.c_str());
                break;
            }
            if (fd < 0) {
                unlink(tmp.c_str());
                if (!ss.fail("couldn't create file: " + std::string(strerror(errno)))) break;
                continue;
            }
            // The mode given to open is cut by the umask, so it is set here explicitly. The mask
            // drops the file type: 0100644 becomes 0644.
            fchmod(fd, mode & 07777);
            close(fd);
            if (rename(tmp.c_str(), host.c_str()) != 0) {
                unlink(tmp.c_str());
                if (!ss.fail("couldn't create file: " + std::string(strerror(errno)))) break;
                continue;
            }
            (void)mtime;
            dev->event({{"event", "push"}, {"path", path}, {"mode", mode & 07777}, {"size", size}});
            if (!ss.reply("OKAY", 0)) break;
        } else if (id == "RECV") {
            std::string host = resolve_in_tree(dev->tree, arg, true);
            int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat st {};
            // fstat looks at the opened descriptor, so the check applies to the very file that is
            // read below. Folders and other non-regular files get the same answer as a missing
            // one.
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                if (fd >= 0) close(fd);
                if (!ss.fail(std::string("remote object '") + arg + "' does not exist")) break;
                continue;
            }
            dev->event({{"event", "pull"}, {"path", arg}, {"size", st.st_size}});
            // The content goes out in DATA packets of at most 64 KiB: a file of 100000 bytes is
            // typically sent as 65536 and 34464.
            std::string data(64 * 1024, '\0');
            bool ok = true;
            for (;;) {
                ssize_t n = read(fd, data.data(), data.size());
                if (n <= 0) break;
                if (!(ok = ss.reply("DATA", static_cast<uint32_t>(n),
                                    data.substr(0, static_cast<size_t>(n)))))
                    break;
            }
            close(fd);
            if (!ok || !ss.reply("DONE", 0)) break;
        } else {
            ss.fail("unknown sync request");
            break;
        }
    }
    s->close();
}

}  // namespace devsim
