// The poll round against devsim devices through the application's own adb server (the bundle's
// copy of Debian's adb, started by the runner on a port of the test's own).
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

namespace {

const std::string kBundleAdb = BM_BUNDLE_DIR "/Contents/Resources/adb";

std::string profile(const std::string &name) {
    const std::string own = BM_SOURCE_DIR "/application/tests/poll_e2e/profiles/" + name + ".json";
    return std::filesystem::exists(own) ? own : name;
}

int freePort() {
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

// The real runner, with every adb call noted; it can start quitting once `adb devices` answered.
class WatchedDelegate : public FMDelegate {
public:
    using FMDelegate::FMDelegate;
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
    std::mutex lock;
    QList<QStringList> calls;
    std::atomic<bool> quitAfterDevices{false};
};

}  // namespace

class PollDevsim : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        d.setUpSupportFolder();
        d._adb = QString::fromStdString(kBundleAdb);
        // The port counts once our own server holds it: another test may have taken it between
        // the probe and the start.
        for (int attempt = 0; attempt < 5 && !d.ourAdbServer(); ++attempt) {
            port = freePort();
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
        o.profile = profile(name);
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

TEST_F(PollDevsim, HeadsetsAndPhonesGetTheirDeviceFolders) {
    struct Expect {
        const char *profile, *shortName, *kind, *sdk, *model;
        QString serial;
    } rows[] = {
        {"realwear-navigator-520", "N520", "realwear", "30", nullptr, {}},
        {"realwear-navigator-500", "N500", "realwear", "30", nullptr, {}},
        {"vuzix-m400", "M400", "vuzix", "30", nullptr, {}},
        {"moziware-cimo", "c\u0131m\u014D", "moziware", "27", nullptr, {}},
        {"phone", "Pixel 7", "android", "34", "Google Pixel 7", {}},
        {"samsung-galaxy-s23", "S23", "android", "34", "Samsung Galaxy S23", {}},
    };
    for (Expect &r : rows)
        r.serial = plug(r.profile);
    ASSERT_FALSE(HasFailure());

    round();
    for (const Expect &r : rows) {
        SCOPED_TRACE(r.profile);
        EXPECT_TRUE(d._isFM.contains(r.serial));
        EXPECT_EQ(file(r.serial, "short"), r.shortName);
        EXPECT_EQ(file(r.serial, "kind"), r.kind);
        EXPECT_EQ(file(r.serial, "sdk"), r.sdk);
        EXPECT_EQ(file(r.serial, "model"), r.model ? r.model : "");
        EXPECT_EQ(file(r.serial, "android_name"), r.model ? r.model : "");
    }
    // The N500 has a Bluetooth name; the N520's reads "null" and is not kept.
    ASSERT_TRUE(FMPumpUntil([&] { return !file(rows[1].serial, "btname").empty(); }, 15000));
    EXPECT_EQ(file(rows[1].serial, "btname"), "HMT-N500 0456");
    EXPECT_FALSE(d.exists(FMDelegate::devKey(rows[0].serial, "btname")));

    // A second round asks adb for the list and nothing else.
    {
        std::lock_guard g(d.lock);
        d.calls.clear();
    }
    round();
    std::lock_guard g(d.lock);
    EXPECT_EQ(d.calls, QList<QStringList>{{"devices"}});
}

TEST_F(PollDevsim, ABootingHeadsetIsAskedAgainAfter2_4And8Seconds) {
    const QString serial = plug("realwear-booting");
    ASSERT_FALSE(HasFailure());
    std::vector<int> probedAt;
    for (int t = 0; t <= 14; ++t) {
        const int before = d.probesOf(serial);
        round();
        if (d.probesOf(serial) > before)
            probedAt.push_back(t);
        clock.advance(1s);
    }
    EXPECT_EQ(probedAt, (std::vector<int>{0, 2, 6, 14}));
    EXPECT_FALSE(d._isFM.contains(serial));
    EXPECT_EQ(d._adbModel.value(serial), "T21G");

    FMLogFlush();
    std::istringstream log(FMReadFile(FMPaths::logFile()));
    std::vector<std::string> lines;
    for (std::string l; std::getline(log, l);)
        if (l.find("not answering yet") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "[" + serial.toStdString() +
                             "] not answering yet (booting, adbd restarting or busy) \u2013 asked "
                             "again in ";
    EXPECT_NE(lines[0].find(head + "2 s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(head + "4 s"), std::string::npos) << lines[1];
}

TEST_F(PollDevsim, QuittingDuringTheBackgroundHalfChangesNothing) {
    const QString serial = plug("realwear-navigator-520");
    ASSERT_FALSE(HasFailure());
    d.quitAfterDevices = true;
    round();
    EXPECT_TRUE(d._isFM.isEmpty());
    EXPECT_TRUE(d._probeRetry.isEmpty());
    EXPECT_FALSE(d.exists(FMDelegate::devKey(serial)));
    EXPECT_EQ(d.probesOf(serial), 1) << "the probe ran; only its merge was dropped";
}
