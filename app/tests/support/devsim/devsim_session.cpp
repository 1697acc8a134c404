#include "devsim_session.h"

#include <cerrno>
#include <set>
#include <sys/wait.h>

namespace tvtest {

using nlohmann::json;

void DevsimSession::SetUp() {
    AdbEnv::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    // Any content will do: devsim's server only checks that the file was pushed.
    server_file = dir + "/tessview-server";
    std::ofstream(server_file) << "tessview-server placeholder\n";
    setenv("TESSVIEW_SERVER_PATH", server_file.c_str(), 1);
    setenv("ADB", "/usr/bin/adb", 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("ANDROID_SERIAL");
}

// The device commands (the device server among them) that started and have not ended.
static std::vector<std::string> running_commands(const devsim::Device &device) {
    std::multiset<std::string> running;
    for (const json &e : device.events()) {
        const std::string kind = e.value("event", "");
        if (kind == "shell") {
            running.insert(e.value("command", ""));
        } else if (kind == "shell_exit") {
            auto it = running.find(e.value("command", ""));
            if (it != running.end()) {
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!running_commands(*d).empty() && std::chrono::steady_clock::now() < deadline) {
            usleep(20000);
        }
        EXPECT_EQ(running_commands(*d), std::vector<std::string>{}) << "still running on "
                                                                     << d->serial();
    }
    for (auto &d : devices_) {
        d->stop();
    }
    devices_.clear();
    if (server_pid > 0) {
        kill(server_pid, SIGTERM);
        waitpid(server_pid, nullptr, 0);
        server_pid = -1;
    }
    // The engine's adb children and devsim's shells must all have been reaped by now.
    siginfo_t info{};
    int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(r == -1 && errno == ECHILD) << "a child process is left: pid " << info.si_pid;
    AdbEnv::TearDown();
}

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

ProcessResult DevsimSession::run_tessview(const std::vector<std::string> &args, int timeout_ms) {
    ProcessOptions opts;
    opts.timeout_ms = timeout_ms;
    ProcessResult r = run_process(with_program(args), opts);
    EXPECT_FALSE(r.timed_out) << output(r);
    return r;
}

std::unique_ptr<Child> DevsimSession::start_tessview(const std::vector<std::string> &args) {
    auto child = std::make_unique<Child>(with_program(args));
    EXPECT_GT(child->pid(), 0);
    return child;
}

std::vector<std::string> DevsimSession::session_args(const devsim::Device &device,
                                                     const std::vector<std::string> &args) {
    uint16_t port = 0;
    int fd = dstest::listen_local(&port);
    EXPECT_GE(fd, 0);
    close(fd);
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

std::optional<json> DevsimSession::wait_event(const devsim::Device &device,
                                              const std::string &kind,
                                              const std::function<bool(const json &)> &match,
                                              std::chrono::milliseconds timeout) {
    return device.wait_event(
        [&](const json &e) { return e.value("event", "") == kind && (!match || match(e)); },
        timeout);
}

std::vector<uint32_t> pattern_frames(const std::string &file, int width, int height) {
    ProcessOptions opts;
    opts.timeout_ms = 30000;
    ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-noautorotate", "-i", file, "-map", "0:v",
                                   "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt",
                                   "gray", "-"},
                                  opts);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t frame_size = size_t(width) * size_t(height);
    EXPECT_EQ(r.out.size() % frame_size, 0u);
    std::vector<uint32_t> frames;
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
        pos = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tvtest
