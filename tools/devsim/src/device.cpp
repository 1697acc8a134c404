// A simulated device: its tree, its fake adbd listener, its registration with the adb server and
// its command lines; the farm; and the helpers tests use (child process, log reader, strip reader).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "internal.h"

extern char **environ;

namespace devsim {

namespace {

std::atomic<int> g_device_counter{0};
// Debian's adb server (29.0.6) can crash on simultaneous connect requests ("failed to
// unregister fd ... with epoll"): the devices of a process ask it one at a time.
std::mutex g_register_mutex;

// One request to the adb server's host services ("host:..."); the reply's text in *reply.
bool adb_host_request(uint16_t adb_port, const std::string &request, std::string *reply,
                      bool expect_reply = true) {
    int fd = connect_tcp(0x7f000001, adb_port);
    if (fd < 0) {
        if (reply) *reply = std::string("(cannot reach the adb server: ") + strerror(errno) + ")";
        return false;
    }
    // A server that stopped answering must not hang a device's start or the watcher: the server
    // answers a connect after at most 10 s, so 15 s covers every request.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char len[5];
    snprintf(len, sizeof len, "%04zx", request.size());
    std::string msg = len + request;
    bool ok = write_all(fd, msg.data(), msg.size());
    if (ok && expect_reply) {
        char status[4];
        ok = read_all(fd, status, 4);
        std::string text;
        char hex[5] = {0};
        if (!ok && reply) *reply = "(no answer from the adb server)";
        if (ok && read_all(fd, hex, 4)) {
            size_t n = strtoul(hex, nullptr, 16);
            text.resize(n);
            if (n && !read_all(fd, text.data(), n)) text.clear();
        }
        if (reply && ok) *reply = text;
        ok = ok && memcmp(status, "OKAY", 4) == 0;
    }
    close(fd);
    return ok;
}

int run_program(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char *state_name(State s) {
    switch (s) {
    case State::device: return "device";
    case State::unauthorized: return "unauthorized";
    case State::offline: return "offline";
    }
    return "device";
}

// Cabled devices come back after the adb server restarts, as USB devices do: a new server finds
// them on the bus. One thread per process looks at every adb server its devices use, and
// registers again each plugged cabled device with its adb interface up that the server no longer
// lists (and, for devices started without a server, each device once when one appears).
class AdbWatcher {
public:
    static AdbWatcher &shared() {
        static AdbWatcher w;
        return w;
    }
    void add(DeviceImpl *d) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.insert(d);
        if (!thread_.joinable()) {
            stop_ = false;
            thread_ = std::thread([this] { run(); });
        }
    }
    void remove(DeviceImpl *d) {
        std::thread done;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            devices_.erase(d);
            if (devices_.empty() && thread_.joinable()) {
                stop_ = true;
                cond_.notify_all();
                done.swap(thread_);
            }
        }
        if (done.joinable()) done.join();
    }

private:
    ~AdbWatcher() {
        std::thread done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            cond_.notify_all();
            done.swap(thread_);
        }
        if (done.joinable()) done.join();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            cond_.wait_for(lock, std::chrono::milliseconds(250));
            if (stop_) break;
            // A device is removed only under this lock, so it lives for the whole pass.
            std::map<uint16_t, std::string> lists;
            for (DeviceImpl *d : devices_) {
                uint16_t port = d->options.adb_port;
                if (!port || d->options.registration == Register::none) continue;
                if (!lists.count(port)) {
                    std::string list;
                    lists[port] = adb_host_request(port, "host:devices", &list) ? list : std::string("\x01");
                }
                if (lists[port] == "\x01") continue;  // no server (yet)
                d->watch(lists[port]);
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::set<DeviceImpl *> devices_;
    std::thread thread_;
    bool stop_ = false;
};

}  // namespace

// ---- DeviceImpl ----

void DeviceImpl::watch(const std::string &list) {
    std::unique_lock<std::mutex> busy(plug_mutex, std::try_to_lock);
    if (!busy.owns_lock() || listen_fd < 0 || !adb_enabled()) return;
    bool listed = false;
    for (auto &line : split(list, '\n')) listed = listed || line.rfind(serial() + "\t", 0) == 0;
    bool again = options.registration == Register::emulator && registered;
    if (listed || (registered && !again)) {
        registered = registered || listed;
        return;
    }
    std::string request = options.registration == Register::connect
                              ? "host:connect:127.0.0.1:" + std::to_string(port)
                              : "host:emulator:" + std::to_string(port);
    {
        std::lock_guard<std::mutex> lock(g_register_mutex);
        std::string reply;
        adb_host_request(options.adb_port, request, &reply, options.registration == Register::connect);
    }
    registered = true;
    event({{"event", "adb_register"}, {"again", again}});
}

void DeviceImpl::watch_start() { AdbWatcher::shared().add(this); }
void DeviceImpl::watch_stop() { AdbWatcher::shared().remove(this); }

void DeviceImpl::event(json ev) {
    ev["serial"] = serial();
    log->add(std::move(ev));
}

std::string DeviceImpl::serial() const {
    if (options.registration == Register::emulator) return "emulator-" + std::to_string(port - 1);
    return "127.0.0.1:" + std::to_string(port);
}

bool DeviceImpl::has_fault(const std::string &name, std::string *value) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &f : faults) {
        size_t eq = f.find('=');
        if (f.substr(0, eq) != name) continue;
        if (value) *value = eq == std::string::npos ? "" : f.substr(eq + 1);
        return true;
    }
    return false;
}

std::string DeviceImpl::banner() const {
    return "device::ro.product.name=" + profile.prop("ro.product.name") +
           ";ro.product.model=" + profile.prop("ro.product.model") +
           ";ro.product.device=" + profile.prop("ro.product.device") +
           ";features=shell_v2,cmd,fixed_push_mkdir";
}

void DeviceImpl::accept_loop(int fd) {
    for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        auto conn = std::make_shared<Connection>(this, c);
        {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back(conn);
        }
        event({{"event", "adb_connection"}});
        conn_workers.spawn([this, conn]() mutable {
            conn->run();
            std::lock_guard<std::mutex> lock(mutex);
            connections.remove(conn);
        });
    }
}

bool DeviceImpl::listen_and_accept(std::string *error) {
    uint16_t bound = 0;
    int fd = listen_tcp(0x7f000001, port, 16, &bound);
    if (fd < 0) {
        *error = std::string("cannot listen: ") + strerror(errno);
        return false;
    }
    port = bound;
    listen_fd = fd;
    accept_thread = std::thread([this, fd] { accept_loop(fd); });
    return true;
}

bool DeviceImpl::adb_enabled() {
    std::lock_guard<std::mutex> lock(mutex);
    return usb_mode == "adb" && usb_power;
}

void DeviceImpl::stop_listening() {
    int fd = listen_fd.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    if (fd >= 0) close(fd);
}

void DeviceImpl::unplug() {
    usb_remove(this);
    stop_listening();
    int tfd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        tfd = tcpip_fd;
        tcpip_fd = -1;
        for (auto &c : connections) c->shutdown_now();
    }
    if (tfd >= 0) ::shutdown(tfd, SHUT_RDWR);
    if (tcpip_thread.joinable()) tcpip_thread.join();
    if (tfd >= 0) close(tfd);
    conn_workers.join_all();
}

bool DeviceImpl::plug(std::string *error) {
    if (listen_fd >= 0) return true;
    // Without its adb interface the device takes no adb connection (the adb server redials
    // a cabled device's port by itself): only the USB entry appears.
    if (!usb_add(this, error)) return false;
    if (!adb_enabled()) return true;
    if (!listen_and_accept(error)) return false;
    // adb redials a lost TCP/IP device with growing pauses: drop that transport and connect anew.
    if (options.adb_port && options.registration == Register::connect) {
        adb_host_request(options.adb_port, "host:disconnect:127.0.0.1:" + std::to_string(port), nullptr);
        for (int i = 0; i < 100 && !listed_state().empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return register_with_adb(error);
}

// What the adb server lists for this device: its state, or "" when it is not listed.
std::string DeviceImpl::listed_state() {
    std::string list;
    if (!adb_host_request(options.adb_port, "host:devices", &list)) return "";
    for (auto &line : split(list, '\n'))
        if (line.rfind(serial() + "\t", 0) == 0) return line.substr(serial().size() + 1);
    return "";
}

bool DeviceImpl::register_with_adb(std::string *error) {
    if (options.adb_port == 0 || options.registration == Register::none) return true;
    if (!adb_enabled()) return true;  // USB debugging off or the adb interface not seen by adb
    std::string want = state_name(state.load());
    std::string request = options.registration == Register::connect
                              ? "host:connect:127.0.0.1:" + std::to_string(port)
                              : "host:emulator:" + std::to_string(port);
    std::string reply, seen;
    if (!options.start_server && !adb_host_request(options.adb_port, "host:version", nullptr))
        return true;  // no server yet: the watcher registers the device when one appears
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(g_register_mutex);
            // The server answers a connect once the device answered, or after 10 s of silence
            // for a device that never accepts: then only the listing tells.
            bool wait_reply = options.registration == Register::connect && state.load() == State::device;
            reply.clear();
            adb_host_request(options.adb_port, request, wait_reply ? &reply : nullptr, wait_reply);
        }
        // Ready when the adb server lists the device in its state. A request that raced with
        // the end of an earlier transport of the same address is made again.
        auto retry = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        while (std::chrono::steady_clock::now() < retry) {
            seen = listed_state();
            if (seen == want) {
                registered = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    *error = "the adb server does not list " + serial() + " as " + want + " (" +
             (seen.empty() ? "not listed" : "listed as " + seen) + "; last answer: " + reply + ")";
    return false;
}

bool DeviceImpl::start_tcpip(uint16_t tport, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (tcpip_fd >= 0 && tcpip_port == tport) return true;
    uint32_t addr = 0;
    {
        unsigned a, b, c, d;
        if (sscanf(wlan_addr.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
            *error = "bad wlan address";
            return false;
        }
        addr = a << 24 | b << 16 | c << 8 | d;
    }
    int fd = listen_tcp(addr, tport, 16, nullptr);
    if (fd < 0) {
        *error = std::string("cannot listen on ") + wlan_addr + ":" + std::to_string(tport) + ": " + strerror(errno);
        return false;
    }
    if (tcpip_fd >= 0) {
        ::shutdown(tcpip_fd, SHUT_RDWR);
        tcpip_thread.join();
        close(tcpip_fd);
    }
    tcpip_fd = fd;
    tcpip_port = tport;
    std::string prop = tree + "/data/devsim/props/service.adb.tcp.port";
    std::ofstream(prop) << tport;
    tcpip_thread = std::thread([this, fd] { accept_loop(fd); });
    event({{"event", "tcpip"}, {"address", wlan_addr}, {"port", tport}});
    return true;
}

// ---- Device ----

struct Device::Impl : DeviceImpl {};

Device::Device(DeviceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->faults = impl_->options.faults;
    impl_->state = impl_->options.state;
}

Device::~Device() { stop(); }

bool Device::start(std::string *error) {
    Impl &d = *impl_;
    // Writes to a shell whose commands ended must fail, not kill the process hosting the device.
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    if (!load_profile(d.options.profile, &d.profile, error)) return false;
    d.usb_mode = d.profile.usb_mode;
    d.usb_serial = d.profile.usb_serial;
    d.log = std::make_unique<EventLog>(d.options.log_file);
    d.started_us = monotonic_us();
    int n = g_device_counter++;
    d.serialno = d.profile.prop("ro.serialno");
    if (d.serialno.empty()) d.serialno = "DEVSIM";
    if (d.options.index > 0) d.serialno += std::to_string(d.options.index);
    d.wlan_addr = "127." + std::to_string(100 + getpid() % 100) + "." +
                  std::to_string(getpid() / 100 % 250) + "." + std::to_string(2 + (d.options.index + n) % 250);
    d.abstract_prefix = "devsim." + std::to_string(getpid()) + "." + std::to_string(n) + "/";
    d.root = d.options.root;
    if (d.root.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/devsim-XXXXXX";
        if (!mkdtemp(templ.data())) {
            *error = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        d.root = templ;
        d.own_root = true;
    }
    d.tree = d.root + "/device-" + std::to_string(getpid()) + "-" + std::to_string(n);
    if (!build_tree(d.tree, d.profile, d.serialno, d.wlan_addr, error)) return false;
    if (!d.listen_and_accept(error)) return false;  // also fixes the port, and so the serial
    if (!d.adb_enabled()) d.stop_listening();
    if (!usb_add(&d, error)) return false;
    if (d.options.adb_port != 0 && d.options.registration != Register::none && d.options.start_server) {
        std::string port = std::to_string(d.options.adb_port);
        // Devices started side by side race to start the server: a running server is enough.
        auto running = [&] { return adb_host_request(d.options.adb_port, "host:version", nullptr); };
        if (!running() && run_program({d.options.adb, "-P", port, "start-server"}) != 0 && !running()) {
            *error = "cannot start the adb server with " + d.options.adb;
            return false;
        }
    }
    if (!d.register_with_adb(error)) return false;
    d.event({{"event", "plug"}, {"profile", d.profile.name}, {"state", state_name(d.state)},
             {"port", d.port}, {"tree", d.tree}});
    d.watch_start();
    return true;
}

void Device::stop() {
    Impl &d = *impl_;
    if (!d.log) return;
    d.watch_stop();
    std::vector<std::shared_ptr<ServerSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (auto &w : d.sessions)
            if (auto s = w.lock()) sessions.push_back(s);
    }
    for (auto &s : sessions) stop_server_session(s.get());
    sessions.clear();
    if (d.options.adb_port && d.options.registration == Register::connect && d.port)
        adb_host_request(d.options.adb_port, "host:disconnect:127.0.0.1:" + std::to_string(d.port), nullptr);
    d.stop_wireless();
    d.unplug();
    d.workers.join_all();
    d.event({{"event", "unplug"}, {"final", true}});
    if (!d.tree.empty()) remove_tree(d.tree);
    if (d.own_root) rmdir(d.root.c_str());
    d.log.reset();
}

std::string Device::serial() const { return impl_->serial(); }
uint16_t Device::port() const { return impl_->port; }
std::string Device::tree() const { return impl_->tree; }
std::string Device::wlan_address() const { return impl_->wlan_addr; }
uint16_t Device::wireless_port() const { return impl_->wd_port; }

int Device::connect_abstract(const std::string &name) const {
    return devsim::connect_abstract(impl_->abstract_prefix + name);
}

int Device::listen_abstract(const std::string &name) const {
    return devsim::listen_abstract(impl_->abstract_prefix + name, 4);
}

std::vector<nlohmann::json> Device::events() const { return impl_->log ? impl_->log->all() : std::vector<json>{}; }

std::optional<nlohmann::json> Device::wait_event(const std::function<bool(const nlohmann::json &)> &match,
                                                 std::chrono::milliseconds timeout) const {
    if (!impl_->log) return std::nullopt;
    return impl_->log->wait(match, timeout);
}

std::string Device::command(const std::string &line) {
    Impl &d = *impl_;
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return "error: empty command";
    if (w[0] == "clipboard") {
        // keep the text's own spacing
        size_t pos = line.find("clipboard") + 9;
        if (pos < line.size() && line[pos] == ' ') pos++;
        w = {"clipboard", line.substr(pos)};
    }
    std::string error;
    std::unique_lock<std::mutex> plugging(d.plug_mutex, std::defer_lock);
    if (w[0] == "unplug" || w[0] == "plug" || w[0] == "state" || w[0] == "usb") plugging.lock();
    if (w[0] == "fault" && w.size() == 2) {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (w[1] == "clear")
            d.faults.clear();
        else
            d.faults.push_back(w[1]);
        return "ok";
    }
    if (w[0] == "wireless" || w[0] == "announce") return d.wireless_command(w);
    if (w[0] == "ui" || w[0] == "screen") return ui_command(&d, w);
    if (w[0] == "unplug") {
        d.unplug();
        d.event({{"event", "unplug"}});
        return "ok";
    }
    if (w[0] == "plug") {
        if (!d.plug(&error)) return "error: " + error;
        d.event({{"event", "plug"}});
        return "ok";
    }
    if (w[0] == "prop" && w.size() == 3) {
        // e.g. "prop sys.boot_completed 0": the device reboots as far as the probe can tell.
        if (w[1].find('/') != std::string::npos || w[1][0] == '.') return "error: bad property name";
        std::ofstream(d.tree + "/data/devsim/props/" + w[1], std::ios::trunc) << w[2];
        d.event({{"event", "prop"}, {"name", w[1]}, {"value", w[2]}});
        return "ok";
    }
    if (w[0] == "battery" && w.size() == 3) {
        int level = atoi(w[1].c_str());
        if (w[1].find_first_not_of("0123456789") != std::string::npos || level > 100)
            return "error: the level is a number from 0 to 100";
        if (w[2] != "ac" && w[2] != "usb" && w[2] != "none") return "error: the power is ac, usb or none";
        std::ofstream(d.tree + "/data/devsim/battery_level", std::ios::trunc) << level;
        std::ofstream(d.tree + "/data/devsim/battery_power", std::ios::trunc) << w[2];
        return "ok";
    }
    if (w[0] == "install-fail" && w.size() == 2) {
        // The next installs answer "Failure [CODE]" until "install-fail clear".
        std::string path = d.tree + "/data/devsim/install_fail";
        if (w[1] == "clear") {
            unlink(path.c_str());
            return "ok";
        }
        if (w[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
            return "error: a failure code is upper-case letters, digits and _";
        std::ofstream(path, std::ios::trunc) << w[1];
        return "ok";
    }
    if (w[0] == "grant-fail" && w.size() == 2) {
        // pm grant of this permission fails (as on a device that refuses it) until cleared.
        std::string path = d.tree + "/data/devsim/grant_fail";
        if (w[1] == "clear") {
            unlink(path.c_str());
            return "ok";
        }
        if (w[1].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._") != std::string::npos)
            return "error: a permission is letters, digits, . and _";
        std::ofstream(path, std::ios::app) << w[1] << "\n";
        return "ok";
    }
    if (w[0] == "usb" && w.size() == 3 && (w[1] == "serial" || w[1] == "power")) {
        if (w[2] != "on" && w[2] != "off") return "error: usb " + w[1] + " on|off";
        if (!d.profile.usb || d.options.usb_root.empty() || d.options.registration != Register::emulator)
            return "error: the device has no USB entry";
        d.unplug();
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            (w[1] == "serial" ? d.usb_serial : d.usb_power) = w[2] == "on";
        }
        if (!d.plug(&error)) return "error: " + error;
        return "ok";
    }
    if (w[0] == "usb" && w.size() == 2) {
        if (!usb_mode_known(w[1])) return "error: usb adb|noadb|storage|stuck";
        // The cable is pulled and put back with USB debugging (or the file mode) changed.
        d.unplug();
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            d.usb_mode = w[1];
        }
        if (!d.plug(&error)) return "error: " + error;
        d.event({{"event", "usb_mode"}, {"mode", w[1]}});
        return "ok";
    }
    if (w[0] == "state" && w.size() == 2) {
        State s;
        if (w[1] == "device") s = State::device;
        else if (w[1] == "unauthorized") s = State::unauthorized;
        else if (w[1] == "offline") s = State::offline;
        else return "error: unknown state " + w[1];
        // The adb server sees the new state when it connects again.
        d.unplug();
        d.state = s;
        if (!d.plug(&error)) return "error: " + error;
        d.event({{"event", "state"}, {"state", w[1]}});
        return "ok";
    }
    std::vector<std::shared_ptr<ServerSession>> sessions;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        for (auto it = d.sessions.begin(); it != d.sessions.end();) {
            if (auto s = it->lock()) {
                sessions.push_back(s);
                ++it;
            } else {
                it = d.sessions.erase(it);
            }
        }
    }
    static const std::set<std::string> session_commands = {"clipboard", "ack", "uhid-output", "raw", "resize", "close"};
    if (!session_commands.count(w[0])) return "error: unknown command " + w[0];
    if (sessions.empty()) return "error: no server session";
    std::string result;
    for (auto &s : sessions) result = server_session_command(s.get(), w);
    return result;
}

// ---- Farm ----

Farm::Farm(DeviceOptions options, int count) {
    for (int i = 0; i < count; i++) each_.push_back(options);
}
Farm::Farm(std::vector<DeviceOptions> each) : each_(std::move(each)) {}
Farm::~Farm() = default;

bool Farm::start(std::string *error) {
    for (size_t i = 0; i < each_.size(); i++) {
        DeviceOptions o = each_[i];
        o.index = static_cast<int>(i);
        devices_.push_back(std::make_unique<Device>(o));
    }
    std::vector<std::string> errors(devices_.size());
    std::vector<std::thread> threads;
    // The first one starts the adb server; the others then only register.
    if (!devices_.empty() && !devices_[0]->start(&errors[0])) {
        *error = errors[0];
        return false;
    }
    for (size_t i = 1; i < devices_.size(); i++)
        threads.emplace_back([&, i] { devices_[i]->start(&errors[i]); });
    for (auto &t : threads) t.join();
    for (auto &e : errors)
        if (!e.empty()) {
            *error = e;
            return false;
        }
    return true;
}

std::vector<Device *> Farm::devices() {
    std::vector<Device *> out;
    for (auto &d : devices_) out.push_back(d.get());
    return out;
}

Device *Farm::find(const std::string &serial) {
    for (auto &d : devices_)
        if (d->serial() == serial) return d.get();
    return nullptr;
}

// ---- DevsimProcess ----

DevsimProcess::~DevsimProcess() { stop(); }

bool DevsimProcess::start(const std::string &program, const std::vector<std::string> &args, int expected,
                          std::chrono::milliseconds timeout, std::string *error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
        *error = strerror(errno);
        return false;
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    int r = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (r != 0) {
        close(in[1]);
        close(out[0]);
        *error = std::string("cannot start ") + program + ": " + strerror(r);
        return false;
    }
    pid_ = pid;
    in_fd_ = in[1];
    out_fd_ = out[0];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (static_cast<int>(ready_.size()) < expected) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::string line;
        if (left.count() <= 0 || !read_line(&line, left)) {
            *error = "devsim did not report its devices";
            return false;
        }
        std::istringstream ls(line);
        std::string word, serial;
        unsigned port = 0;
        if (ls >> word >> serial >> port && word == "device")
            ready_.push_back({serial, static_cast<uint16_t>(port)});
    }
    return true;
}

bool DevsimProcess::read_line(std::string *line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            *line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p = {out_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string DevsimProcess::command(const std::string &line) {
    std::string l = line + "\n";
    if (in_fd_ < 0 || !write_all(in_fd_, l.data(), l.size())) return "error: devsim is not running";
    std::string answer;
    if (!read_line(&answer, std::chrono::seconds(20))) return "error: no answer";
    return answer;
}

int DevsimProcess::stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // It unplugs and removes its trees within moments; one that hangs is killed after 15 s.
    bool ended = false;
    for (int i = 0; i < 1500 && !ended; i++) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    in_fd_ = out_fd_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- logs and the pattern ----

std::vector<nlohmann::json> read_event_log(const std::string &path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::optional<nlohmann::json> wait_event_in_log(const std::string &path,
                                                const std::function<bool(const nlohmann::json &)> &match,
                                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (auto &e : read_event_log(path))
            if (match(e)) return e;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PatternStrip read_pattern_strip(const uint8_t *luma, int stride, int width, int height) {
    int b = std::max(2, width / 32);
    uint32_t words[2] = {0, 0};
    for (int row = 0; row < 2; row++)
        for (int bit = 0; bit < 32; bit++) {
            int y = row * b + b / 2, x = bit * b + b / 2;
            if (y >= height || x >= width) continue;
            if (luma[y * stride + x] > 128) words[row] |= 1u << (31 - bit);
        }
    return {words[0], words[1]};
}

}  // namespace devsim
