// Helpers of the tests that run the whole road against devsim: an X server of the test's own,
// free ports for the adb server and the responders, and what the engine's window shows. Header
// only: it needs devsim, which only those tests link.
#pragma once

#include "FMSession.h"
#include "FMTestSupport.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xvfb, which tells its display number on a pipe.
class FMXvfb {
public:
    ~FMXvfb() { stop(); }
    bool start() {
        FMSpawnSpec x;
        x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-noreset", "-nolisten", "tcp"};
        x.out = FMStdio::Pipe;
        if (!FMSpawn(x, m_child))
            return false;
        std::string number;
        pollfd p{m_child.outFd, POLLIN, 0};
        char c;
        while (::poll(&p, 1, 20000) == 1 && ::read(m_child.outFd, &c, 1) == 1 && c != '\n')
            number += c;
        display = number.empty() ? "" : ":" + number;
        return !display.empty();
    }
    void stop() {
        if (m_child.pid > 0) {
            ::kill(m_child.pid, SIGTERM);
            ::waitpid(m_child.pid, nullptr, 0);
            ::close(m_child.outFd);
            m_child.pid = -1;
        }
    }
    std::string display;

private:
    FMChild m_child;
};

inline FMRunResult FMRunOnDisplay(const std::string &display, std::vector<std::string> argv) {
    FMSpawnSpec spec;
    spec.argv = std::move(argv);
    spec.env = FMEnvironWith({{"DISPLAY", display}});
    spec.out = FMStdio::Pipe;
    spec.err = FMStdio::Pipe;
    FMRunOptions o;
    o.timeout = std::chrono::seconds(20);
    return FMRun(spec, o);
}

// The frame number and send time that devsim's pattern shows in the window, from its pixels.
inline std::optional<devsim::PatternStrip> FMPatternIn(const std::string &display, const std::string &window) {
    const FMRunResult r = FMRunOnDisplay(display, {"/usr/bin/import", "-window", window, "-depth", "8", "ppm:-"});
    int w = 0, h = 0, maxval = 0, consumed = 0;
    if (r.status.termination() != 0 ||
        std::sscanf(r.out.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &consumed) != 3 || maxval != 255)
        return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(w) * h * 3;
    if (r.out.size() < static_cast<std::size_t>(consumed) + 1 + size)
        return std::nullopt;
    const auto *rgb = reinterpret_cast<const uint8_t *>(r.out.data() + consumed + 1);
    std::vector<uint8_t> luma(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<uint8_t>((rgb[3 * i] * 299 + rgb[3 * i + 1] * 587 + rgb[3 * i + 2] * 114) / 1000);
    return devsim::read_pattern_strip(luma.data(), w, w, h);
}

// The visible window of an engine (SDL marks its windows with the pid), "" while there is none.
inline std::string FMEngineWindow(const std::string &display, pid_t pid) {
    // Up to a minute: a loaded machine runs the sanitized engine slowly.
    for (int i = 0; i < 1200 && FMIsEngine(pid); ++i) {
        const FMRunResult r = FMRunOnDisplay(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        if (r.status.termination() == 0 && !r.out.empty())
            return r.out.substr(0, r.out.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}
