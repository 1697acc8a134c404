// End-to-end runs of the `tessview` program against devsim devices through Debian's real adb.
//
// Each test gets its own folder (HOME, TMPDIR, XDG_RUNTIME_DIR), its own adb server (a child of
// the test on a port the kernel gave, seen listening in /proc before it counts: devsim's
// AdbEnv), devices of its own running in the test process with their event log, and a
// placeholder server file for the engine to push. The program runs with ADB=/usr/bin/adb and
// that server's port. A failed test keeps its folder and prints its path.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/devsim.h"
#include "helpers.h"
#include "test_support.h"

namespace tvtest {

class DevsimSession : public dstest::AdbEnv {
protected:
    void SetUp() override;
    // Checks that no command the engine started still runs on a device (the device server
    // included), stops the devices and the adb server, then checks that no child process of
    // the test is left.
    void TearDown() override;

    // Starts a device from these options (AdbEnv::options() gives the phone on this test's adb
    // server, its tree in the test folder and its log in events.jsonl); fails the test when it
    // does not come up. The fixture owns it.
    devsim::Device *add_device(const devsim::DeviceOptions &options);
    devsim::Device *add_device() { return add_device(options()); }

    // `tessview` with these arguments, run to its end.
    ProcessResult run_tessview(const std::vector<std::string> &args, int timeout_ms = 60000);
    // The same, started: for tests that act while it runs.
    std::unique_ptr<Child> start_tessview(const std::vector<std::string> &args);
    // A port for the tunnel's local end: given by the kernel and kept bound (not listening) by
    // this test until its end, with SO_REUSEADDR as the engine's and adb's listeners have, so
    // that they can listen on it but the kernel gives it to no other socket meanwhile (another
    // test's probe, an outgoing connection).
    uint16_t reserve_port();
    // "-s SERIAL --port=PORT" (a reserved port) and the rest.
    std::vector<std::string> session_args(const devsim::Device &device,
                                          const std::vector<std::string> &args);

    // The device's events of one kind, in order.
    static std::vector<nlohmann::json> events(const devsim::Device &device,
                                              const std::string &kind);
    // Waits for the first event of that kind for which match (if any) holds.
    static std::optional<nlohmann::json> wait_event(
        const devsim::Device &device, const std::string &kind,
        const std::function<bool(const nlohmann::json &)> &match = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // An X server of this test's own (Xvfb on a display number it picks itself), for tests of
    // the computer clipboard: tests that run at the same time share the session's X server and
    // its clipboard. Returns ":N" (set it as DISPLAY), "" on failure. Ended by TearDown.
    std::string private_display();

    // The engine's output, for failure messages.
    static std::string output(const ProcessResult &r) {
        return "stdout:\n" + r.out + "\nstderr:\n" + r.err;
    }

    std::string server_file;  // what the engine pushes (TESSVIEW_SERVER_PATH)

private:
    std::vector<std::unique_ptr<devsim::Device>> devices_;
    pid_t xvfb_pid_ = -1;
    std::vector<std::unique_ptr<ReservedPort>> reserved_ports_;  // tunnel ports of session_args
};

// The frame numbers that devsim's test pattern shows in each video frame of a recording, in
// the order of the file (every frame decoded once and as stored: no frame-rate conversion, no
// rotation).
std::vector<uint32_t> pattern_frames(const std::string &file, int width, int height);

// Whether these lines of engine output each occur, in this order.
::testing::AssertionResult lines_in_order(const std::string &output,
                                          const std::vector<std::string> &lines);

}  // namespace tvtest
