/*
 * Replaces adb by a bash script in a temporary directory, so that the program can be tested
 * without a device. Tests steer the script through files that FakeAdb writes there, and the script
 * logs its calls in the same place. When the program launches the device server, the script can
 * hand over to a small Python program that opens the sockets and sends the name and streams. The
 * directory reaches both through FAKE_ADB_DIR, and the program finds the script through the global
 * adb_executable, so only one FakeAdb can be in use at a time.
 */
#include "fake_adb.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "tessview.h"
#include "util/net.h"

namespace tvtest {

namespace {

// Reduces each call to a key, then looks for the file of that numbered call and falls back to the
// general one: the second "-s X shell getprop ..." reads out.getprop.2, or else out.getprop.
// Output comes before a hang, and a non-zero code keeps the device server from starting. exec
// keeps the process id, so a kill reaches the sleep or Python directly.
const char kScript[] = R"SH(#!/bin/bash
d="$FAKE_ADB_DIR"
line=""
for a in "$@"; do line+="[$a]"; done
echo "$line" >> "$d/calls"
args=("$@")
if [ "${args[0]}" = "-s" ]; then args=("${args[@]:2}"); fi
key="${args[0]}"
case "$key" in
  shell)
    case "${args[1]}" in
      getprop) key=getprop ;;
      ip) key=ip-route ;;
      CLASSPATH=*) key=server ;;
    esac ;;
  reverse|forward)
    if [ "${args[1]}" = "--remove" ]; then key="$key-remove"
    else
      for a in "${args[@]}"; do
        case "$a" in tcp:*) echo "${a#tcp:}" > "$d/port" ;; esac
      done
    fi ;;
esac
n=$(( $(cat "$d/count.$key" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$d/count.$key"
out="$d/out.$key.$n"; [ -e "$out" ] || out="$d/out.$key"
[ -e "$out" ] && cat "$out"
rc="$d/rc.$key.$n"; [ -e "$rc" ] || rc="$d/rc.$key"
code=0; [ -e "$rc" ] && code=$(cat "$rc")
[ -e "$d/hang.$key" ] && exec sleep 600
if [ "$key" = server ] && [ -e "$d/device" ] && [ "$code" = 0 ]; then
  exec /usr/bin/python3 "$d/device.py" "$@"
fi
exit "$code"
)SH";

// In forward mode it listens and sends one byte on the first socket; otherwise it connects to the
// port the script saved. The name is padded to 64 bytes, and an empty name file sends a short one
// instead. A stream without a file sends just its tag letter. At the end it waits for the program
// to close each socket.
const char kDevice[] = R"PY(import os, socket, sys, time
d = os.environ["FAKE_ADB_DIR"]
args = sys.argv[1:]
forward = "tunnel_forward=true" in args
tags = [t for k, t in (("video", b"V"), ("audio", b"A"), ("control", b"C"))
        if k + "=false" not in args]
port_file = os.path.join(d, "listen_port")
if not os.path.exists(port_file):
    port_file = os.path.join(d, "port")
port = int(open(port_file).read())
name = open(os.path.join(d, "device"), "rb").read()
socks = []
if forward:
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(3)
    for i in range(len(tags)):
        c, _ = srv.accept()
        if i == 0:
            c.sendall(b"\x01")
        socks.append(c)
    srv.close()
else:
    for _ in tags:
        socks.append(socket.create_connection(("127.0.0.1", port)))
        partial = [f for f in ("half", "stall") if os.path.exists(os.path.join(d, f))]
        if partial:
            # Only the first socket, with the name; closed ("half") or kept open ("stall"),
            # and the server stays until killed.
            socks[0].sendall(name[:64].ljust(64, b"\0"))
            if partial[0] == "half":
                socks[0].close()
            time.sleep(600)
if name:
    socks[0].sendall(name[:64].ljust(64, b"\0"))
    for s, t in zip(socks, tags):
        stream = os.path.join(d, "stream." + t.decode())
        s.sendall(open(stream, "rb").read() if os.path.exists(stream) else t)
    cue = os.path.join(d, "disconnect")
    if os.path.exists(cue):
        # The device goes away when the test writes the cue.
        open(cue, "rb").read()
        for s in socks:
            s.shutdown(socket.SHUT_WR)
else:
    socks[0].sendall(b"short")
    socks[0].shutdown(socket.SHUT_WR)
for s in socks:
    while s.recv(4096):
        pass
if os.path.exists(os.path.join(d, "linger")):
    time.sleep(600)
)PY";

}  // namespace

FakeAdb::FakeAdb() {
    dir_.write("adb", kScript, 0755);
    dir_.write("device.py", kDevice);
    dir_.write("tessview-server", "placeholder device server\n");
    adb_path_ = dir_.file("adb");
    // The global points into adb_path_, so that string must not change while the object lives.
    adb_executable = adb_path_.data();
    setenv("FAKE_ADB_DIR", dir_.path().c_str(), 1);
    setenv("TESSVIEW_SERVER_PATH", server_file().c_str(), 1);
    // A value from the developer's shell would otherwise influence which device is selected.
    unsetenv("ANDROID_SERIAL");
}

FakeAdb::~FakeAdb() {
    // Cleared here because adb_path_ is destroyed right after this body.
    adb_executable = nullptr;
    unsetenv("FAKE_ADB_DIR");
    unsetenv("TESSVIEW_SERVER_PATH");
}

// Call numbers start at 1, and 0 stands for every call: ("rc", "push", 2) gives "rc.push.2", while
// 0 gives "rc.push".
static std::string keyed(const std::string &prefix, const std::string &key, int call) {
    std::string name = prefix + "." + key;
    if (call > 0) {
        name += '.';
        name += std::to_string(call);
    }
    return name;
}

void FakeAdb::output(const std::string &key, const std::string &text, int call) const {
    dir_.write(keyed("out", key, call), text);
}

void FakeAdb::exit_code(const std::string &key, int code, int call) const {
    dir_.write(keyed("rc", key, call), std::to_string(code));
}

void FakeAdb::hang(const std::string &key) const {
    // Only the existence of the file counts, and it applies to every call with this key.
    dir_.write("hang." + key, "");
}

void FakeAdb::device_server(const std::string &name, Fault fault) const {
    // The file's existence switches the device server on; its content is the name, and empty
    // content selects the short reply.
    dir_.write("device", fault == Fault::TruncatedName ? "" : name);
    if (fault == Fault::Lingers) {
        dir_.write("linger", "");
    }
    if (fault == Fault::HalfConnected) {
        dir_.write("half", "");
    }
    if (fault == Fault::Stalls) {
        dir_.write("stall", "");
    }
}

void FakeAdb::device_stream(char tag, const std::string &bytes) const {
    dir_.write(std::string("stream.") + tag, bytes);
}

void FakeAdb::device_disconnects_on_cue() const {
    // Create the pipe before the streams are sent: the device server looks for it once, at that
    // point, and skips the wait if it isn't there.
    if (mkfifo(dir_.file("disconnect").c_str(), 0600)) {
        abort();
    }
}

bool FakeAdb::disconnect_device(int timeout_ms) const {
    // The device server opens the cue once its streams are sent: until then there is no reader.
    std::string cue = dir_.file("disconnect");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Without a reader, a non-blocking open for writing fails with ENXIO, which here means
        // "not yet".
        int fd = open(cue.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Opening and closing is enough: the reader's read() ends at end of file, and the
            // device server then shuts its sockets.
            close(fd);
            return true;
        }
        // Any other error ends the wait at once. The open is tried before the clock is read, so
        // even a zero timeout gives one attempt.
        if (errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void FakeAdb::device_server_port(uint16_t port) const {
    // Takes precedence over the port that the script saved from the tunnel command.
    dir_.write("listen_port", std::to_string(port));
}

void FakeAdb::one_usb_device(const std::string &serial) const {
    output("devices", "List of devices attached\n" + serial +
                          "\tdevice usb:1-1 product:panther model:Pixel_7 device:panther "
                          "transport_id:1\n\n");
}

// One line per call with each argument in brackets, such as "[-s][X][push]". The serial is
// included, since the script logs before removing it.
std::vector<std::string> FakeAdb::calls() const {
    std::istringstream in(read_file(dir_.file("calls")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool no_children_left() {
    siginfo_t info = {};
    // Returns true only if there is no child at all: a running one gives 0, and so does one that
    // has ended but wasn't reaped. WNOWAIT leaves the latter for its owner to collect.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

uint16_t free_port() {
    struct tv_socket *s = net_socket();
    // Port 0 lets the system choose. The number is read before the socket is destroyed, and
    // afterwards nothing reserves it.
    if (!s || !net_listen(s, IPV4_LOCALHOST, 0, 1)) {
        abort();
    }
    uint16_t port = net_local_port(s);
    net_socket_destroy(s);
    return port;
}

bool wait_log(const LogCapture &capture, const std::string &needle, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The log is checked before the clock, so text that is already there is found even with a zero
    // timeout.
    while (!capture.contains(needle)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tvtest
