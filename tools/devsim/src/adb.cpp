// The fake adbd's transport: packets, streams and the services behind OPEN.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace devsim {

namespace {

// Command words are four ASCII letters stored little-endian: A_CNXN goes out as the bytes 43 4e 58
// 4e, which read "CNXN".
constexpr uint32_t A_CNXN = 0x4e584e43;
constexpr uint32_t A_AUTH = 0x48545541;
constexpr uint32_t A_OPEN = 0x4e45504f;
constexpr uint32_t A_OKAY = 0x59414b4f;
constexpr uint32_t A_CLSE = 0x45534c43;
constexpr uint32_t A_WRTE = 0x45545257;
constexpr uint32_t A_VERSION = 0x01000001;
// Used in both directions: a longer incoming packet is rejected before its payload is allocated,
// and the size agreed for outgoing writes is never above it.
constexpr uint32_t kMaxPayload = 256 * 1024;
constexpr uint32_t kAuthToken = 1;

// Shifting byte by byte gives the wire order whatever the computer's own byte order: 0x01000001
// becomes 01 00 00 01.
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The fields are filled in even when the result is false. The caller must then drop the
// connection, because without a valid length it cannot tell where the next packet starts.
bool parse_packet_header(const uint8_t h[24], PacketHeader *out) {
    out->cmd = get_le32(h);
    out->arg0 = get_le32(h + 4);
    out->arg1 = get_le32(h + 8);
    out->length = get_le32(h + 12);
    out->checksum = get_le32(h + 16);
    // The magic must match; the checksum is not checked (adb stopped sending it).
    return (out->cmd ^ 0xffffffffu) == get_le32(h + 20) && out->length <= kMaxPayload;
}

// The name ends at the first NUL. Without one, find gives npos and substr keeps the whole payload.
std::string open_service_name(const std::string &payload) {
    return payload.substr(0, payload.find('\0'));
}

// ---- Workers ----

void Workers::spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished workers are joined here, so a long connection does not pile up dead threads. The
    // flag is set after the work returns, so this join waits only for the thread's last
    // instructions.
    for (auto it = list_.begin(); it != list_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = list_.erase(it);
        } else {
            ++it;
        }
    }
    // The flag is shared by the list entry and the thread, so it outlives whichever lets go of it
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    list_.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                     }),
                     done});
}

// The list is swapped out and joined without the lock, so a thread calling spawn meanwhile is not
// blocked. Anything it adds is picked up by the next pass; the loop ends when a pass finds
// nothing.
void Workers::join_all() {
    for (;;) {
        std::list<Worker> list;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            list.swap(list_);
        }
        if (list.empty()) return;
        for (auto &w : list) w.thread.join();
    }
}

// ---- Stream ----

Stream::Stream(Connection *conn, uint32_t local_id, uint32_t remote_id)
    : conn_(conn), local_id_(local_id), remote_id_(remote_id), opened_(remote_id != 0) {}

// In packets from this side arg0 is our id and arg1 the peer's; in packets from the peer they are
// the other way round.
void Stream::accept() { conn_->send_packet(A_OKAY, local_id_, remote_id_, ""); }

// Answers an OPEN that was never accepted. Our id is sent as 0 because no stream came into being.
// The caller's shared_ptr keeps the object alive after forget drops the map's reference.
void Stream::refuse() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        local_closed_ = true;
    }
    conn_->send_packet(A_CLSE, 0, remote_id_, "");
    conn_->forget(local_id_);
}

// Blocks until there are bytes or either side has closed. Bytes queued before the close are still
// handed out, so 0 means the end only once the queue is empty.
size_t Stream::read(void *buf, size_t max) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return !in_.empty() || remote_closed_ || local_closed_; });
    size_t n = std::min(max, in_.size());
    memcpy(buf, in_.data(), n);
    in_.erase(0, n);
    return n;
}

// On false, the bytes that did arrive have been consumed and lie at the start of buf.
bool Stream::read_exact(void *buf, size_t size) {
    auto *p = static_cast<uint8_t *>(buf);
    while (size) {
        size_t n = read(p, size);
        if (n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

// Splits the data into packets with one unacknowledged at a time. With a limit of 262144, 600000
// bytes go as 262144, 262144 and 75712. True means the last packet was sent, not that the peer has
// acknowledged it.
bool Stream::write(const void *data, size_t size) {
    const auto *p = static_cast<const char *>(data);
    while (size) {
        size_t n = std::min(size, conn_->max_payload());
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [&] { return can_write_ || remote_closed_ || local_closed_; });
            if (remote_closed_ || local_closed_) return false;
            // The permission is taken before sending. Cleared afterwards, it could wipe out an
            // OKAY that came in between, and the next packet would wait forever.
            can_write_ = false;
        }
        if (!conn_->send_packet(A_WRTE, local_id_, remote_id_, std::string(p, n))) return false;
        p += n;
        size -= n;
    }
    return true;
}

// May be called repeatedly and from several threads; only the first call acts, and it wakes
// blocked readers and writers.
void Stream::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_closed_) return;
        local_closed_ = true;
        cond_.notify_all();
        // The peer closed first: the connection's reader has already dropped the stream from its
        // map, so there is nothing to send or forget.
        if (remote_closed_) return;
    }
    conn_->send_packet(A_CLSE, local_id_, remote_id_, "");
    conn_->forget(local_id_);
}

bool Stream::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_closed_ || remote_closed_;
}

void Stream::deliver(std::string data) {
    std::lock_guard<std::mutex> lock(mutex_);
    in_ += data;
    cond_.notify_all();
}

// For a stream opened from this side, the first OKAY brings the peer's id and completes the
// opening. Later ones, and all those for streams the peer opened, allow the next write.
void Stream::remote_okay(uint32_t remote_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
        remote_id_ = remote_id;
        opened_ = true;
    } else {
        can_write_ = true;
    }
    cond_.notify_all();
}

void Stream::remote_closed() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (remote_closed_) return;
        remote_closed_ = true;
        cond_.notify_all();
        // The callback is moved out and run after the lock is released, so it may call back into
        // this stream without deadlock, and it runs at most once.
        cb = std::move(on_remote_close_);
    }
    if (cb) cb();
}

// If the peer has already closed, the callback runs at once on the calling thread, so a close that
// came before the registration is not missed.
void Stream::set_on_remote_close(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!remote_closed_) {
            on_remote_close_ = std::move(fn);
            return;
        }
    }
    fn();
}

// False on a timeout and also when the peer refused, which arrives as a close instead of an OKAY.
bool Stream::wait_open(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, timeout, [&] { return opened_ || remote_closed_; });
    return opened_ && !remote_closed_;
}

// ---- Connection ----

Connection::Connection(DeviceImpl *d, int fd) : dev(d), fd_(fd) {
    // adbd sends small packets (OKAY, short writes) that must not wait for the peer's ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The order matters. Reverse listeners go first because their threads add workers; then the
// workers are joined; the socket is closed last because workers may still send on it.
Connection::~Connection() {
    {
        std::lock_guard<std::mutex> lock(reverse_mutex_);
        reverses_closed_ = true;
        for (auto &kv : reverses_) close_reverse(kv.second.get());
        reverses_.clear();
    }
    workers_.join_all();
    close(fd_);
}

// Shuts down without closing: a blocked read in run() returns, while the descriptor number stays
// reserved until the destructor, so no other thread can be given it meanwhile.
void Connection::shutdown_now() { ::shutdown(fd_, SHUT_RDWR); }

bool Connection::send_packet(uint32_t cmd, uint32_t arg0, uint32_t arg1, const std::string &data) {
    uint8_t h[24];
    uint32_t sum = 0;
    // The bytes are summed as unsigned: "OK" gives 79 + 75 = 154. With a signed char, values from
    // 0x80 up would be subtracted.
    for (unsigned char c : data) sum += c;
    put_le32(h, cmd);
    put_le32(h + 4, arg0);
    put_le32(h + 8, arg1);
    put_le32(h + 12, static_cast<uint32_t>(data.size()));
    put_le32(h + 16, sum);
    put_le32(h + 20, cmd ^ 0xffffffffu);
    // One write per packet: a header sent alone would hold its payload back behind Nagle's
    // algorithm until the computer acknowledges the header.
    std::string packet(reinterpret_cast<const char *>(h), sizeof h);
    packet += data;
    // Services and the reader send from different threads; the lock keeps one packet's bytes from
    // mixing with another's.
    std::lock_guard<std::mutex> lock(write_mutex_);
    return write_all(fd_, packet.data(), packet.size());
}

void Connection::forget(uint32_t local_id) {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.erase(local_id);
}

// Must not be called on the thread in run(), since that thread has to read the answer awaited
// here. Returns null when sending fails, the peer refuses or ten seconds pass.
std::shared_ptr<Stream> Connection::open_stream(const std::string &destination) {
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        s = std::make_shared<Stream>(this, next_id_++, 0);
        // Registered before the OPEN is sent, so that even an immediate answer finds the stream.
        streams_[s->local_id()] = s;
    }
    if (!send_packet(A_OPEN, s->local_id(), 0, destination + std::string(1, '\0')) ||
        !s->wait_open(std::chrono::seconds(10))) {
        forget(s->local_id());
        return nullptr;
    }
    return s;
}

// The connection's single reader. It must not wait for a service, because every stream's data and
// OKAYs come through this loop.
void Connection::run() {
    std::string token(20, '\0');
    for (auto &c : token) c = static_cast<char>(rand());
    for (;;) {
        uint8_t h[24];
        if (!read_all(fd_, h, sizeof h)) break;
        PacketHeader header;
        if (!parse_packet_header(h, &header)) break;
        uint32_t cmd = header.cmd, arg0 = header.arg0, arg1 = header.arg1;
        uint32_t len = header.length;
        // The payload is read before the state is looked at, so an offline device still consumes
        // whole packets and stays aligned with the stream.
        std::string data(len, '\0');
        if (len && !read_all(fd_, data.data(), len)) break;
        State state = dev->state.load();
        if (state == State::offline) continue;  // never answers
        if (cmd == A_CNXN) {
            // The peer's limit is clamped to 4096..262144: 1048576 becomes 262144 and 1024 becomes
            // 4096.
            max_payload_ = std::min<uint32_t>(std::max<uint32_t>(arg1, 4096), kMaxPayload);
            dev->event({{"event", "adb_cnxn"}, {"version", arg0}, {"max_payload", arg1},
                        {"banner", data.substr(0, data.find('\0'))}});
            if (state == State::unauthorized) {
                send_packet(A_AUTH, kAuthToken, 0, token);
            } else {
                online_ = true;
                send_packet(A_CNXN, A_VERSION, kMaxPayload, dev->banner());
            }
            continue;
        }
        if (cmd == A_AUTH) {
            // Every signature is refused and every key left waiting for a prompt nobody answers.
            if (arg0 == 2) send_packet(A_AUTH, kAuthToken, 0, token);
            continue;
        }
        if (!online_) continue;
        if (cmd == A_OPEN) {
            std::string service = open_service_name(data);
            handle_open(arg0, service);
            continue;
        }
        // The shared_ptr is copied under the lock, so the stream survives if a worker closes and
        // forgets it while this packet is handled.
        std::shared_ptr<Stream> s;
        {
            std::lock_guard<std::mutex> lock(streams_mutex_);
            auto it = streams_.find(arg1);
            if (it != streams_.end()) s = it->second;
        }
        if (cmd == A_WRTE) {
            // The stream may have been closed here while data was on its way; the CLSE tells the
            // peer to stop.
            if (!s) {
                send_packet(A_CLSE, 0, arg0, "");
                continue;
            }
            s->deliver(std::move(data));
            // Acknowledged once queued, not once read, so a slow service does not hold up the
            // other streams.
            send_packet(A_OKAY, arg1, arg0, "");
        } else if (cmd == A_OKAY) {
            if (s) s->remote_okay(arg0);
        } else if (cmd == A_CLSE) {
            if (s) {
                // Forgotten before it is marked closed: Stream::close relies on this and skips
                // forget when the peer has closed.
                forget(arg1);
                s->remote_closed();
            }
        }
    }
    // The streams are taken out first and closed without the lock, since a close callback may need
    // it. This wakes workers blocked in read or write, without which the destructor's join would
    // hang.
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        for (auto &kv : streams_) streams.push_back(kv.second);
        streams_.clear();
    }
    for (auto &s : streams) s->remote_closed();
    std::lock_guard<std::mutex> lock(reverse_mutex_);
    // Set under the lock, so a reverse request still running in a worker cannot add a listener
    // after this cleanup.
    reverses_closed_ = true;
    for (auto &kv : reverses_) close_reverse(kv.second.get());
    reverses_.clear();
}

static bool starts_with(const std::string &s, const char *prefix);
static int open_device_socket(DeviceImpl *dev, const std::string &spec);

void Connection::handle_open(uint32_t remote_id, const std::string &service) {
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> lock(streams_mutex_);
        // Ids are handed out under the lock because reverse listener threads also take them, in
        // open_stream.
        s = std::make_shared<Stream>(this, next_id_++, remote_id);
        streams_[s->local_id()] = s;
    }
    dev->event({{"event", "open"}, {"service", service}});
    if (starts_with(service, "localabstract:") || starts_with(service, "tcp:")) {
        // Connected here, in the order the OPENs came: the device server tells its sockets
        // apart by the order it accepts them.
        int fd = open_device_socket(dev, service);
        dev->event({{"event", "forward_open"}, {"destination", service}, {"ok", fd >= 0}});
        // Bridging waits for data that the reader delivers, so it has to run on another thread.
        workers_.spawn([s, fd] {
            if (fd < 0) return s->refuse();
            s->accept();
            bridge(s, fd);
        });
        return;
    }
    workers_.spawn([this, s, service] { run_service(this, s, service); });
}

static bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// "localabstract:NAME" or "tcp:PORT" on the device side, opened for a forward connection.
static int open_device_socket(DeviceImpl *dev, const std::string &spec) {
    // The prefix is put before the name the peer asked for, here and in reverse_service, so both
    // reach the same socket. 14 is the length of "localabstract:".
    if (starts_with(spec, "localabstract:"))
        return connect_abstract(dev->abstract_prefix + spec.substr(14));
    if (starts_with(spec, "tcp:")) {
        // atoi gives 0 for text that is not a number, so the range check rejects that too.
        int port = atoi(spec.c_str() + 4);
        if (port <= 0 || port > 65535) return -1;
        return connect_tcp(0x7f000001, static_cast<uint16_t>(port));
    }
    return -1;
}

// Runs on a worker. Each known service is accepted before it writes anything; an unknown one is
// refused, which the peer sees as a failed open.
void run_service(Connection *conn, std::shared_ptr<Stream> s, std::string service) {
    DeviceImpl *dev = conn->dev;
    if (starts_with(service, "shell")) {
        // Options stand between "shell" and the first colon: "shell,v2,TERM=xterm:ls" gives
        // ",v2,TERM=xterm", so v2, with the command "ls". "shell:ls" has none and is v1. Later
        // colons belong to the command.
        size_t colon = service.find(':');
        if (colon == std::string::npos) return s->refuse();
        std::string args = service.substr(5, colon - 5);
        std::string protocol = args.find("v2") != std::string::npos ? "v2" : "v1";
        s->accept();
        return shell_service(dev, s, protocol, service.substr(colon + 1));
    }
    if (starts_with(service, "exec:")) {
        s->accept();
        return shell_service(dev, s, "exec", service.substr(5));
    }
    if (service == "sync:") {
        s->accept();
        return sync_service(dev, s);
    }
    if (starts_with(service, "reverse:")) {
        s->accept();
        return conn->reverse_service(s, service.substr(8));
    }
    if (starts_with(service, "tcpip:")) {
        int port = atoi(service.c_str() + 6);
        s->accept();
        std::string error;
        // Errors are sent as text on the accepted stream: "tcpip:abc" parses as 0 and answers "bad
        // port number: abc".
        if (port <= 0 || port > 65535) {
            s->write("bad port number: " + service.substr(6) + "\n");
        } else if (!dev->start_tcpip(static_cast<uint16_t>(port), &error)) {
            s->write("error: " + error + "\n");
        } else {
            s->write("restarting in TCP mode port: " + std::to_string(port) + "\n");
        }
        return s->close();
    }
    if (starts_with(service, "usb:")) {
        s->accept();
        s->write("restarting in USB mode\n");
        return s->close();
    }
    s->refuse();
}

// Puts the length in four hex digits before the text: "27183" becomes "000527183".
static std::string protocol_string(const std::string &s) {
    char len[5];
    snprintf(len, sizeof len, "%04zx", s.size() & 0xffff);
    return len + s;
}

// Shutdown wakes the thread blocked in accept, and the descriptor is closed only after the join,
// so its number cannot be reused while the thread still holds it. A second call does nothing.
void Connection::close_reverse(Reverse *r) {
    if (r->fd >= 0) ::shutdown(r->fd, SHUT_RDWR);
    if (r->thread.joinable()) r->thread.join();
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
}

void Connection::reverse_service(std::shared_ptr<Stream> s, const std::string &args) {
    auto fail = [&](const std::string &msg) {
        s->write("FAIL" + protocol_string(msg));
        s->close();
    };
    if (starts_with(args, "forward:")) {
        std::string spec = args.substr(8);
        // "norebind:tcp:6100;tcp:7100" gives the device side tcp:6100, the computer's side
        // tcp:7100, and no replacing of an existing listener.
        bool norebind = starts_with(spec, "norebind:");
        if (norebind) spec = spec.substr(9);
        size_t semi = spec.find(';');
        if (semi == std::string::npos) return fail("malformed forward spec");
        std::string device_spec = spec.substr(0, semi), host_spec = spec.substr(semi + 1);
        dev->event({{"event", "reverse"}, {"device", device_spec}, {"host", host_spec}});
        // Held until the new listener is stored, so two requests for the same socket cannot both
        // pass the lookup.
        std::lock_guard<std::mutex> lock(reverse_mutex_);
        if (reverses_closed_) return fail("device offline");
        auto it = reverses_.find(device_spec);
        if (it != reverses_.end()) {
            if (norebind) return fail("cannot rebind existing socket");
            // The old listener must be gone before the new one binds the same name.
            close_reverse(it->second.get());
            reverses_.erase(it);
        }
        int fd = -1;
        uint16_t bound = 0;
        if (starts_with(device_spec, "localabstract:")) {
            fd = listen_abstract(dev->abstract_prefix + device_spec.substr(14), 8);
        } else if (starts_with(device_spec, "tcp:")) {
            int port = atoi(device_spec.c_str() + 4);
            if (port >= 0 && port <= 65535)
                fd = listen_tcp(0x7f000001, static_cast<uint16_t>(port), 8, &bound);
        } else {
            return fail("unknown socket specification '" + device_spec + "'");
        }
        if (fd < 0) return fail("cannot bind listener: " + std::string(strerror(errno)));
        auto r = std::make_unique<Reverse>();
        r->device_spec = device_spec;
        r->host_spec = host_spec;
        r->fd = fd;
        r->thread = std::thread([this, fd, host_spec] {
            // One connection at a time, in the order they arrive: the device server's sockets
            // must reach the computer in the order it made them.
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // These two errors leave the listener usable. Any other ends the thread,
                    // including the one caused by the shutdown in close_reverse.
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                auto st = open_stream(host_spec);
                dev->event({{"event", "reverse_connect"}, {"host", host_spec}, {"ok", st != nullptr}});
                if (!st) {
                    // The computer did not take the connection, so the device program sees its own
                    // end closed.
                    close(c);
                    continue;
                }
                // Only the copying moves to a worker; waiting for the open stays in this loop and
                // keeps the order.
                workers_.spawn([st, c] { bridge(st, c); });
            }
        });
        reverses_[device_spec] = std::move(r);
        std::string reply = "OKAY";
        // Only port 0 needs the chosen port reported: 40000 gives "OKAY000540000".
        if (device_spec == "tcp:0") reply += protocol_string(std::to_string(bound));
        s->write(reply);
        return s->close();
    }
    if (starts_with(args, "killforward:")) {
        std::string spec = args.substr(12);
        std::lock_guard<std::mutex> lock(reverse_mutex_);
        auto it = reverses_.find(spec);
        if (it == reverses_.end()) return fail("listener '" + spec + "' not found");
        close_reverse(it->second.get());
        reverses_.erase(it);
        dev->event({{"event", "reverse_remove"}, {"device", spec}});
        s->write("OKAY");
        return s->close();
    }
    if (args == "killforward-all") {
        std::lock_guard<std::mutex> lock(reverse_mutex_);
        for (auto &kv : reverses_) close_reverse(kv.second.get());
        reverses_.clear();
        s->write("OKAY");
        return s->close();
    }
    // With no listeners the answer is "0000", an empty list.
    if (args == "list-forward") {
        std::string list;
        {
            std::lock_guard<std::mutex> lock(reverse_mutex_);
            for (auto &kv : reverses_)
                list += "(reverse) " + kv.second->device_spec + " " + kv.second->host_spec + "\n";
        }
        // adbd answers the listing without a status word.
        s->write(protocol_string(list));
        return s->close();
    }
    fail("unknown reverse command");
}

// Copies both ways until either side ends, and takes ownership of fd. The extra thread carries fd
// to the stream, the calling thread the stream to fd.
void bridge(std::shared_ptr<Stream> s, int fd) {
    std::thread up([s, fd] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !s->write(buf, static_cast<size_t>(n))) break;
        }
        // Also wakes the other direction, which may be blocked in s->read.
        s->close();
    });
    char buf[65536];
    for (;;) {
        size_t n = s->read(buf, sizeof buf);
        if (n == 0 || !write_all(fd, buf, n)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown frees the thread if it is blocked reading fd, this close if it is waiting to
    // write. Both must come before the join, and fd is closed only after it.
    s->close();
    up.join();
    close(fd);
}

}  // namespace devsim
