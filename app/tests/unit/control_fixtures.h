// Small fixtures shared by the control channel's tests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "util/net.h"

namespace tvtest {

// "0A 1b": bytes from hexadecimal digits, blanks ignored.
inline std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t) (hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        if (i) {
            s += ' ';
        }
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline std::string to_hex(const std::vector<uint8_t> &v) {
    return to_hex(v.data(), v.size());
}

// A connected pair of stream sockets: the engine's end (a tv_socket) and the peer's descriptor,
// which the test reads and writes in place of the device.
struct ControlSocketPair {
    struct tv_socket *engine = nullptr;
    int peer = -1;

    ControlSocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            engine = new tv_socket;
            engine->fd = fds[0];
            engine->closed = false;
            peer = fds[1];
        }
    }
    ~ControlSocketPair() {
        net_socket_destroy(engine);
        close_peer();
    }
    void close_peer() {
        if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
    }
    bool write(const std::vector<uint8_t> &bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            done += (size_t) w;
        }
        return true;
    }
    // Exactly n bytes, or fewer when the engine's end closed.
    std::vector<uint8_t> read(size_t n) const {
        std::vector<uint8_t> out(n);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::recv(peer, out.data() + done, n - done, 0);
            if (r <= 0) {
                break;
            }
            done += (size_t) r;
        }
        out.resize(done);
        return out;
    }
};

// Records the end callbacks of a thread (or two) and lets the test wait for them.
struct EndProbe {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<bool> errors;

    void ended(bool error) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
        cond.notify_all();
    }
    // Waits for the count of calls; the bound only keeps a broken build from hanging.
    bool wait_calls(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20),
                             [&] { return errors.size() >= count; });
    }
    std::vector<bool> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
};

}  // namespace tvtest
