#include "FMWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace {

// Another program's window can go at any moment between the client list and the next request
// about it: the BadWindow that follows must not end the application (Xlib's default handler
// exits). Errors on the displays opened here are ignored; others go to the handler before.
std::vector<Display *> g_ours;
XErrorHandler g_previous = nullptr;

int ignoreOurErrors(Display *display, XErrorEvent *error) {
    for (Display *d : g_ours)
        if (d == display)
            return 0;
    return g_previous ? g_previous(display, error) : 0;
}

class X11Windows final : public FMWindows {
public:
    X11Windows() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        if (g_ours.empty())
            g_previous = XSetErrorHandler(ignoreOurErrors);
        g_ours.push_back(m_display);
    }
    ~X11Windows() override {
        if (!m_display)
            return;
        XCloseDisplay(m_display);
        std::erase(g_ours, m_display);
    }

    pid_t frontmostPid() override {
        if (!m_display)
            return 0;
        const std::vector<Window> active = windows(DefaultRootWindow(m_display), "_NET_ACTIVE_WINDOW");
        return active.empty() || !active[0] ? 0 : pidOf(active[0]);
    }

    bool hasWindow(pid_t pid) override { return pid > 0 && windowOf(pid) != 0; }

    void activate(pid_t pid) override {
        const Window w = pid > 0 ? windowOf(pid) : 0;
        if (!w)
            return;
        // The window manager's way (a client message), and the plain one for none.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // from a pager: the request is the user's
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, DefaultRootWindow(m_display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XMapRaised(m_display, w);
        XFlush(m_display);
    }

private:
    // A window-list property (WINDOW or array of WINDOW) of a window.
    std::vector<Window> windows(Window of, const char *property) {
        std::vector<Window> out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(m_display, of, XInternAtom(m_display, property, False), 0, 4096, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && format == 32)
            for (unsigned long i = 0; i < count; ++i)
                out.push_back(reinterpret_cast<Window *>(data)[i]);
        if (data)
            XFree(data);
        return out;
    }

    pid_t pidOf(Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char *data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(m_display, w, XInternAtom(m_display, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data && count == 1 && format == 32)
            pid = pid_t(*reinterpret_cast<unsigned long *>(data));
        if (data)
            XFree(data);
        return pid;
    }

    // A top-level window of the process: the window manager's client list, else the root's
    // children (no window manager).
    Window windowOf(pid_t pid) {
        if (!m_display)
            return 0;
        const Window root = DefaultRootWindow(m_display);
        std::vector<Window> list = windows(root, "_NET_CLIENT_LIST");
        if (list.empty()) {
            Window r, parent;
            Window *children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(m_display, root, &r, &parent, &children, &n))
                list.assign(children, children + n);
            if (children)
                XFree(children);
        }
        for (const Window w : list)
            if (pidOf(w) == pid)
                return w;
        return 0;
    }

    Display *m_display;
};

}  // namespace

std::unique_ptr<FMWindows> FMX11Windows() { return std::make_unique<X11Windows>(); }
