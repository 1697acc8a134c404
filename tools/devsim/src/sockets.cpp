// Sockets on 127.0.0.1 and Linux abstract names, byte order helpers and the event log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace devsim {

// Converts bytes to and from text and integers, moves whole buffers over descriptors, opens TCP
// and abstract Unix sockets, and keeps a log of JSON events. The socket functions hand the caller
// a descriptor to close, or return -1 after closing their own. write_all and read_all loop until
// the full count has moved, so callers see success or failure and no partial counts. EventLog::add
// stamps an event, then writes and stores it under one mutex and wakes the threads in wait, which
// scan the same vector.
std::string to_hex(const void *data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const uint8_t *>(data);
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// An odd length is refused before the output is cleared, so bytes keeps its old content; a bad
// digit later on leaves the part decoded so far. Empty text gives true and no bytes. For "4f", hi
// is 4 and lo is 15, and 4 << 4 | 15 is 0x4f.
bool from_hex(const std::string &text, std::string *bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *bytes += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

bool write_all(int fd, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (size) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        // send works on sockets only. For a pipe or a file it fails with ENOTSOCK, and write takes
        // over for that round.
        if (n < 0 && errno == ENOTSOCK) n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size) {
    auto *p = static_cast<uint8_t *>(data);
    while (size) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the stream ended before size bytes came, which counts as failure. What was
        // read until then stays in data, with no count reported.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int listen_tcp(uint32_t addr, uint16_t port, int backlog, uint16_t *bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Without this, binding a fixed port again can fail while old connections to it are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // addr and port come in host byte order: 0x7f000001 is 127.0.0.1.
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    // With port 0 the kernel picks a free port during bind, so the real number must be read back.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    if (bound_port) *bound_port = ntohs(sa.sin_port);
    return fd;
}

int connect_tcp(uint32_t addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back to join them with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A zero first byte in sun_path marks an abstract name. Such names are not zero-terminated, so the
// returned length decides where they end: for a name of 5 bytes it is the path offset + 1 + 5.
// Longer names are cut to what fits.
static socklen_t abstract_addr(const std::string &name, sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof sa->sun_path - 1);
    memcpy(sa->sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int listen_abstract(const std::string &name, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa;
    socklen_t len = abstract_addr(name, &sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_abstract(const std::string &name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa;
    socklen_t len = abstract_addr(name, &sa);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), len) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t *p, uint32_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}
uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get_be32(const uint8_t *p) {
    // The cast comes before the shift so that the high half moves within an unsigned 32-bit value,
    // not a signed int.
    return static_cast<uint32_t>(get_be16(p)) << 16 | get_be16(p + 2);
}
uint64_t get_be64(const uint8_t *p) {
    return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}

EventLog::EventLog(const std::string &path) {
    if (!path.empty())
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

EventLog::~EventLog() {
    if (fd_ >= 0) close(fd_);
}

void EventLog::add(json event) {
    event["time_us"] = monotonic_us();
    // The replace handler swaps invalid UTF-8 for a substitute character; the default handler
    // would throw.
    std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    // One write per line: devices of a farm may share the file (O_APPEND keeps lines whole).
    if (fd_ >= 0 && write(fd_, line.data(), line.size()) < 0) {
        // the in-memory copy still holds the event
    }
    events_.push_back(std::move(event));
    cond_.notify_all();
}

std::vector<json> EventLog::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Events logged before the call count too, and the earliest match is returned as a copy. match
// runs with the mutex held, so it must not call this log's methods.
std::optional<json> EventLog::wait(const std::function<bool(const json &)> &match,
                                   std::chrono::milliseconds timeout) const {
    // Fixed once, so wake-ups for events that don't match do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = 0;
    for (;;) {
        for (; seen < events_.size(); seen++)
            if (match(events_[seen])) return events_[seen];
        if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event may have been added just as the wait ran out, so the rest is scanned once
            // more.
            for (; seen < events_.size(); seen++)
                if (match(events_[seen])) return events_[seen];
            return std::nullopt;
        }
    }
}

}  // namespace devsim
