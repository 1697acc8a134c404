// Other programs' windows on the desktop: which program is in front, whether a program shows a
// window yet, and bringing a program's windows to the front. The stand-in for the workspace's
// running applications and their activation.
#pragma once

#include <sys/types.h>

#include <memory>

class FMWindows {
public:
    virtual ~FMWindows() = default;
    // The process of the active window; 0 when unknown.
    virtual pid_t frontmostPid() = 0;
    // True when the process shows a window (it has finished launching).
    virtual bool hasWindow(pid_t pid) = 0;
    // Brings the process's windows to the front and activates them.
    virtual void activate(pid_t pid) = 0;
};

// The X11 backend (_NET_ACTIVE_WINDOW and _NET_WM_PID of the window manager's client list);
// without an X display it knows nothing and does nothing.
std::unique_ptr<FMWindows> FMX11Windows();
