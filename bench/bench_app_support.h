// What the application's benchmarks share: a home of their own, a free loopback port, and a
// QApplication that measures the main thread's time in event handlers.
#pragma once

#include "FMDelegate.h"

#include "devsim/devsim.h"

#include <QApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Adds up the time the main thread spends handling events (outermost deliveries only) and keeps
// the longest single delivery: a stall of the main loop.
class TimedApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override {
        if (depth++ > 0) {
            const bool r = QApplication::notify(receiver, event);
            --depth;
            return r;
        }
        const auto start = Clock::now();
        const bool r = QApplication::notify(receiver, event);
        const auto took = Clock::now() - start;
        busy += took;
        if (took > longest) {
            longest = took;
            longestWhat = std::string(receiver ? receiver->metaObject()->className() : "?") +
                          " event " + std::to_string(event ? int(event->type()) : -1);
        }
        --depth;
        return r;
    }
    int depth = 0;
    Clock::duration busy{};
    Clock::duration longest{};
    std::string longestWhat;  // the receiver's class and the event type of the longest delivery
};

// HOME, the XDG folders and TMPDIR in a fresh folder, so that the user's support folder and log
// are never touched. Returns the folder ("" on failure).
inline std::string privateHome(const char *name) {
    std::string root = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
    if (!mkdtemp(root.data())) {
        perror("mkdtemp");
        return {};
    }
    for (const char *var : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                            "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const std::string dir = root + "/" + var;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        setenv(var, dir.c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return root;
}

// A port of 127.0.0.1 that the kernel had free a moment ago.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

using ms = std::chrono::duration<double, std::milli>;

// A delegate that counts the adb commands of the poll round: device lists and identity probes.
class CountingDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    ~CountingDelegate() override { _pollWork->wait(); }
    // No engines run here: a round stands for the steady state, in which the sessions already
    // run and the session start has nothing to do.
    void handleUSB(const QHash<QString, QString> &) override {}
    QString runADB(const QStringList &args) override {
        {
            std::lock_guard g(lock);
            if (args == QStringList{"devices"})
                ++devices;
            else if (args.size() == 4 && args[3].startsWith("echo M="))
                ++probes;
        }
        return FMDelegate::runADB(args);
    }
    std::mutex lock;
    int devices = 0, probes = 0;
};

// `count` RealWear N520 headsets under `root`/devices, registered as cabled (emulator) devices
// with the adb server on `port`; null, with the reason on stderr, when the farm does not start.
inline std::unique_ptr<devsim::Farm> headsetFarm(const std::string &adb, int port,
                                                 const std::string &root, int count) {
    devsim::DeviceOptions o;
    o.profile = "realwear-navigator-520";
    o.registration = devsim::Register::emulator;
    o.adb = adb;
    o.adb_port = static_cast<uint16_t>(port);
    o.root = root + "/devices";
    std::filesystem::create_directories(o.root);
    auto farm = std::make_unique<devsim::Farm>(o, count);
    std::string error;
    if (!farm->start(&error)) {
        fprintf(stderr, "devsim farm: %s\n", error.c_str());
        return nullptr;
    }
    return farm;
}

}  // namespace bench
