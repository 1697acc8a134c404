// An adb server of the test's own: `adb -P PORT nodaemon server` as the test's child on a port
// the kernel gave, counted only once /proc shows this child listening on it (a parallel test may
// have taken the port in between). The application's adb port is set to it.
#pragma once

#include <sys/types.h>

#include <string>

class FMTestAdbServer {
public:
    // False when no port could be had; `log` receives the server's output.
    bool start(const std::string &adb, const std::string &log);
    ~FMTestAdbServer();
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};
