/*
 * Spawns adb directly as a child and accepts it only when it is the process listening on the
 * probed port; otherwise the child is ended and another port is tried. Only a confirmed server is
 * published through FMAdbPort and the child environment.
 */
#include "FMTestAdbServer.h"
#include "FMTestSupport.h"

#include "FMEntry.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

bool FMTestAdbServer::start(const std::string &adb, const std::string &log) {
    for (int attempt = 0; attempt < 10 && m_pid < 0; ++attempt) {
        const int port = FMFreeLoopbackPort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Must follow the open of descriptor 1: stderr then shares the log file.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const std::string p = std::to_string(port);
        const char *argv[] = {adb.c_str(), "-P", p.c_str(), "nodaemon", "server", nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, adb.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return false;
        bool mine = false;
        // Gives the child about 5 seconds (250 checks, 20 ms apart) to listen.
        for (int i = 0; i < 250 && !mine; ++i) {
            int st;
            // The child has already exited and is reaped here. Setting pid to -1 keeps the cleanup
            // below from signalling it, since kill() with -1 would address every process it may
            // reach.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            mine = FMProcTCPListener(port) == pid;
            if (!mine)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (mine) {
            m_pid = pid;
            m_port = port;
        } else if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (m_pid < 0)
        return false;
    FMAdbPort = m_port;
    FMExportChildEnvironment(m_port);
    return true;
}

FMTestAdbServer::~FMTestAdbServer() {
    // Waiting after the signal reaps the child, so the server is gone when the destructor returns.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    FMAdbPort = FMAdbDefaultPort;
}
