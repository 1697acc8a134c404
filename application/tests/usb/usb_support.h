// A delegate on a manual clock whose session starts are recorded, and a USB tree laid out like
// sysfs under the test's own folder.
#pragma once

#include "FMLog.h"
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "platform/FMNotifier.h"
#include "platform/FMPaths.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

// An adb port on which nothing answers and which nobody else takes while it lives: bound, not
// listening.
struct FMDeadAdbPort {
    FMDeadAdbPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~FMDeadAdbPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

class FMUSBTestDelegate : public FMRecordingDelegate {
public:
    using FMRecordingDelegate::FMRecordingDelegate;
    QStringList started;
    int refreshes = 0;
    int adbStops = 0;
    bool setupShown = false;
    pid_t nextPid = 100000;
    // Run the session script for real instead of only recording the start.
    bool spawn = false;

    // Records the start and gives the serial a session in the lowest free slot.
    void startSession(const QString &serial, const QString &wifi) override {
        started << (wifi.isEmpty() ? serial : serial + " wifi " + wifi);
        if (spawn)
            return FMDelegate::startSession(serial, wifi);
        int slot = 0;
        while (_slots.values().contains(slot))
            ++slot;
        _sessions.insert(serial, nextPid++);
        _slots.insert(serial, slot);
    }
    void refreshHeadsetsWindow() override { ++refreshes; }
    int finderSoonCalls = 0;
    void finderSoon() override {
        ++finderSoonCalls;
        FMRecordingDelegate::finderSoon();
    }
    // Records the stop; with `realStop` it stops the server for real.
    bool realStop = false;
    void stopOurAdbServer() override {
        if (realStop)
            return FMDelegate::stopOurAdbServer();
        ++adbStops;
    }
    bool setupVisible() const override { return setupShown; }
    // The adb servers of tests running beside this one are not this application's concern.
    bool seeOtherAdb = true;
    ProcessScan scanProcesses() override { return seeOtherAdb ? FMDelegate::scanProcesses() : ProcessScan{}; }
    // Devices that answer at a Wi-Fi address (address -> serial), for the identity check of a
    // Wi-Fi start.
    QHash<QString, QString> answersAt;
    QString runADB(const QStringList &args) override {
        if (args.size() == 2 && args[0] == "connect" && answersAt.contains(args[1]))
            return "connected to " + args[1];
        if (args.size() == 4 && args[0] == "-s" && args[2] == "shell" && args[3] == "getprop ro.serialno" &&
            answersAt.contains(args[1]))
            return answersAt.value(args[1]) + "\n";
        return FMRecordingDelegate::runADB(args);
    }
};

struct FMFakeInterface {
    int cls, subclass, protocol;
};
inline constexpr FMFakeInterface kAdbIf{0xff, 0x42, 0x01};
inline constexpr FMFakeInterface kMtpIf{0x06, 0x01, 0x01};
inline constexpr FMFakeInterface kStorageIf{0x08, 0x06, 0x50};

class FMUSBTest : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        usbRoot = root + "/usb";
        std::filesystem::create_directories(usbRoot);
        setenv("BM_USB_ROOT", usbRoot.c_str(), 1);
        clock.setWall(FMWall::now());
        // The bundle's texts, and notifications allowed (a result is then a note, not an alert).
        FMPaths::setBundleDir(BM_BUNDLE_DIR);
        d.setUpSupportFolder();
        auto n = std::make_unique<FMFakeNotifier>();
        notifier = n.get();
        notifier->status = FMNotifAuthorized;
        d.setNotifier(std::move(n));
        d.refreshNotifStatus();
        FMPumpUntil([&] { return d._notifStatus == FMNotifAuthorized; });
        d.refreshes = 0;  // the status change refreshed the headsets window
    }
    void TearDown() override {
        unsetenv("BM_USB_ROOT");
        FMTestEnv::TearDown();
    }

    // A device "1-<port>" with its interfaces "1-<port>:1.<n>" and its hub port, as sysfs has
    // them; `powered` is the port's power.
    void plug(int port, const std::string &vendor, const std::string &product, const std::string &serial,
              std::vector<FMFakeInterface> ifs, bool powered = true) {
        namespace fs = std::filesystem;
        const std::string name = "1-" + std::to_string(port);
        const std::string dev = usbRoot + "/" + name;
        fs::create_directories(dev);
        FMWriteFile(dev + "/manufacturer", vendor + "\n");
        if (!product.empty())
            FMWriteFile(dev + "/product", product + "\n");
        if (!serial.empty())
            FMWriteFile(dev + "/serial", serial + "\n");
        for (size_t i = 0; i < ifs.size(); ++i) {
            const std::string p = dev + "/" + name + ":1." + std::to_string(i);
            fs::create_directories(p);
            char hex[8];
            snprintf(hex, sizeof hex, "%02x\n", ifs[i].cls);
            FMWriteFile(p + "/bInterfaceClass", hex);
            snprintf(hex, sizeof hex, "%02x\n", ifs[i].subclass);
            FMWriteFile(p + "/bInterfaceSubClass", hex);
            snprintf(hex, sizeof hex, "%02x\n", ifs[i].protocol);
            FMWriteFile(p + "/bInterfaceProtocol", hex);
        }
        const std::string portDir = usbRoot + "/1-0:1.0/usb1-port" + std::to_string(port);
        fs::create_directories(portDir);
        FMWriteFile(portDir + "/disable", powered ? "0\n" : "1\n");
        fs::create_symlink(portDir, dev + "/port");
    }
    void unplug(int port) { std::filesystem::remove_all(usbRoot + "/1-" + std::to_string(port)); }

    // One poll round's front half `seconds` after the last one.
    void roundAfter(double seconds) {
        clock.advance(std::chrono::duration_cast<FMDuration>(std::chrono::duration<double>(seconds)));
        d.checkUSBWithoutADB();
        QCoreApplication::processEvents();
    }
    QStringList notes() const {
        QStringList out;
        for (const auto &m : d._messages)
            out << m.text + " -> " + m.action;
        return out;
    }
    QStringList logLines(const QString &part) const {
        FMLogFlush();
        QStringList out;
        for (const QString &l : QString::fromStdString(FMReadFile(FMPaths::logFile())).split('\n'))
            if (l.contains(part))
                out << l.mid(l.indexOf("] ") + 2);
        return out;
    }

    std::string usbRoot;
    FMFakeNotifier *notifier = nullptr;
    FMManualClock clock;
    FMUSBTestDelegate d{nullptr, clock};
};
