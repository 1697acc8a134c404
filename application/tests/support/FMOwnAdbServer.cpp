/*
 * Starts an adb server through the delegate on a probed port and later ends it with the same adb
 * binary. FMAdbPort and the exported child environment are set before the delegate is asked, and a
 * failed attempt moves on to a new port.
 */
#include "FMOwnAdbServer.h"

#include "FMEntry.h"
#include "platform/FMProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int FMFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string FMOwnAdbServer::adb() { return BM_BUNDLE_DIR "/Contents/Resources/adb"; }

bool FMOwnAdbServer::start(FMDelegate &d) {
    d._adb = QString::fromStdString(adb());
    for (int attempt = 0; attempt < 5 && !d.ourAdbServer(); ++attempt) {
        port = FMFreePort();
        FMAdbPort = port;
        FMExportChildEnvironment(port);
        d.ensureAdbServer();
    }
    return d.ourAdbServer() > 0;
}

void FMOwnAdbServer::stop() {
    if (port) {
        FMSpawnSpec spec;
        spec.argv = {adb(), "kill-server"};
        FMRun(spec, {});
    }
    // With port at 0 again, a second stop() runs no kill-server.
    port = 0;
    FMAdbPort = FMAdbDefaultPort;
}
