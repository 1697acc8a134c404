// devsim's internal pieces: sockets, the event log, profiles and trees, the adb transport, the
// chrooted shell and the fake device-side server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/devsim.h"

namespace devsim {

using json = nlohmann::json;

// ---- small socket and text helpers (sockets.cpp) ----
std::string to_hex(const void *data, size_t size);
bool from_hex(const std::string &text, std::string *bytes);
bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);  // false on EOF or error before size bytes
int listen_tcp(uint32_t addr, uint16_t port, int backlog, uint16_t *bound_port);
int connect_tcp(uint32_t addr, uint16_t port);
int listen_abstract(const std::string &name, int backlog);
int connect_abstract(const std::string &name);
uint64_t monotonic_us();
std::vector<std::string> split(const std::string &text, char sep);
void put_be16(uint8_t *p, uint16_t v);
void put_be32(uint8_t *p, uint32_t v);
void put_be64(uint8_t *p, uint64_t v);
uint16_t get_be16(const uint8_t *p);
uint32_t get_be32(const uint8_t *p);
uint64_t get_be64(const uint8_t *p);

// A thread-safe JSON-lines log: every event is kept in memory and appended to the file.
// One adb transport packet's 24-byte header (little-endian words); false when its magic does
// not match its command or its payload is larger than the device accepts.
struct PacketHeader {
    uint32_t cmd, arg0, arg1, length, checksum;
};
bool parse_packet_header(const uint8_t h[24], PacketHeader *out);
// The service an OPEN asks for: its payload up to the first NUL.
std::string open_service_name(const std::string &payload);

class EventLog {
public:
    explicit EventLog(const std::string &path);
    ~EventLog();
    void add(json event);
    std::vector<json> all() const;
    std::optional<json> wait(const std::function<bool(const json &)> &match,
                             std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<json> events_;
    int fd_ = -1;
};

// ---- profiles and device trees (tree.cpp) ----
struct Package {
    std::string name;
    int version_code = 1;
    std::string version_name = "1.0";
};
struct Profile {
    std::string name;
    nlohmann::ordered_json props;  // getprop answers
    nlohmann::ordered_json settings;  // namespace -> key -> value
    std::vector<Package> packages;   // installed at the start
    int width = 0, height = 0, density = 320;
    std::string device_name;  // what the fake server writes as the device name
    std::vector<std::pair<std::string, std::string>> files;  // device path -> content
    int battery_level = 80;
    bool battery_ac = false, battery_usb = true;
    // The USB registry entry of a cabled device ("usb" section); none when usb is false.
    bool usb = false;
    std::string usb_manufacturer, usb_product, usb_vendor_id, usb_product_id;
    std::string usb_mode = "adb";  // adb, noadb (debugging off), storage (file transfer only), stuck
    bool usb_serial = true;        // false: the device reports no serial number
    std::string ui;                // screen script loaded at the start ("" for none)
    std::string prop(const std::string &key) const;
};
bool usb_mode_known(const std::string &mode);
bool load_profile(const std::string &name_or_file, Profile *profile, std::string *error);
// Builds the Android-like tree under dir: folders, busybox and the device tools, state files.
bool build_tree(const std::string &dir, const Profile &profile, const std::string &serialno,
                const std::string &wlan_addr, std::string *error);
// Maps a device path to a host path inside the tree, following the tree's own symbolic links
// and never leaving it. follow_last: also resolve a link in the last component.
std::string resolve_in_tree(const std::string &tree, const std::string &device_path,
                            bool follow_last);
bool remove_tree(const std::string &dir);

struct DeviceImpl;

// ---- scripted screens (ui.cpp) ----
// Lays a screen script (a name in the ui folder or a JSON file) into the tree's
// /data/devsim/ui, the screen in front being its start; @WLAN@ in it becomes wlan_addr.
bool load_ui_script(const std::string &tree, const std::string &name_or_file, const std::string &wlan_addr,
                    std::string *error);
bool check_ui_script(const std::string &name_or_file, std::string *error);
// The "ui ..." and "screen on|off" command lines of a device.
std::string ui_command(DeviceImpl *dev, const std::vector<std::string> &words);

class Connection;

// Threads that are joined when they end (on the next spawn) or all at once at the end.
class Workers {
public:
    ~Workers() { join_all(); }
    void spawn(std::function<void()> fn);
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Worker> list_;
};

// ---- an adb stream: bytes from the adb server queued for a service thread, writes that wait
// for the server's OKAY (one WRTE in flight) ----
class Stream {
public:
    Stream(Connection *conn, uint32_t local_id, uint32_t remote_id);
    uint32_t local_id() const { return local_id_; }
    // Accepts a stream the server opened (OKAY), or refuses it (CLSE).
    void accept();
    void refuse();
    size_t read(void *buf, size_t max);  // 0 at the end of the stream
    bool read_exact(void *buf, size_t size);
    bool write(const void *data, size_t size);
    bool write(const std::string &s) { return write(s.data(), s.size()); }
    void close();  // sends CLSE once
    bool closed() const;
    // Called once when the computer closes the stream (at once when it already did).
    void set_on_remote_close(std::function<void()> fn);

    // Called by the connection's reader.
    void deliver(std::string data);
    void remote_okay(uint32_t remote_id);
    void remote_closed();
    bool wait_open(std::chrono::milliseconds timeout);  // for streams this side opened

private:
    Connection *conn_;
    uint32_t local_id_;
    uint32_t remote_id_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::string in_;
    bool remote_closed_ = false;
    bool local_closed_ = false;
    bool can_write_ = true;
    bool opened_ = false;
    std::function<void()> on_remote_close_;
};

// ---- one adb transport connection from the adb server (adb.cpp) ----
class Connection {
public:
    Connection(DeviceImpl *dev, int fd);
    ~Connection();
    void run();  // reader loop, returns when the socket ends
    void shutdown_now();
    bool send_packet(uint32_t cmd, uint32_t arg0, uint32_t arg1, const std::string &data);
    size_t max_payload() const { return max_payload_; }
    // Opens a stream towards the adb server (reverse tunnels); null when refused.
    std::shared_ptr<Stream> open_stream(const std::string &destination);
    void forget(uint32_t local_id);

    DeviceImpl *dev;

private:
    void handle_open(uint32_t remote_id, const std::string &service);
    int fd_;
    std::mutex write_mutex_;
    std::mutex streams_mutex_;
    std::map<uint32_t, std::shared_ptr<Stream>> streams_;
    uint32_t next_id_ = 1;
    size_t max_payload_ = 4096;
    bool online_ = false;
    Workers workers_;

    // reverse listeners of this transport: device spec -> listener
    struct Reverse {
        std::string device_spec, host_spec;
        int fd = -1;
        std::thread thread;
    };
    std::mutex reverse_mutex_;
    std::map<std::string, std::unique_ptr<Reverse>> reverses_;
    // Set (under reverse_mutex_) once the connection ended: a reverse request still being
    // handled then gets no listener, which would outlive the map and the connection.
    bool reverses_closed_ = false;
    void reverse_service(std::shared_ptr<Stream> s, const std::string &args);
    void close_reverse(Reverse *r);

    friend void run_service(Connection *, std::shared_ptr<Stream>, std::string);
};
void run_service(Connection *conn, std::shared_ptr<Stream> s, std::string service);

// Joins a stream and a socket until either side ends; closes the socket.
void bridge(std::shared_ptr<Stream> s, int fd);

// ---- the chrooted shell (shell.cpp) ----
struct ShellChild {
    int pid = -1;
    int in = -1, out = -1, err = -1;  // err == -1 when stderr goes to out
};
bool spawn_shell(DeviceImpl *dev, const std::string &command, bool merge_stderr, ShellChild *child,
                 std::string *error);
// Runs a shell service: protocol "v1" (shell:), "v2" (shell,v2,...:) or "exec" (exec:).
void shell_service(DeviceImpl *dev, std::shared_ptr<Stream> s, const std::string &protocol,
                   const std::string &command);
void sync_service(DeviceImpl *dev, std::shared_ptr<Stream> s);

// ---- the fake device-side server (server.cpp) ----
class ServerSession;
// Runs the fake server for one app_process request; out(1|2, text) prints to the shell's
// standard output or error. Returns the exit status.
int run_fake_server(DeviceImpl *dev, const std::vector<std::string> &args,
                    const std::string &classpath, const std::function<void(int, const std::string &)> &out,
                    std::function<void(std::shared_ptr<ServerSession>)> on_session);
void stop_server_session(ServerSession *s);
// The device-side Wi-Fi tool (wireless.cpp): `app_process / HeadsetWifi status|connect ID`.
int run_headset_wifi(DeviceImpl *dev, const std::vector<std::string> &args, const std::string &classpath,
                     const std::function<void(int, const std::string &)> &out);
std::string server_session_command(ServerSession *s, const std::vector<std::string> &words);

// ---- the USB registry (usb.cpp) ----
bool usb_add(DeviceImpl *dev, std::string *error);
void usb_remove(DeviceImpl *dev);

// ---- the device (device.cpp) ----
struct DeviceImpl {
    DeviceOptions options;
    Profile profile;
    std::string tree;
    bool own_root = false;
    std::string root;
    std::string serialno;   // ro.serialno
    std::string wlan_addr;  // what `ip route` shows, a loopback address
    std::string abstract_prefix;  // device abstract names live under this Linux abstract prefix
    uint16_t port = 0;
    std::atomic<int> listen_fd{-1};
    std::thread accept_thread;
    std::unique_ptr<EventLog> log;
    std::atomic<State> state{State::device};
    uint64_t started_us = 0;  // when the device started (the screenshot's frame count)
    // The USB registry entry ("" while none) and its switches, guarded by mutex.
    std::string usb_name;
    std::string usb_mode = "adb";
    bool usb_serial = true;
    bool usb_power = true;
    bool adb_enabled();
  // whether the adb interface is up (usb mode adb), so adb may list it

    std::mutex mutex;  // guards the lists below and the clipboard
    std::list<std::shared_ptr<Connection>> connections;
    std::vector<std::thread> connection_threads;
    std::list<std::weak_ptr<ServerSession>> sessions;
    std::vector<std::string> faults;
    std::string clipboard;

    Workers workers;  // shell channels and fake server sessions
    Workers conn_workers;  // adb transport connections

    // tcpip
    int tcpip_fd = -1;
    uint16_t tcpip_port = 0;
    std::thread tcpip_thread;

    void event(json ev);
    std::string serial() const;
    bool has_fault(const std::string &name, std::string *value = nullptr);
    std::string banner() const;
    bool listen_and_accept(std::string *error);
    void accept_loop(int fd);
    // Held while the device is plugged, unplugged or registered, so that the adb watcher
    // (which registers again a cabled device after an adb server restart) keeps out.
    std::mutex plug_mutex;
    bool registered = false;  // the adb server listed the device once (guarded by plug_mutex)
    void watch(const std::string &devices_list);
    void watch_start();
    void watch_stop();
    void stop_listening();
    void unplug();
    bool plug(std::string *error);
    bool register_with_adb(std::string *error);
    std::string listed_state();
    bool start_tcpip(uint16_t port, std::string *error);

    // wireless debugging (wireless.cpp): the TLS-connect endpoint (plain adb transport here) and
    // the multicast DNS responder that answers unicast PTR queries for it on the wlan address
    int wd_fd = -1;
    uint16_t wd_port = 0;
    std::thread wd_thread;
    int mdns_fd = -1;
    std::thread mdns_thread;
    std::atomic<bool> mdns_stop{false};
    std::atomic<bool> announcing{false};
    std::string instance;  // guarded by mutex
    bool start_wireless(std::string *error);
    void stop_wireless();
    std::string wireless_command(const std::vector<std::string> &words);
};

}  // namespace devsim
