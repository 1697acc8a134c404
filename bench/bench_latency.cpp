// Displayed-frame latency of the engine against mpv, both on software OpenGL in a private Xvfb.
//
// devsim's phone (1080x2400) and a 1080p landscape device stream H.264 at 60 fps; each frame
// carries its number and send time (CLOCK_MONOTONIC, ms) as a strip of blocks at the top. The
// engine mirrors them in its default window and in a 1:1 window; mpv (--profile=low-latency
// --untimed --no-cache) plays the same stream, made by the same encoder code, from a loopback
// socket in a window of the same size and place. The X screen is read back with XShm at more
// than 1 kHz: per frame, the time from the send to its first sight on the screen.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "devsim/devsim.h"
#include "media.h"

// Starts a private Xvfb and adb server, then, for each device shape and window mode, runs the
// engine and after it mpv in the window place the engine got. Both runs go through measure, which
// finds the window by title, polls the strip with a StripReader and fills a Result; mpv's stream
// comes from a Feeder thread in this process. Send stamps and screen reads share CLOCK_MONOTONIC,
// which is common to all processes of the machine, so they can be subtracted directly. The targets
// are only printed: a miss still exits with 0, while a failed setup exits with 1.
extern char **environ;

namespace {

const int FPS = 60;
const int MEASURE_SECONDS = 8;  // after the first frame was seen
const int WARMUP_FRAMES = 60;   // left out of the figures: the start settles
const int SCREEN_W = 1920;
const int SCREEN_H = 1080;

uint64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000 + (uint64_t) ts.tv_nsec / 1000;
}

// A pid of -1 means no process, which finish accepts. started_us is the zero point for both the
// launch time and the wall time of a run.
struct Child {
    pid_t pid = -1;
    uint64_t started_us = 0;
};

// Starts argv with the extra environment; the outputs go to log (or /dev/null).
Child spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
            const std::string &log = "/dev/null", int stdout_fd = -1) {
    // Inherited variables that env also names are left out, so each override occurs only once:
    // with DISPLAY in env, the caller's DISPLAY=:0 is dropped and the private one is added below.
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.count(kv.substr(0, kv.find('=')))) {
            envs.push_back(kv);
        }
    }
    for (const auto &[k, v] : env) {
        envs.push_back(k + "=" + v);
    }
    // The pointers borrow from args and envs. envs has to be complete by now, since a later
    // push_back could move its strings.
    std::vector<char *> argv;
    std::vector<char *> envp;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const std::string &e : envs) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        // stdout and stderr open the log separately; O_APPEND keeps them from overwriting each
        // other, and lets later runs add to the same log.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    Child c;
    // Taken before the spawn, so that process creation counts towards the launch time.
    c.started_us = now_us();
    int r = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, hence strerror(r) and not errno.
    if (r) {
        fprintf(stderr, "could not start %s: %s\n", argv[0], strerror(r));
        c.pid = -1;
    }
    return c;
}

// Ends the child (SIGTERM, then SIGKILL after 10 s) and returns its resource use.
struct rusage finish(Child *c, int *status = nullptr) {
    struct rusage ru = {};
    // A child that never started yields all-zero usage.
    if (c->pid <= 0) {
        return ru;
    }
    kill(c->pid, SIGTERM);
    int st = 0;
    // 1000 polls 10 ms apart make up the 10 s of grace.
    for (int i = 0; i < 1000; i++) {
        pid_t r = wait4(c->pid, &st, WNOHANG, &ru);
        if (r == c->pid) {
            // Clearing the pid turns a second finish into a no-op, so a reused pid is never
            // signalled.
            c->pid = -1;
            if (status) {
                *status = st;
            }
            return ru;
        }
        usleep(10000);
    }
    kill(c->pid, SIGKILL);
    wait4(c->pid, &st, 0, &ru);
    c->pid = -1;
    return ru;
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again, so nothing holds the port until the caller's process binds it.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *) &a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *) &a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Used to wait for the adb server: connect succeeds only once something listens, and the probe
// connection is closed at once.
bool port_listens(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, (struct sockaddr *) &a, sizeof a) == 0;
    close(fd);
    return ok;
}

// ---- the X screen ---------------------------------------------------------------------------

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// Looks only at direct children of the root window, which is enough while no window manager on
// this X server puts windows into frames of its own. The title must match exactly. The geometry is
// a snapshot: a later move or resize is not followed.
std::optional<Geometry> find_window(Display *dpy, const std::string &title, int timeout_ms) {
    uint64_t deadline = now_us() + (uint64_t) timeout_ms * 1000;
    Window root = DefaultRootWindow(dpy);
    while (now_us() < deadline) {
        Window r, parent, *children = nullptr;
        unsigned n = 0;
        std::optional<Geometry> found;
        if (XQueryTree(dpy, root, &r, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; i++) {
                char *name = nullptr;
                // A window exists before it is mapped; only a viewable one is accepted, so its
                // size is that of a window on display.
                XWindowAttributes attrs;
                if (XFetchName(dpy, children[i], &name) && name && title == name
                        && XGetWindowAttributes(dpy, children[i], &attrs)
                        && attrs.map_state == IsViewable) {
                    int x, y;
                    Window child;
                    // Translating the window's own origin gives root coordinates of its contents,
                    // without the border, which is where the strip begins.
                    XTranslateCoordinates(dpy, children[i], root, 0, 0, &x, &y, &child);
                    found = Geometry{x, y, attrs.width, attrs.height};
                }
                if (name) {
                    XFree(name);
                }
            }
            if (children) {
                XFree(children);
            }
        }
        if (found) {
            return found;
        }
        usleep(2000);
    }
    return std::nullopt;
}

// Reads the pattern's strip off the screen, where the window shows a frame of frame_w x frame_h:
// one line of pixels through the middle of each row of blocks, so that the reads cost the X
// server (which also presents the pictures under test) next to nothing.
class StripReader {
public:
    StripReader(Display *dpy, Geometry win, int frame_w, int frame_h) : dpy_(dpy), win_(win) {
        // The strip is 32 blocks wide, in frame pixels: 33 per block for a 1080 wide frame, 60 for
        // 1920. sx_ and sy then scale to the window, which is taken to be filled by the frame.
        block_ = std::max(2, frame_w / 32);
        sx_ = (double) win.w / frame_w;
        double sy = (double) win.h / frame_h;
        // XShmGetImage fails for an area outside the screen, so the line is clipped: a window at x
        // = -10 that is 500 wide gives x0_ = 0 and w_ = 490.
        x0_ = std::max(0, win.x);
        int x1 = std::min(SCREEN_W, win.x + win.w);
        w_ = x1 - x0_;
        int screen = DefaultScreen(dpy);
        for (int row = 0; row < 2; row++) {
            y_[row] = win.y + (int) ((row + 0.5) * block_ * sy);
            if (y_[row] < 0 || y_[row] >= SCREEN_H) {
                // Makes ok() false. The images are still created, at least one pixel wide, so the
                // destructor can release both rows in the same way.
                w_ = 0;
            }
            XShmSegmentInfo &shm = shm_[row];
            image_[row] = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                                          (unsigned) DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                          &shm, (unsigned) std::max(1, w_), 1);
            shm.shmid = shmget(IPC_PRIVATE, (size_t) image_[row]->bytes_per_line, IPC_CREAT | 0600);
            shm.shmaddr = image_[row]->data = (char *) shmat(shm.shmid, nullptr, 0);
            shm.readOnly = False;
            XShmAttach(dpy, &shm);
        }
        // The server must have attached both segments before their ids are removed below. Once
        // marked with IPC_RMID, a segment disappears with its last user, even if the benchmark
        // dies early.
        XSync(dpy, False);
        for (XShmSegmentInfo &shm : shm_) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
        }
    }
    ~StripReader() {
        for (int row = 0; row < 2; row++) {
            XShmDetach(dpy_, &shm_[row]);
            // XDestroyImage would otherwise pass the shared memory to free; shmdt releases it
            // instead.
            image_[row]->data = nullptr;
            XDestroyImage(image_[row]);
            shmdt(shm_[row].shmaddr);
        }
    }
    bool ok() const { return w_ > 0; }

    // The frame number and send time shown now, if the strip reads.
    bool read(uint32_t *frame, uint32_t *send_ms) {
        // Row 0 holds the frame number, row 1 the send time. The two lines are fetched one after
        // the other, so a screen update can fall between them; measure filters such mixes.
        uint32_t rows[2] = {0, 0};
        for (int row = 0; row < 2; row++) {
            if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_[row], x0_, y_[row],
                              AllPlanes)) {
                return false;
            }
            for (int bit = 0; bit < 32; bit++) {
                // Samples the middle of each block, away from edges blurred by scaling. A 1080
                // wide frame in a 540 wide window has sx_ = 0.5, so bit 0 is read at x = 8 and bit
                // 31 at x = 519.
                int x = win_.x + (int) (((bit + 0.5) * block_) * sx_) - x0_;
                if (x < 0 || x >= w_) {
                    return false;
                }
                unsigned long p = XGetPixel(image_[row], x, 0);
                // Takes the green byte of the pixel. The halfway threshold tolerates coding and
                // scaling noise, and the leftmost block becomes the highest bit: light, dark,
                // light reads as 101.
                int g = (int) ((p >> 8) & 0xFF);
                rows[row] = (rows[row] << 1) | (g > 128 ? 1u : 0u);
            }
        }
        *frame = rows[0];
        *send_ms = rows[1];
        return true;
    }

private:
    Display *dpy_;
    Geometry win_;
    int block_;
    double sx_;
    int x0_, w_;
    int y_[2] = {0, 0};
    XImage *image_[2] = {nullptr, nullptr};
    XShmSegmentInfo shm_[2] = {};
};

// One row of the table. Until measure succeeds ok stays false and error holds the reason; window
// may be filled in even so, when the failure came after the window was found.
struct Result {
    std::string name;
    bool ok = false;
    std::string error;
    Geometry window;
    std::vector<double> latencies_ms;
    unsigned dropped = 0;
    unsigned frames = 0;  // in the measured range
    double launch_ms = 0;
    // 100 stands for one fully used CPU, so a process with several threads can go above it.
    double cpu_percent = 0;
    double rss_mb = 0;
    double polls_per_second = 0;

    double percentile(double p) const {
        if (latencies_ms.empty()) {
            return NAN;
        }
        std::vector<double> v = latencies_ms;
        std::sort(v.begin(), v.end());
        // Nearest rank on a sorted copy: with five values, p = 0.5 gives floor(2.5) = 2, the third
        // one, and p = 0.9 gives floor(4.1) = 4, the largest. The min keeps rounding inside the
        // array.
        size_t i = std::min(v.size() - 1, (size_t) std::floor(p * (double) (v.size() - 1) + 0.5));
        return v[i];
    }
};

// Watches the window until the measure ends; fills the frame figures.
void measure(Display *dpy, const std::string &title, int frame_w, int frame_h, uint64_t launched,
             Result *res) {
    std::optional<Geometry> win = find_window(dpy, title, 20000);
    if (!win) {
        res->error = "no window named " + title;
        return;
    }
    res->window = *win;
    StripReader reader(dpy, *win, frame_w, frame_h);
    if (!reader.ok()) {
        res->error = "the window is off the screen";
        return;
    }
    std::map<uint32_t, double> seen;  // frame -> latency
    std::optional<uint32_t> first;
    uint32_t last = 0;
    uint64_t first_us = 0;
    uint64_t polls = 0;
    uint64_t poll_start = now_us();
    for (;;) {
        uint64_t t = now_us();
        // The measuring time starts with the first frame seen, so a slow launch does not shorten
        // it.
        if (first && t > first_us + (uint64_t) MEASURE_SECONDS * 1000000) {
            break;
        }
        // Counted from the launch, not from here: a window that took 15 s to appear leaves 5 s for
        // its first frame.
        if (!first && t > launched + 20000000) {
            res->error = "no frame seen within 20 s";
            return;
        }
        // 2 kHz: well above the frame rate, and no burden on the X server.
        struct timespec next;
        // Deadlines are absolute, 500 µs apart from poll_start, so the duration of a read does not
        // stretch the interval. After a slow read the sleep returns at once until the polls have
        // caught up.
        uint64_t due = poll_start + (polls + 1) * 500;
        next.tv_sec = (time_t) (due / 1000000);
        next.tv_nsec = (long) (due % 1000000) * 1000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        // Read again after the sleep and before the screen is fetched, so the cost of the fetch
        // does not enter the latency.
        t = now_us();
        uint32_t frame, send_ms;
        ++polls;
        if (!reader.read(&frame, &send_ms)) {
            continue;
        }
        // A read across a screen update gives a mix of two strips: only a plausible stamp
        // (sent within the last 2 s, a frame number not far ahead) counts.
        auto now_ms32 = (uint32_t) (t / 1000);
        // Unsigned arithmetic survives a wrap of the 32-bit millisecond clock. A stamp from the
        // future turns into a huge age and is rejected below: 1000 - 1001 gives 4294967295.
        uint32_t age = now_ms32 - send_ms;
        // The lead allowed is 240 frames, or 4 s, beyond the highest frame accepted so far.
        // Without that limit one misread number could raise last and make thousands of frames look
        // dropped.
        if (age > 2000 || (first && (frame < *first || frame > last + 4 * FPS))) {
            continue;
        }
        // Numbering need not start at 0 for the viewer: whichever plausible frame shows first
        // becomes the base for the warm-up and the drop count.
        if (!first) {
            first = frame;
            first_us = t;
            res->launch_ms = (double) (t - launched) / 1000.0;
        }
        // A frame stays on the screen for many polls, and only its first sight counts. At t =
        // 5,000,700 µs a stamp of 4980 has age 20, giving (700 + 20000 - 500) / 1000 = 20.2 ms.
        if (!seen.count(frame)) {
            // The stamp holds whole milliseconds: the send lies within that one, on average
            // in its middle.
            double latency = ((double) (t % 1000) + (double) age * 1000.0 - 500.0) / 1000.0;
            seen[frame] = latency;
            last = std::max(last, frame);
        }
    }
    // Shows how close the reads came to the intended 2000 per second; a low figure means a coarser
    // latency.
    res->polls_per_second = (double) polls / ((double) (now_us() - poll_start) / 1e6);
    // first is set here: the only break out of the loop requires it.
    uint32_t from = *first + WARMUP_FRAMES;
    // Any number in the range that was never read counts as dropped. With first = 10 and last =
    // 500 the range is 70 to 500, so 431 frames are judged.
    for (uint32_t f = from; f <= last; f++) {
        auto it = seen.find(f);
        if (it == seen.end()) {
            ++res->dropped;
        } else {
            res->latencies_ms.push_back(it->second);
        }
        ++res->frames;
    }
    // Stays false when the stream ended within the warm-up, because the range is then empty.
    res->ok = res->frames > 0;
    if (!res->ok) {
        res->error = "too few frames seen";
    }
}

// ---- the runs -------------------------------------------------------------------------------

struct Env {
    std::string dir;
    std::string display;
    std::string adb_port;
    // Passed to spawn, where these replace the inherited values. Home and temporary files land in
    // dir, which main deletes at the end, and adb clients are directed to the private server's
    // port.
    std::map<std::string, std::string> vars() const {
        return {{"HOME", dir},
                {"TMPDIR", dir},
                {"XDG_RUNTIME_DIR", dir},
                {"DISPLAY", display},
                {"ADB", "/usr/bin/adb"},
                {"ANDROID_ADB_SERVER_PORT", adb_port},
                {"SDL_AUDIODRIVER", "dummy"}};
    }
};

void usage_into(const struct rusage &ru, uint64_t wall_us, Result *res) {
    double cpu = (double) ru.ru_utime.tv_sec + (double) ru.ru_utime.tv_usec / 1e6
                 + (double) ru.ru_stime.tv_sec + (double) ru.ru_stime.tv_usec / 1e6;
    // Two CPU seconds over a wall time of 10 s make 20 percent.
    res->cpu_percent = 100.0 * cpu / ((double) wall_us / 1e6);
    // Linux reports ru_maxrss in KiB. It is the peak over the process's life, not the value at the
    // end.
    res->rss_mb = (double) ru.ru_maxrss / 1024.0;
}

Result run_engine(Display *dpy, const Env &env, const std::string &serial, int w, int h,
                  bool one_to_one, const std::string &name) {
    Result res;
    res.name = name;
    std::string title = "bench-engine";
    std::vector<std::string> args = {TV_TESSVIEW_PATH, "-s", serial, "--no-audio",
                                     "--max-fps=60", "--window-title=" + title};
    // In the default mode the engine chooses its own size and place; here one frame pixel is asked
    // to be one screen pixel. The phone's 2400 lines do not fit the 1080 line screen, but the
    // strip at the top does.
    if (one_to_one) {
        args.insert(args.end(), {"--window-x=0", "--window-y=0",
                                 "--window-width=" + std::to_string(w),
                                 "--window-height=" + std::to_string(h)});
    }
    Child c = spawn(args, env.vars(), env.dir + "/tessview.log");
    if (c.pid < 0) {
        res.error = "tessview did not start";
        return res;
    }
    measure(dpy, title, w, h, c.started_us, &res);
    // Taken before finish, so that waiting for the exit does not dilute the CPU percentage.
    uint64_t wall = now_us() - c.started_us;
    struct rusage ru = finish(&c);
    usage_into(ru, wall, &res);
    return res;
}

// Streams devsim's pattern, made by devsim's encoder, as raw H.264 to whoever connects.
class Feeder {
public:
    bool start(int w, int h, std::string *error) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The socket already listens when start returns, so a player launched next can connect
        // even if the thread has not reached accept yet.
        if (bind(listen_fd_, (struct sockaddr *) &a, sizeof a) || listen(listen_fd_, 1)
                || getsockname(listen_fd_, (struct sockaddr *) &a, &len)) {
            *error = strerror(errno);
            return false;
        }
        port_ = ntohs(a.sin_port);
        if (!encoder_.open("h264", w, h, FPS, 8000000, error)) {
            return false;
        }
        // Started last: each step that can fail comes before it, and from here on the encoder is
        // used by the thread alone.
        thread_ = std::thread([this] { run(); });
        return true;
    }
    uint16_t port() const { return port_; }
    void stop() {
        // The order matters. The flag ends the frame loop, shutdown wakes a thread still blocked
        // in accept4, and the descriptor is closed only after the join, when the thread can no
        // longer use it.
        stopped_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        close(listen_fd_);
    }

private:
    void run() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // As a device's sockets: a frame is not held back until the last one is acknowledged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string config = encoder_.config();
        // MSG_NOSIGNAL turns a closed player into a failed send; otherwise SIGPIPE would end the
        // whole benchmark. A short send counts as failure too, since the stream would be cut
        // mid-packet.
        bool ok = send(fd, config.data(), config.size(), MSG_NOSIGNAL) == (ssize_t) config.size();
        uint64_t start = now_us();
        uint64_t period = 1000000 / FPS;
        uint64_t next = start;
        for (uint32_t frame = 0; ok && !stopped_; frame++) {
            uint64_t t = now_us();
            if (t < next) {
                usleep((useconds_t) (next - t));
            }
            t = now_us();
            std::vector<devsim::EncodedPacket> packets;
            // The time is drawn into the picture before encoding, so the encoder's own time is
            // part of the measured latency.
            if (!encoder_.encode(frame, (uint32_t) (t / 1000), t - start, &packets)) {
                break;
            }
            for (const devsim::EncodedPacket &p : packets) {
                // The configuration went out once ahead of the first frame and is not repeated.
                if (p.config) {
                    continue;
                }
                ok = ok && send(fd, p.data.data(), p.data.size(), MSG_NOSIGNAL)
                                   == (ssize_t) p.data.size();
            }
            next += period;
            // When more than a period behind, the schedule restarts from now and no burst of late
            // frames follows. With next = 100000 and the clock at 120000, the limit 116666 is
            // passed and next becomes 136666.
            if (now_us() > next + period) {
                next = now_us() + period;
            }
        }
        close(fd);
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    devsim::VideoEncoder encoder_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

Result run_mpv(Display *dpy, const Env &env, int w, int h, Geometry place,
               const std::string &name) {
    Result res;
    res.name = name;
    Feeder feeder;
    std::string error;
    if (!feeder.start(w, h, &error)) {
        res.error = "feeder: " + error;
        return res;
    }
    std::string title = "bench-mpv";
    char geometry[64];
    // X geometry syntax, for instance 540x1200+10+20: size first, then the position.
    snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", place.w, place.h, place.x, place.y);
    std::vector<std::string> args = {
        "mpv", "--no-config", "--profile=low-latency", "--untimed", "--no-cache", "--no-audio",
        "--hwdec=no", "--no-border", "--no-osc", "--osd-level=0", "--title=" + title,
        "--geometry=" + std::string(geometry), "--demuxer-lavf-format=h264",
        "--really-quiet", "tcp://127.0.0.1:" + std::to_string(feeder.port())};
    Child c = spawn(args, env.vars(), env.dir + "/mpv.log");
    if (c.pid < 0) {
        feeder.stop();
        res.error = "mpv did not start";
        return res;
    }
    measure(dpy, title, w, h, c.started_us, &res);
    uint64_t wall = now_us() - c.started_us;
    struct rusage ru = finish(&c);
    usage_into(ru, wall, &res);
    // Comes after finish: with the player gone, a send blocked on a full socket fails and the
    // thread can be joined.
    feeder.stop();
    return res;
}

void print_row(const Result &r) {
    if (!r.ok) {
        printf("%-28s  failed: %s\n", r.name.c_str(), r.error.c_str());
        return;
    }
    printf("%-28s %4dx%-4d %7.1f %7.1f %7.1f %5u/%-5u %6.0f %6.0f %7.0f %6.0f\n", r.name.c_str(),
           r.window.w, r.window.h, r.percentile(0.5), r.percentile(0.9), r.percentile(0.99),
           r.dropped, r.frames, r.cpu_percent, r.rss_mb, r.launch_ms, r.polls_per_second);
}

}  // namespace

int main() {
    // Remains -1 in the printout if the load cannot be read.
    double load_before = -1;
    getloadavg(&load_before, 1);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-latency-XXXXXX";
    std::vector<char> buf(dir.begin(), dir.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        return 1;
    }
    Env env;
    env.dir = buf.data();

    // A private X server: nothing else draws on it.
    int fds[2];
    // Xvfb picks a free display itself and writes its number to this pipe once it is ready, so the
    // read below also waits for the start. The write end has no close-on-exec flag, which lets the
    // child inherit it.
    if (pipe(fds)) {
        perror("pipe");
        return 1;
    }
    char screen_spec[32];
    snprintf(screen_spec, sizeof screen_spec, "%dx%dx24", SCREEN_W, SCREEN_H);
    Child xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen_spec,
                        "-nolisten", "tcp"},
                       {}, env.dir + "/xvfb.log");
    // Without this close the read would never see the end of the pipe, and an Xvfb that dies at
    // once would hang the benchmark.
    close(fds[1]);
    char number[16] = {};
    ssize_t n = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    if (n <= 0) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Cuts at the newline: "99\n" becomes ":99".
    env.display = ":" + std::string(number, strcspn(number, "\n"));
    // Windows come and go while the tree is read: such errors are no reason to stop.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    Display *dpy = XOpenDisplay(env.display.c_str());
    if (!dpy || !XShmQueryExtension(dpy)) {
        fprintf(stderr, "no XShm on %s\n", env.display.c_str());
        return 1;
    }

    // An adb server of the benchmark's own.
    uint16_t adb_port = free_port();
    env.adb_port = std::to_string(adb_port);
    Child adb = spawn({"/usr/bin/adb", "-P", env.adb_port, "nodaemon", "server"}, env.vars(),
                      env.dir + "/adb.log");
    // Waits up to about 5 s for the server and then goes on in either case.
    for (int i = 0; i < 500 && !port_listens(adb_port); i++) {
        usleep(10000);
    }

    struct Shape {
        const char *name;
        std::string profile;
        int w, h;
    } shapes[] = {
        {"phone 1080x2400", "phone", 1080, 2400},
        {"landscape 1920x1080", BM_BENCH_DIR "/landscape-1080p.json", 1920, 1080},
    };
    struct Pair {
        Result engine, mpv;
        const char *shape;
        bool one_to_one;
    };
    std::vector<Pair> pairs;
    for (const Shape &shape : shapes) {
        devsim::DevsimProcess devsim;
        std::string error;
        if (!devsim.start(DEVSIM_PROGRAM,
                          {"device", "--profile", shape.profile, "--adb", "/usr/bin/adb",
                           "--adb-port", env.adb_port, "--root", env.dir},
                          1, std::chrono::seconds(60), &error)) {
            fprintf(stderr, "devsim: %s\n", error.c_str());
            return 1;
        }
        std::string serial = devsim.ready()[0].serial;
        for (bool one_to_one : {false, true}) {
            Pair p;
            p.shape = shape.name;
            p.one_to_one = one_to_one;
            std::string mode = one_to_one ? "1:1" : "default";
            p.engine = run_engine(dpy, env, serial, shape.w, shape.h, one_to_one,
                                  std::string("tessview ") + shape.name + " " + mode);
            // mpv gets the window the engine really had, so both scale the same picture to the
            // same size. If the engine's run failed, that geometry may be empty, and the frame
            // size at the origin is used.
            Geometry place = p.engine.window;
            if (!p.engine.ok) {
                place = {0, 0, shape.w, shape.h};
            }
            p.mpv = run_mpv(dpy, env, shape.w, shape.h, place,
                            std::string("mpv ") + shape.name + " " + mode);
            pairs.push_back(std::move(p));
        }
        devsim.stop();
    }

    printf("Displayed-frame latency, H.264 at %d fps, software OpenGL (Xvfb %dx%d), ms from the "
           "send to the first sight on the screen\n",
           FPS, SCREEN_W, SCREEN_H);
    // The device side encodes in software too: on a loaded machine it falls behind the frame rate.
    double load_after = -1;
    getloadavg(&load_after, 1);
    printf("load average (1 min) before %.1f, after %.1f, %ld CPUs\n", load_before, load_after,
           sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-28s %9s %7s %7s %7s %11s %6s %6s %7s %6s\n", "run", "window", "median", "p90",
           "p99", "dropped", "cpu%", "rssMB", "launch", "polls/s");
    bool targets_met = true;
    for (const Pair &p : pairs) {
        print_row(p.engine);
        print_row(p.mpv);
    }
    printf("\n");
    for (const Pair &p : pairs) {
        const char *mode = p.one_to_one ? "1:1" : "default";
        if (!p.engine.ok || !p.mpv.ok) {
            printf("ratio %s %s: not measured\n", p.shape, mode);
            // A pair that could not be measured counts as a missed target.
            targets_met = false;
            continue;
        }
        // Medians of 12 ms and 20 ms give 0.60 and pass; a single frame dropped by the engine
        // still fails the pair.
        double ratio = p.engine.percentile(0.5) / p.mpv.percentile(0.5);
        bool ok = ratio <= 0.8 && p.engine.dropped == 0;
        targets_met = targets_met && ok;
        printf("ratio %s %s: engine/mpv median latency %.2fx (target <= 0.80x), engine dropped "
               "%u (target 0)  %s\n",
               p.shape, mode, ratio, p.engine.dropped, ok ? "ok" : "MISSED");
    }
    for (const Pair &p : pairs) {
        // Compares pointers, which works because p.shape was copied from this same array. Only the
        // landscape run in the default window is held to the memory target.
        if (p.engine.ok && p.shape == shapes[1].name && !p.one_to_one) {
            bool rss_ok = p.engine.rss_mb < 150;
            targets_met = targets_met && rss_ok;
            printf("peak RSS at 1080p: %.0f MB (target < 150 MB)  %s\n", p.engine.rss_mb,
                   rss_ok ? "ok" : "MISSED");
        }
    }
    double worst_launch = 0;
    for (const Pair &p : pairs) {
        // A run that saw no frame adds 0 here; its pair has already cleared targets_met above.
        worst_launch = std::max(worst_launch, p.engine.launch_ms);
    }
    bool launch_ok = worst_launch < 500;
    targets_met = targets_met && launch_ok;
    printf("launch to first frame: at most %.0f ms (target < 500 ms)  %s\n", worst_launch,
           launch_ok ? "ok" : "MISSED");
    printf("targets: %s\n", targets_met ? "all met" : "not all met");

    // The connection is closed before Xvfb ends, because Xlib exits the process when its server
    // goes away. The folder goes last, after the processes that write their logs into it.
    XCloseDisplay(dpy);
    finish(&adb);
    finish(&xvfb);
    std::error_code ec;
    std::filesystem::remove_all(env.dir, ec);
    return 0;
}
