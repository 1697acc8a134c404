// A fake adb for the engine's tests: a shell script that logs each call's arguments and answers
// from files that the test writes, plus a small device server (python) that joins the sockets
// the way the real one does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace tvtest {

class FakeAdb {
public:
    // Sets adb_executable, FAKE_ADB_DIR and TESSVIEW_SERVER_PATH (a placeholder file) for the
    // calls of this process.
    FakeAdb();
    ~FakeAdb();
    FakeAdb(const FakeAdb &) = delete;
    FakeAdb &operator=(const FakeAdb &) = delete;

    const std::string &dir() const { return dir_.path(); }
    std::string server_file() const { return dir_.file("tessview-server"); }

    // Commands are keyed by their first word after "-s SERIAL": start-server, devices, connect,
    // disconnect, tcpip, push, reverse, reverse-remove, forward, forward-remove, kill-server,
    // getprop, ip-route, server (the launch). With call > 0 the answer is for that call only.
    void output(const std::string &key, const std::string &text, int call = 0) const;
    void exit_code(const std::string &key, int code, int call = 0) const;
    // The command blocks until killed.
    void hang(const std::string &key) const;
    // The launched server joins the engine's sockets, writes this name, then a tag per socket
    // ("V", "A", "C"), and exits at end of stream.
    enum class Fault {
        None,
        TruncatedName,  // 5 bytes of name, then the end of that stream
        Lingers,        // does not exit at end of stream
        // Reverse mode: connects only the first socket and sends the name, then closes it
        // (HalfConnected) or keeps it open (Stalls); runs until killed.
        HalfConnected,
        Stalls,
    };
    void device_server(const std::string &name, Fault fault = Fault::None) const;

    // The launched server sends these bytes on the socket of this tag ('V', 'A', 'C') in place
    // of the tag.
    void device_stream(char tag, const std::string &bytes) const;
    // The launched server ends its streams (as an unplugged device) only when the test says so.
    void device_disconnects_on_cue() const;
    bool disconnect_device(int timeout_ms = 10000) const;

    // The port the server connects to or listens on, in place of the tunnel's local port.
    void device_server_port(uint16_t port) const;

    // "adb devices -l" with one USB device.
    void one_usb_device(const std::string &serial = "0123456789ABCDEF") const;

    // One line per call: "[arg][arg]...".
    std::vector<std::string> calls() const;

private:
    TempDir dir_;
    std::string adb_path_;
};

// True when the test process has no child process left (running or not reaped).
bool no_children_left();

// A port the kernel gave, released again (for tunnels that bind it themselves).
uint16_t free_port();

// Waits until a captured log line contains the text.
bool wait_log(const LogCapture &capture, const std::string &needle, int timeout_ms = 10000);

}  // namespace tvtest
