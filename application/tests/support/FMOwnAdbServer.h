// The application's own adb server for a test: the bundle's copy of Debian's adb, started by
// the delegate's runner on a port of the test's own, and ended by `kill-server` on that port.
#pragma once

#include "FMDelegate.h"

#include <string>

// A port the kernel gave to a probe socket (free again once the probe closed).
int FMFreePort();

class FMOwnAdbServer {
public:
    // The bundle's adb.
    static std::string adb();
    // Points FMAdbPort and the children's environment at a free port and starts the server
    // there through the delegate. The port counts only once our own server holds it: another
    // test may take a port between the probe and the start. False when no attempt worked.
    bool start(FMDelegate &d);
    // kill-server on the port, and FMAdbPort back to its default.
    void stop();
    int port = 0;
};
