// Wireless debugging of a simulated device: a TLS-connect endpoint on the device's wlan address
// (the adb transport without TLS, which Debian's adb client connects to as it is) and a multicast
// DNS responder on the same address that answers unicast PTR queries for
// `_adb-tls-connect._tcp.local` with the device's instance, as a headset does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace devsim {

namespace {

// Turns wireless debugging on and off, answers DNS queries for it, and plays the headset's Wi-Fi
// tool. Starting opens a TCP listener and a UDP socket on the wlan address and gives each its own
// thread; stopping joins each thread before closing its socket. The responder thread builds
// replies from the instance name and the bound port, and follows a settings file that start and
// stop also write. The instance name is shared with the command handler, so it is used under the
// mutex.
void put_name(std::string &b, const std::vector<std::string> &labels) {
    for (auto &l : labels) {
        b.push_back(char(l.size()));
        b += l;
    }
    b.push_back('\0');
}
void put16(std::string &b, unsigned v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v & 255));
}

// The answer: the PTR record (name compressed to the question's) and, in the additional
// section, the SRV record named by a pointer into the PTR's data.
std::string reply_for(uint16_t id, const std::string &instance, uint16_t port, const std::string &host_label) {
    // Names are shortened to two-byte pointers, so offsets matter: C0 0C points at byte 12, right
    // after the header, where the question's name begins. Nothing may be inserted before that
    // name.
    std::string b;
    put16(b, id);
    put16(b, 0x8400);
    put16(b, 1);
    put16(b, 1);
    put16(b, 0);
    put16(b, 1);
    put_name(b, {"_adb-tls-connect", "_tcp", "local"});
    put16(b, 12);
    put16(b, 1);
    b += std::string("\xC0\x0C", 2);
    put16(b, 12);
    put16(b, 1);
    b += std::string("\0\0\0\x78", 4);
    // The PTR data is a length byte, the instance and a two-byte pointer, hence the 3: a 10-byte
    // instance gives 13.
    put16(b, unsigned(instance.size() + 3));
    // Always 57: 12 bytes of header, 29 of name, 4 of type and class, then 12 of the answer's
    // fixed part. As it is below 256, the SRV record's pointer can use a plain C0 as its high
    // byte.
    const size_t instance_at = b.size();
    b.push_back(char(instance.size()));
    b += instance;
    b += std::string("\xC0\x0C", 2);
    b.push_back(char(0xC0));
    b.push_back(char(instance_at));
    put16(b, 33);
    put16(b, 0x8001);
    b += std::string("\0\0\0\x78", 4);
    std::string target;
    put_name(target, {host_label, "local"});
    put16(b, unsigned(6 + target.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, port);
    b += target;
    return b;
}

}  // namespace

bool DeviceImpl::start_wireless(std::string *error) {
    if (wd_fd >= 0) return true;
    uint32_t addr;
    {
        in_addr a{};
        if (inet_pton(AF_INET, wlan_addr.c_str(), &a) != 1) {
            *error = "bad wlan address";
            return false;
        }
        addr = ntohl(a.s_addr);
    }
    uint16_t bound = 0;
    int fd = listen_tcp(addr, 0, 16, &bound);
    if (fd < 0) {
        *error = std::string("cannot listen on ") + wlan_addr + ": " + strerror(errno);
        return false;
    }
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(options.mdns_port);
    sa.sin_addr.s_addr = htonl(addr);
    if (u < 0 || bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        *error = std::string("cannot bind the responder to ") + wlan_addr + ":" +
                 std::to_string(options.mdns_port) + ": " + strerror(errno);
        if (u >= 0) close(u);
        // The listener is given up too. No member has been set yet, so the device still counts as
        // stopped and a later start can try again.
        close(fd);
        return false;
    }
    // Bounds each recvfrom to 100 ms, so the responder notices a stop or a changed setting even
    // when no query arrives.
    timeval tv{0, 100 * 1000};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (instance.empty()) instance = "adb-" + serialno + "-devsim";
    }
    wd_fd = fd;
    wd_port = bound;
    mdns_fd = u;
    mdns_stop = false;
    announcing = true;
    std::ofstream(tree + "/data/devsim/props/service.adb.tls.port") << bound;
    // The temporary stream is closed at the end of the statement, so the file already holds 1 when
    // the responder first compares it with its own starting value. A leftover 0 would switch the
    // announcements off.
    std::ofstream(tree + "/data/devsim/settings/global/adb_wifi_enabled") << 1;
    wd_thread = std::thread([this, fd] { accept_loop(fd); });
    mdns_thread = std::thread([this, u] {
        uint8_t buf[1500];
        const std::string setting = tree + "/data/devsim/settings/global/adb_wifi_enabled";
        std::string enabled = "1";
        while (!mdns_stop) {
            // The switch in the settings, as the device's own shell commands set it: off stops
            // the announcements, on starts them again.
            std::string now;
            std::getline(std::ifstream(setting), now);
            // Only a change counts, so an announce command holds until the setting flips: after
            // "announce off" with the setting at 1, it takes a 0 and then a 1 to announce again. A
            // missing or empty file is passed over.
            if (now != enabled && (now == "0" || now == "1")) {
                enabled = now;
                announcing = now == "1";
                event({{"event", "adb_wifi"}, {"enabled", now == "1"}});
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            // Covers the timeout's -1 as well as packets shorter than the 12-byte DNS header.
            if (n < 12) continue;
            const std::string data(reinterpret_cast<char *>(buf), size_t(n));
            if (data.find("_adb-tls-connect") == std::string::npos) continue;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            // Read once, so the logged event and the behaviour agree even if a command changes the
            // flag in between.
            const bool answer = announcing;
            event({{"event", "mdns_query"}, {"from", text}, {"answered", answer}});
            if (!answer) continue;
            std::string name;
            {
                std::lock_guard<std::mutex> lock(mutex);
                name = instance;
            }
            const std::string r = reply_for(get_be16(buf), name, wd_port, "devsim-" + serialno);
            sendto(u, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    });
    event({{"event", "wireless"}, {"address", wlan_addr}, {"port", bound}, {"mdns_port", options.mdns_port}});
    return true;
}

void DeviceImpl::stop_wireless() {
    if (wd_fd < 0) return;
    ::shutdown(wd_fd, SHUT_RDWR);
    // The shutdown makes a blocked accept return on Linux. The descriptor is closed only after the
    // join, as its number could otherwise be reused while the thread still held it.
    if (wd_thread.joinable()) wd_thread.join();
    close(wd_fd);
    wd_fd = -1;
    wd_port = 0;
    mdns_stop = true;
    if (mdns_thread.joinable()) mdns_thread.join();
    close(mdns_fd);
    mdns_fd = -1;
    std::remove((tree + "/data/devsim/props/service.adb.tls.port").c_str());
    std::ofstream(tree + "/data/devsim/settings/global/adb_wifi_enabled") << 0;
}

// wireless on|off; announce on|off; announce name INSTANCE
std::string DeviceImpl::wireless_command(const std::vector<std::string> &w) {
    std::string error;
    if (w[0] == "wireless" && w.size() == 2 && w[1] == "on")
        return start_wireless(&error) ? "ok" : "error: " + error;
    if (w[0] == "wireless" && w.size() == 2 && w[1] == "off") {
        stop_wireless();
        return "ok";
    }
    if (w[0] == "announce" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        // Changes the flag alone, not the setting; the next start sets it to true again.
        announcing = w[1] == "on";
        return "ok";
    }
    if (w[0] == "announce" && w.size() == 3 && w[1] == "name") {
        std::lock_guard<std::mutex> lock(mutex);
        instance = w[2];
        return "ok";
    }
    return "error: usage: wireless on|off, announce on|off|name INSTANCE";
}

// The Wi-Fi tool answers from /data/devsim/wifi/status (the report as the test wrote it: CUR,
// SAVED and SEEN lines); `connect ID` answers /data/devsim/wifi/connect_answer ("OK" when
// missing) and, on OK, makes the saved network of that id the current one.
int run_headset_wifi(DeviceImpl *dev, const std::vector<std::string> &args, const std::string &classpath,
                     const std::function<void(int, const std::string &)> &out) {
    struct stat st;
    const std::string dex = resolve_in_tree(dev->tree, classpath, true);
    // The class path is compared as it was written, and inside the tree it must also lead to a
    // regular file.
    if (classpath != "/data/local/tmp/brisko-wifi.dex" || stat(dex.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out(2, "Error: Could not find or load main class HeadsetWifi");
        return 1;
    }
    std::vector<std::string> words(args.begin() + 2, args.end());
    dev->event({{"event", "headset_wifi"}, {"args", words}});
    const std::string dir = dev->tree + "/data/devsim/wifi";
    auto slurp = [](const std::string &path, std::string *text) {
        std::ifstream in(path);
        if (!in) return false;
        text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    };
    std::string status;
    // From here on errors are told in the text alone; the exit status stays 0.
    if (words.size() == 1 && words[0] == "status") {
        if (!slurp(dir + "/status", &status)) {
            out(1, "ERR no Wi-Fi");
            return 0;
        }
        if (!status.empty() && status.back() == '\n') status.pop_back();
        out(1, status);
        return 0;
    }
    if (words.size() == 2 && words[0] == "connect") {
        std::string answer;
        // A missing file means OK, but an empty one stays empty and prints nothing.
        if (!slurp(dir + "/connect_answer", &answer)) answer = "OK";
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
        if (answer.rfind("OK", 0) == 0 && slurp(dir + "/status", &status)) {
            std::string name, rest;
            for (auto &line : split(status, '\n')) {
                auto f = split(line, '\t');
                if (f.size() >= 3 && f[0] == "SAVED" && f[1] == words[1] && name.empty()) name = f[2];
            }
            if (!name.empty()) {
                // With "CUR Home" and "SAVED 3 Office", connect 3 writes "CUR Office" first, drops
                // the old CUR line and keeps the rest in order. An unknown id leaves the file as
                // it was, yet the answer is still printed.
                for (auto &line : split(status, '\n'))
                    if (!line.empty() && line.rfind("CUR\t", 0) != 0) rest += line + "\n";
                std::ofstream(dir + "/status") << "CUR\t" << name << "\n" << rest;
            }
        }
        if (!answer.empty()) out(1, answer);
        return 0;
    }
    out(1, "ERR usage: status | connect ID");
    return 0;
}

}  // namespace devsim
