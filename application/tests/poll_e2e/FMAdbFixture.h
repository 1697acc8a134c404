// The application's own adb server (the bundle's copy of Debian's adb, started by the runner on
// a port of the test's own), devsim devices registered with it, and a delegate whose runner
// notes every adb call.
#pragma once

#include "FMDelegate.h"
#include "FMEntry.h"
#include "FMLog.h"
#include "FMTestSupport.h"
#include "platform/FMPaths.h"
#include "platform/FMProcess.h"

#include "devsim/devsim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;


inline const std::string kBundleAdb = BM_BUNDLE_DIR "/Contents/Resources/adb";


// The real runner, with every adb call noted; it can start quitting once `adb devices` answered.
class WatchedDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
    ~WatchedDelegate() override { _pollWork->wait(); }
    QString runADB(const QStringList &args) override {
        const QString out = FMDelegate::runADB(args);
        std::lock_guard g(lock);
        calls << args;
        if (quitAfterDevices && args == QStringList{"devices"})
            _quitting = true;
        return out;
    }
    int probesOf(const QString &serial) {
        std::lock_guard g(lock);
        int n = 0;
        for (const QStringList &c : calls)
            n += c.size() == 4 && c[1] == serial && c[3].startsWith("echo M=");
        return n;
    }
    void updateIdleCheck() override { ++rounds; }
    // Sessions are not what these runs are about: none is started.
    void handleUSB(const QHash<QString, QString> &) override {}
    // Other programs of this machine run adb too: tests that are not about them leave them out.
    ProcessScan scanProcesses() override { return scan ? FMDelegate::scanProcesses() : ProcessScan{}; }
    std::atomic<bool> scan{true};
    void refreshHeadsetsWindow() override { ++refreshes; }
    int devicesCalls() {
        std::lock_guard g(lock);
        return static_cast<int>(calls.count(QStringList{"devices"}));
    }
    std::mutex lock;
    QList<QStringList> calls;
    std::atomic<bool> quitAfterDevices{false};
    std::atomic<int> rounds{0};
    int refreshes = 0;
};


class AppAdb : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
        d._adb = QString::fromStdString(kBundleAdb);
        // The port counts once our own server holds it: another test may have taken it between
        // the probe and the start.
        for (int attempt = 0; attempt < 5 && !d.ourAdbServer(); ++attempt) {
            port = FMFreeLoopbackPort();
            FMAdbPort = port;
            FMExportChildEnvironment(port);
            d.ensureAdbServer();
        }
        ASSERT_GT(d.ourAdbServer(), 0) << "the bundle's adb server did not start";
    }
    void TearDown() override {
        devices.clear();
        if (port) {
            FMSpawnSpec spec;
            spec.argv = {kBundleAdb, "kill-server"};
            FMRun(spec, {});
        }
        FMAdbPort = FMAdbDefaultPort;
        FMTestEnv::TearDown();
    }
    QString plug(const std::string &name) {
        devsim::DeviceOptions o;
        o.profile = name;
        o.registration = devsim::Register::emulator;
        o.adb = kBundleAdb;
        o.adb_port = static_cast<uint16_t>(port);
        o.root = root + "/devices";
        std::filesystem::create_directories(o.root);
        auto dev = std::make_unique<devsim::Device>(o);
        std::string error;
        EXPECT_TRUE(dev->start(&error)) << name << ": " << error;
        const QString serial = QString::fromStdString(dev->serial());
        devices.push_back(std::move(dev));
        return serial;
    }
    void round() {
        d.poll();
        ASSERT_TRUE(FMPumpUntil([&] { return !d._polling; }, 30000));
    }
    std::string file(const QString &serial, const char *name) {
        return d.read(FMDelegate::devKey(serial, name)).toStdString();
    }

    int port = 0;
    FMManualClock clock;
    WatchedDelegate d{nullptr, clock};
    std::vector<std::unique_ptr<devsim::Device>> devices;
};

