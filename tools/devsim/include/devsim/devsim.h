// devsim: simulated Android devices for tests and the demo.
//
// A Device is one fake adbd (reached by Debian's adb server on 127.0.0.1) with its own device tree
// and the fake device-side server that answers the engine's launch line. A Farm is many of them.
// Tests either run devices in their own process (Device, Farm) or start the `devsim` program
// (DevsimProcess) and talk to it through its standard input; in both cases the same command lines
// (see README.md) drive it and the same JSON-lines event log records what reached the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsim {

enum class Register { none, connect, emulator };
enum class State { device, unauthorized, offline };

struct DeviceOptions {
    std::string profile = "phone";  // a name in tools/devsim/profiles/ or a path to a JSON file
    Register registration = Register::connect;  // how it announces itself to the adb server
    State state = State::device;
    std::string adb = "adb";        // the adb program used to start the server when needed
    uint16_t adb_port = 0;          // the adb server port; 0 = do not register (the test does)
    // Start the adb server when none runs. false: wait for one (the application's own), and
    // register as soon as it answers.
    bool start_server = true;
    std::string log_file;           // JSON-lines event log ("" = in memory only)
    std::string root;               // folder for the device trees ("" = a new one under $TMPDIR)
    std::vector<std::string> faults;  // scripted faults of the fake server (README.md)
    std::string usb_root;           // a folder laid out like /sys/bus/usb/devices ("" = none)
    int index = 0;                  // rank in a farm (makes the serial number unique)
    uint16_t mdns_port = 5353;      // UDP port of the wireless-debugging responder
};

class Device {
public:
    explicit Device(DeviceOptions options);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Builds the tree, listens and (with an adb port) registers and waits until the adb server
    // lists it in the wanted state. False with the reason in *error.
    bool start(std::string *error);
    // Unplugs and removes the tree.
    void stop();

    // "127.0.0.1:PORT" (connect) or "emulator-(PORT-1)" (emulator).
    std::string serial() const;
    uint16_t port() const;
    std::string tree() const;  // the device's root folder on this computer
    std::string wlan_address() const;  // the device's own loopback "wlan" address
    uint16_t wireless_port() const;    // the wireless-debugging port, 0 while it is off

    // Runs one command line (README.md: clipboard, ack, uhid-output, raw, resize, close, fault,
    // unplug, plug, state). Returns "ok" or "error: ...".
    std::string command(const std::string &line);

    // The device side of its abstract sockets ("localabstract:NAME"), for tests that play a
    // device program: a connected or a listening socket, -1 on failure. The caller closes it.
    int connect_abstract(const std::string &name) const;
    int listen_abstract(const std::string &name) const;

    // Every event so far (also written to the log file when there is one).
    std::vector<nlohmann::json> events() const;
    // Waits until an event matches or the timeout passes; returns it.
    std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json &)> &match,
                                             std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Farm {
public:
    Farm(DeviceOptions options, int count);
    // Devices of their own options each (mixed profiles and registrations).
    explicit Farm(std::vector<DeviceOptions> each);
    ~Farm();
    bool start(std::string *error);
    std::vector<Device *> devices();
    Device *find(const std::string &serial);

private:
    std::vector<DeviceOptions> each_;
    std::vector<std::unique_ptr<Device>> devices_;
};

// The `devsim` program started as a child, for tests that want devsim out of their process.
class DevsimProcess {
public:
    ~DevsimProcess();
    // argv without the program: e.g. {"device", "--profile", "phone", "--adb-port", "5099"}.
    // Waits (at most timeout) for the expected number of "device SERIAL PORT" lines.
    bool start(const std::string &program, const std::vector<std::string> &args, int expected,
               std::chrono::milliseconds timeout, std::string *error);
    struct Ready {
        std::string serial;
        uint16_t port;
    };
    const std::vector<Ready> &ready() const { return ready_; }
    // Sends one command line and returns devsim's answer line ("ok" or "error: ...").
    std::string command(const std::string &line);
    // SIGTERM, then waits; returns the exit status (-1 when it did not end normally).
    int stop();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    std::vector<Ready> ready_;
    bool read_line(std::string *line, std::chrono::milliseconds timeout);
};

// Reads a JSON-lines event log written by --log.
std::vector<nlohmann::json> read_event_log(const std::string &path);
// Polls the log file until an event matches or the timeout passes.
std::optional<nlohmann::json> wait_event_in_log(
    const std::string &path, const std::function<bool(const nlohmann::json &)> &match,
    std::chrono::milliseconds timeout);

// The test pattern's strip: row 0 of blocks holds the frame number, row 1 the send time (low 32
// bits of CLOCK_MONOTONIC in milliseconds), 32 blocks per row, most significant bit first, each
// block width/32 pixels wide and as high. Reads it back from a luma plane.
struct PatternStrip {
    uint32_t frame;
    uint32_t send_time_ms;
};
PatternStrip read_pattern_strip(const uint8_t *luma, int stride, int width, int height);

// Reads and checks a profile (a name in the profiles folder or a file); false with the file, the
// key and what is wrong in *error.
bool check_profile(const std::string &name_or_file, std::string *error);

// Writes a placeholder APK that devsim's package manager installs: a zip whose
// AndroidManifest.xml (plain text) names the package and its version.
bool write_apk(const std::string &path, const std::string &package, int version_code,
               const std::string &version_name, std::string *error);

// The folder of the built-in profiles.
std::string profiles_dir();

}  // namespace devsim
