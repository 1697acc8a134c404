/*
 * Plays the source side of an XDND drag over an X connection of its own, opened and closed within
 * one call. A small window owns the XdndSelection and is the address for the target's replies.
 * Enter and position go out first, the drop follows only after a status message, and success means
 * a finished message arrived. The file list itself travels separately: the target requests the
 * selection, and the wait loop answers while it looks for the expected message.
 */
#include "xdnd_drop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <chrono>
#include <cstring>

namespace tvtest {

namespace {

constexpr long kXdndVersion = 5;

struct Atoms {
    Atom aware, enter, position, status, drop, finished, selection, action_copy, uri_list;
};

void send_client_message(Display *dpy, Window target, Atom type, const long (&data)[5]) {
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = dpy;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (int i = 0; i < 5; i++) {
        ev.xclient.data.l[i] = data[i];
    }
    // With NoEventMask the event goes to the client that created the target window, whatever
    // events it selected.
    XSendEvent(dpy, target, False, NoEventMask, &ev);
    XFlush(dpy);
}

// Waits for the next event of interest to the source: a client message of that type, or a
// selection request (answered at once with the list).
bool wait_for(Display *dpy, Window source, Atom type, const Atoms &a, const std::string &list) {
    // Each call gets its own ten seconds, so a drop can wait about twenty in all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!XPending(dpy)) {
            // Flushes requests and waits for the server to process them, so events they caused are
            // queued before the second check.
            XSync(dpy, False);
            if (!XPending(dpy)) {
                struct timespec ts = {0, 2000000};
                nanosleep(&ts, nullptr);
                continue;
            }
        }
        XEvent ev;
        // Events that match neither case below are removed from the queue and lost.
        XNextEvent(dpy, &ev);
        if (ev.type == ClientMessage && ev.xclient.window == source
                && ev.xclient.message_type == type) {
            return true;
        }
        if (ev.type == SelectionRequest && ev.xselectionrequest.selection == a.selection) {
            const XSelectionRequestEvent &req = ev.xselectionrequest;
            XEvent reply = {};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = dpy;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.time = req.time;
            // None tells the requestor the conversion was refused; it stays so for any target but
            // text/uri-list.
            reply.xselection.property = None;
            if (req.target == a.uri_list) {
                XChangeProperty(dpy, req.requestor, req.property, a.uri_list, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char *>(list.data()),
                                (int) list.size());
                reply.xselection.property = req.property;
            }
            // Sent after the property is written, so the requestor finds the data when notified.
            XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
            XFlush(dpy);
        }
    }
    return false;
}

}  // namespace

bool xdnd_drop(const std::string &display, unsigned long window, int x, int y,
               const std::vector<std::string> &files, std::string *error) {
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        *error = "cannot open display " + display;
        return false;
    }
    Atoms a = {
        XInternAtom(dpy, "XdndAware", False),     XInternAtom(dpy, "XdndEnter", False),
        XInternAtom(dpy, "XdndPosition", False),  XInternAtom(dpy, "XdndStatus", False),
        XInternAtom(dpy, "XdndDrop", False),      XInternAtom(dpy, "XdndFinished", False),
        XInternAtom(dpy, "XdndSelection", False), XInternAtom(dpy, "XdndActionCopy", False),
        XInternAtom(dpy, "text/uri-list", False),
    };
    std::string list;
    for (const std::string &f : files) {
        list += "file://" + f + "\r\n";
    }

    // Never mapped, so nothing appears on screen.
    Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, a.selection, source, CurrentTime);
    int root_x = 0;
    int root_y = 0;
    Window child;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), x, y, &root_x, &root_y, &child);

    bool ok = false;
    const long src = (long) source;
    // The version sits in the top byte (5 << 24 is 0x05000000); the clear lowest bit says the
    // types offered are in this message.
    send_client_message(dpy, window, a.enter, {src, kXdndVersion << 24, (long) a.uri_list, 0, 0});
    // XDND wants root coordinates, x in the high 16 bits: (300, 200) packs to 300 * 65536 + 200 =
    // 19661000.
    send_client_message(dpy, window, a.position,
                        {src, 0, ((long) root_x << 16) | root_y, CurrentTime,
                         (long) a.action_copy});
    if (!wait_for(dpy, source, a.status, a, list)) {
        *error = "no XdndStatus from the window";
    } else {
        send_client_message(dpy, window, a.drop, {src, 0, CurrentTime, 0, 0});
        // The window asks for the list, then says it is done.
        ok = wait_for(dpy, source, a.finished, a, list);
        if (!ok) {
            *error = "no XdndFinished from the window";
        }
    }
    XDestroyWindow(dpy, source);
    XCloseDisplay(dpy);
    return ok;
}

}  // namespace tvtest
