/*
 * Answers which process is in front, whether a process has a window, and raises a process's
 * windows, by reading window manager properties from the X root window. The display is opened at
 * the first query and kept until the object is destroyed. Process lookups go from the client list
 * to each window's process id. Callers reach this through one shared instance, which an installed
 * override replaces.
 */
#include "FMWorkspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <vector>

namespace {

// Windows listed by the window manager and their owners, through _NET_CLIENT_LIST and
// _NET_WM_PID. Without a display every answer is "none" and activation does nothing.
class FMX11Workspace : public FMWorkspace {
public:
    ~FMX11Workspace() override {
        if (m_display)
            XCloseDisplay(m_display);
    }

    pid_t frontmostPid() override {
        if (!open())
            return 0;
        // With no active window the property holds 0, which windows() drops, so the list is empty
        // and the result is 0.
        const std::vector<Window> active = windows(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW");
        return active.empty() ? 0 : pidOf(active[0]);
    }

    bool finishedLaunching(pid_t pid) override {
        // Signal 0 only tests that the process exists. EPERM also means it exists, but belongs to
        // another user.
        if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
            return false;
        return !windowsOf(pid).empty();
    }

    // Sends one request per window, in client list order, and raises each directly as well. The
    // final flush is needed because Xlib buffers requests.
    void activate(pid_t pid) override {
        if (pid <= 0 || !open())
            return;
        const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        for (Window w : windowsOf(pid)) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = active;
            e.xclient.format = 32;
            e.xclient.data.l[0] = 2;  // a pager's request: window managers honour it
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_display, DefaultRootWindow(m_display), False,
                       SubstructureRedirectMask | SubstructureNotifyMask, &e);
            XRaiseWindow(m_display, w);
        }
        XFlush(m_display);
    }

private:
    // Connects once. A failure is remembered in m_failed, so later queries do not try again.
    bool open() {
        if (!m_display && !m_failed) {
            m_display = XOpenDisplay(nullptr);
            m_failed = !m_display;
        }
        return m_display;
    }

    // Needs an open display. The limit of 4096 counts 32-bit units, so at most 4096 windows are
    // read.
    std::vector<Window> windows(Window w, const char *property) {
        std::vector<Window> out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(m_display, w, XInternAtom(m_display, property, False), 0, 4096, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success
            && data && format == 32) {
            // Xlib delivers format 32 items as unsigned long, which is 8 bytes on 64-bit Linux, so
            // the data must not be read as 32-bit integers.
            const auto *ids = reinterpret_cast<const unsigned long *>(data);
            for (unsigned long i = 0; i < count; i++)
                if (ids[i])
                    out.push_back(Window(ids[i]));
        }
        if (data)
            XFree(data);
        return out;
    }

    // Gives 0 for a window that does not state its process; callers search for positive ids only,
    // so such a window never matches.
    pid_t pidOf(Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success
            && data && format == 32 && count == 1)
            pid = pid_t(*reinterpret_cast<const unsigned long *>(data));
        if (data)
            XFree(data);
        return pid;
    }

    // Opens the display itself, since finishedLaunching() does not do so first.
    std::vector<Window> windowsOf(pid_t pid) {
        std::vector<Window> out;
        if (!open())
            return out;
        for (Window w : windows(DefaultRootWindow(m_display), "_NET_CLIENT_LIST"))
            if (pidOf(w) == pid)
                out.push_back(w);
        return out;
    }

    Display *m_display = nullptr;
    bool m_failed = false;
};

// Not owned: whoever installs a workspace must keep it alive until it is replaced or reset to
// null.
FMWorkspace *g_override = nullptr;

}  // namespace

FMWorkspace &FMSharedWorkspace() {
    static FMX11Workspace x11;
    return g_override ? *g_override : x11;
}

void FMSetSharedWorkspace(FMWorkspace *workspace) { g_override = workspace; }
