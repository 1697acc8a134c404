// The X11 windows backend against an X server of the test's own (a private Xvfb: playing the
// window manager on a display that other tests share would take their windows), the test
// publishing the client list and the active window and receiving the activation requests.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/FMWindows.h"

namespace {

void setWindows(Display *dpy, Window on, const char *property, std::vector<unsigned long> ids) {
    XChangeProperty(dpy, on, XInternAtom(dpy, property, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(ids.data()), int(ids.size()));
}

// The next client message sent to the root, waiting at most `tenths` of a second for it.
bool nextClientMessage(Display *dpy, XClientMessageEvent *out, int tenths = 50) {
    for (int waits = 0; waits < tenths;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ClientMessage) {
                *out = e.xclient;
                return true;
            }
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(ConnectionNumber(dpy), &fds);
        timeval tv{0, 100000};
        if (select(ConnectionNumber(dpy) + 1, &fds, nullptr, nullptr, &tv) == 0)
            waits++;
    }
    return false;
}

// Xvfb on a free display, which it tells through a pipe; killed at the end.
struct PrivateX {
    pid_t pid = -1;
    std::string display;
    // Now and then this Xvfb fails to hand over its display ("Cannot write display number"):
    // a server that cannot be opened is replaced, a few times at most.
    PrivateX() {
        for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
            start();
            if (Display *d = display.empty() ? nullptr : XOpenDisplay(display.c_str())) {
                XCloseDisplay(d);
                return;
            }
            stop();
            display.clear();
        }
    }
    ~PrivateX() { stop(); }

private:
    void start() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // also when the test dies
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "64x64x24", "-noreset",
                   "-nolisten", "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n > 0)
            display = ":" + std::string(buf, size_t(n - (buf[n - 1] == '\n')));
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

}  // namespace

TEST(X11Windows, FrontWindowOwnersLaunchedProcessesAndActivation) {
    PrivateX x;
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    Display *dpy = XOpenDisplay(x.display.c_str());
    ASSERT_NE(dpy, nullptr);
    const Window root = DefaultRootWindow(dpy);
    const Window mine = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    const Window other = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
    unsigned long pid = getpid();
    XChangeProperty(dpy, mine, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&pid), 1);
    setWindows(dpy, root, "_NET_CLIENT_LIST", {other, mine});
    setWindows(dpy, root, "_NET_ACTIVE_WINDOW", {other});
    XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy, False);

    const char *shared = getenv("DISPLAY");
    const std::string before = shared ? shared : "";
    setenv("DISPLAY", x.display.c_str(), 1);
    const std::unique_ptr<FMWindows> windows = FMX11Windows();
    if (before.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", before.c_str(), 1);
    FMWindows &ws = *windows;
    // The active window has no owner that it names.
    EXPECT_EQ(ws.frontmostPid(), 0);
    setWindows(dpy, root, "_NET_ACTIVE_WINDOW", {mine});
    XSync(dpy, False);
    EXPECT_EQ(ws.frontmostPid(), getpid());

    EXPECT_TRUE(ws.hasWindow(getpid()));
    // A live process without a window, and one that is gone.
    EXPECT_FALSE(ws.hasWindow(getppid()));
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_FALSE(ws.hasWindow(gone));
    EXPECT_FALSE(ws.hasWindow(0));

    ws.activate(getpid());
    XClientMessageEvent msg{};
    ASSERT_TRUE(nextClientMessage(dpy, &msg));
    EXPECT_EQ(msg.message_type, XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False));
    EXPECT_EQ(msg.window, mine);
    EXPECT_EQ(msg.data.l[0], 2);
    // The other window is not ours: it is not asked for.
    EXPECT_FALSE(nextClientMessage(dpy, &msg, 10) && msg.window == other);

    // A window that went while it was still listed: no X error ends the program.
    XDestroyWindow(dpy, mine);
    XSync(dpy, False);
    ws.activate(getpid());
    EXPECT_EQ(ws.frontmostPid(), 0);
    EXPECT_FALSE(ws.hasWindow(getpid()));

    XDestroyWindow(dpy, other);
    XCloseDisplay(dpy);
}
