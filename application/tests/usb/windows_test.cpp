// The X11 windows backend against the test's own X server, with the test playing the window manager:
// it publishes the client list and the active window, and receives the activation requests.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

TEST(X11Windows, FrontWindowOwnersLaunchedProcessesAndActivation) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        GTEST_SKIP() << "no X display";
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

    const std::unique_ptr<FMWindows> windows = FMX11Windows();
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

    XDestroyWindow(dpy, mine);
    XDestroyWindow(dpy, other);
    XCloseDisplay(dpy);
}
