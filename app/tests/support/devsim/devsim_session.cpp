/*
 * Runs the tessview program against simulated devices and checks what it leaves behind. SetUp
 * points the process environment at the test's own directory, and programs started later inherit
 * it. Tests then add devices, build arguments with a reserved port, run or start the program, and
 * read the devices' event logs. The fixture owns devices, ports and the X server until TearDown,
 * which first waits for device commands to end, then stops everything and checks that no child
 * process remains. The free functions at the end check recorded video and printed output.
 */
#include "devsim_session.h"

#include <cerrno>
#include <set>
#include <sys/wait.h>

namespace tvtest {

using nlohmann::json;

void DevsimSession::SetUp() {
    AdbEnv::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before dir is used.
    if (HasFatalFailure()) {
        return;
    }
    // Any content will do: devsim's server only checks that the file was pushed.
    server_file = dir + "/tessview-server";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything is started.
    std::ofstream(server_file) << "tessview-server placeholder\n";
    setenv("TESSVIEW_SERVER_PATH", server_file.c_str(), 1);
    setenv("ADB", "/usr/bin/adb", 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    // adb takes a default device from this variable, so a value from the developer's shell could
    // steer commands to another device.
    unsetenv("ANDROID_SERIAL");
}

// The device commands (the device server among them) that started and have not ended.
static std::vector<std::string> running_commands(const devsim::Device &device) {
    // A multiset, because the same command may run more than once at a time: two starts and one
    // exit of "x" must leave one "x".
    std::multiset<std::string> running;
    for (const json &e : device.events()) {
        const std::string kind = e.value("event", "");
        if (kind == "shell") {
            running.insert(e.value("command", ""));
        } else if (kind == "shell_exit") {
            auto it = running.find(e.value("command", ""));
            if (it != running.end()) {
                // Erasing by iterator drops a single copy; erasing by value would drop every
                // running instance of the command.
                running.erase(it);
            }
        }
    }
    return {running.begin(), running.end()};
}

void DevsimSession::TearDown() {
    // Once the engine has ended, nothing it started on a device may still run there. The end
    // of a killed adb child reaches the device through the adb server: give it a moment.
    for (auto &d : devices_) {
        // Each device gets its own five seconds, and the wait ends as soon as its list is empty.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!running_commands(*d).empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(20000);
        }
        // Comparing with an empty list, rather than testing empty(), makes a failure print the
        // commands left over.
        EXPECT_EQ(running_commands(*d), std::vector<std::string>{}) << "still running on "
                                                                     << d->serial();
    }
    for (auto &d : devices_) {
        d->stop();
    }
    devices_.clear();
    reserved_ports_.clear();
    if (xvfb_pid_ > 0) {
        kill(xvfb_pid_, SIGTERM);
        waitpid(xvfb_pid_, nullptr, 0);
        // Resetting the pid keeps a later call from signalling a process that has since been given
        // the same number.
        xvfb_pid_ = -1;
    }
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        waitpid(server_pid, nullptr, 0);
        server_pid = -1;
    }
    // The engine's adb children and devsim's shells must all have been reaped by now.
    siginfo_t info{};
    // WNOWAIT only looks and leaves the child unreaped. With WNOHANG, a child that is still
    // running gives r == 0 and si_pid 0, so only ECHILD proves that there are no children at all.
    int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(r == -1 && errno == ECHILD) << "a child process is left: pid " << info.si_pid;
    AdbEnv::TearDown();
}

// Starts an X server on a display number it picks itself and returns the name, such as ":99" when
// it writes "99" and a newline. Returns an empty string if the pipe or the spawn fails, or if no
// digits arrive.
std::string DevsimSession::private_display() {
    int p[2];
    if (pipe2(p, O_CLOEXEC)) {
        return "";
    }
    // The display number comes on descriptor 3 once the server accepts clients.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir + "/xvfb.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // dup2 clears close-on-exec on descriptor 3, while the original pipe ends close at exec, so
    // the server holds just this one copy.
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "320x240x24",
                                     "-nolisten", "tcp", "-noreset"};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read reports end of file if the server dies early,
    // instead of leaving the loop to its timeout.
    close(p[1]);
    if (r != 0) {
        close(p[0]);
        return "";
    }
    // Stored before the number is read, so that TearDown ends the server even if it never reports
    // one.
    xvfb_pid_ = pid;
    std::string number;
    char c;
    pollfd pfd = {p[0], POLLIN, 0};
    // The ten seconds apply to each byte, not to the whole number.
    while (poll(&pfd, 1, 10000) == 1 && read(p[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(p[0]);
    return number.empty() ? "" : ":" + number;
}

// The fixture keeps ownership: the pointer stays valid as more devices are added, until TearDown.
// A failed start is recorded as a non-fatal failure and gives null, so callers must check.
devsim::Device *DevsimSession::add_device(const devsim::DeviceOptions &options) {
    auto device = std::make_unique<devsim::Device>(options);
    std::string error;
    bool started = device->start(&error);
    EXPECT_TRUE(started) << error;
    if (!started) {
        return nullptr;
    }
    devices_.push_back(std::move(device));
    return devices_.back().get();
}

static std::vector<std::string> with_program(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {TV_TESSVIEW_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

static ProcessOptions program_options() {
    ProcessOptions opts;
    tvtest::keep_modules_loaded(&opts);
    return opts;
}

// A timeout fails the test without stopping it, and the result is still returned for the caller to
// examine.
ProcessResult DevsimSession::run_tessview(const std::vector<std::string> &args, int timeout_ms) {
    ProcessOptions opts = program_options();
    opts.timeout_ms = timeout_ms;
    ProcessResult r = run_process(with_program(args), opts);
    EXPECT_FALSE(r.timed_out) << output(r);
    return r;
}

std::unique_ptr<Child> DevsimSession::start_tessview(const std::vector<std::string> &args) {
    auto child = std::make_unique<Child>(with_program(args), program_options());
    EXPECT_GT(child->pid(), 0);
    return child;
}

// The reservation object is kept until TearDown, not dropped on return.
uint16_t DevsimSession::reserve_port() {
    reserved_ports_.push_back(std::make_unique<ReservedPort>());
    return reserved_ports_.back()->port();
}

// Each call reserves another port, so two sessions need two calls. The caller's arguments follow
// the fixed ones.
std::vector<std::string> DevsimSession::session_args(const devsim::Device &device,
                                                     const std::vector<std::string> &args) {
    uint16_t port = reserve_port();
    std::vector<std::string> all = {"-s", device.serial(), "--port=" + std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<json> DevsimSession::events(const devsim::Device &device, const std::string &kind) {
    std::vector<json> out;
    for (const json &e : device.events()) {
        if (e.value("event", "") == kind) {
            out.push_back(e);
        }
    }
    return out;
}

// An empty match accepts the first event of the given kind.
std::optional<json> DevsimSession::wait_event(const devsim::Device &device,
                                              const std::string &kind,
                                              const std::function<bool(const json &)> &match,
                                              std::chrono::milliseconds timeout) {
    return device.wait_event(
        [&](const json &e) { return e.value("event", "") == kind && (!match || match(e)); },
        timeout);
}

// Decodes the file to 8-bit grey and returns the frame number read from each picture's pattern.
// Passthrough stops ffmpeg from duplicating or dropping frames to even out the rate, so the result
// mirrors the file. Width and height must be positive and match the stored, unrotated picture.
std::vector<uint32_t> pattern_frames(const std::string &file, int width, int height) {
    ProcessOptions opts;
    opts.timeout_ms = 30000;
    ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-noautorotate", "-i", file, "-map", "0:v",
                                   "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                                   "gray", "-"},
                                  opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // One byte per pixel without row padding: 320x240 gives 76800 bytes, so 230400 bytes of output
    // are three frames.
    size_t frame_size = size_t(width) * size_t(height);
    EXPECT_EQ(r.out.size() % frame_size, 0u);
    std::vector<uint32_t> frames;
    // The bound skips a partial last frame, which the check above has already reported.
    for (size_t at = 0; at + frame_size <= r.out.size(); at += frame_size) {
        const auto *luma = reinterpret_cast<const uint8_t *>(r.out.data() + at);
        frames.push_back(devsim::read_pattern_strip(luma, width, width, height).frame);
    }
    return frames;
}

::testing::AssertionResult lines_in_order(const std::string &output,
                                          const std::vector<std::string> &lines) {
    size_t pos = 0;
    for (const std::string &line : lines) {
        size_t at = output.find(line, pos);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "missing (in this order) \"" << line << "\" in:\n" << output;
        }
        // Searching on from the end of the match means a line listed twice must also appear twice.
        pos = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tvtest
