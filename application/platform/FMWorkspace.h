// Which application is in front and bringing one to the front: the desktop's window manager
// (EWMH on X11) stands in for the workspace of running applications. Tests install a fake.
#pragma once

#include <sys/types.h>

class FMWorkspace {
public:
    virtual ~FMWorkspace() = default;
    // The process that owns the active window; 0 when none is known.
    virtual pid_t frontmostPid() = 0;
    // The process runs and has shown a window (it has finished launching).
    virtual bool finishedLaunching(pid_t pid) = 0;
    // Activates every window of the process.
    virtual void activate(pid_t pid) = 0;
};

// The process-wide workspace: the X11 one unless a test set another (nullptr restores it).
FMWorkspace &FMSharedWorkspace();
void FMSetSharedWorkspace(FMWorkspace *workspace);
