// Listeners on kernel-given ports of 127.0.0.1 that play the programs an adb port can hold.
#pragma once

#include "FMTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

// Opens its listening socket in the constructor, so the port can take connections as soon as the
// object exists; the replying form also starts one thread that serves clients one after another.
// The destructor raises the stop flag, joins the thread and only then closes the socket, so the
// thread never polls a closed descriptor. What clients send is gathered under a mutex across
// connections, and a test reads a copy of it.
class FMTestListener {
public:
    // Silent: listens and never accepts (the kernel still completes connections). Otherwise
    // accepts each connection, reads what the client sends within a short while, writes `reply`
    // and closes.
    static FMTestListener silent() { return FMTestListener(false, {}); }
    static FMTestListener replying(std::string reply) { return FMTestListener(true, std::move(reply)); }

    // The thread keeps `this`, so the object must stay where it was built; the factories still
    // work because C++17 constructs a returned temporary directly in the caller's variable.
    FMTestListener(const FMTestListener &) = delete;
    FMTestListener &operator=(const FMTestListener &) = delete;
    ~FMTestListener() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int port() const { return m_port; }
    std::string received() {
        std::lock_guard g(m_mutex);
        return m_received;
    }

    // A port that nothing listens on.
    static int freePort() { return FMFreeLoopbackPort(); }

private:
    FMTestListener(bool accepts, std::string reply) : m_accepts(accepts), m_reply(std::move(reply)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        // Binding to port 0 lets the kernel pick, and getsockname has put the chosen port into `a`
        // in network byte order.
        m_port = ntohs(a.sin_port);
        if (m_accepts)
            m_thread = std::thread([this] { serve(); });
    }

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // Wakes every 50 ms so that the destructor's join is not held up by a listener without
            // clients.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string got;
            char buf[64];
            pollfd q{c, POLLIN, 0};
            // Stops at 16 bytes, at 200 ms of silence or when the client closes. The 16 bytes of
            // "000chost:version" therefore get their reply without a wait.
            while (got.size() < 16 && ::poll(&q, 1, 200) > 0) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Stored before the reply goes out, so a client that has its answer can already
                // find its request in received().
                std::lock_guard g(m_mutex);
                m_received += got;
            }
            if (!m_reply.empty())
                (void)!::send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    bool m_accepts = false;
    std::string m_reply;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
};
