#include "FMEntry.h"

#include "FMDelegate.h"
#include "FMLocalize.h"
#include "FMLog.h"
#include "FMSession.h"
#include "platform/FMDispatch.h"
#include "platform/FMActivation.h"
#include "platform/FMBundle.h"
#include "platform/FMElevation.h"
#include "platform/FMNotifier.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "viewer/FMIPadViewer.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

std::atomic<int> FMAdbPort{FMAdbDefaultPort};

FMProcessMode FMProcessModeFor(const std::vector<std::string> &args) {
    if (args.size() >= 2 && args[0] == "--bm-authorize")
        return FMProcessMode::Authorize;
    if (args.size() >= 2 && args[0] == "--ipad-viewer")
        return FMProcessMode::Viewer;
    return FMProcessMode::Normal;
}

// ---- The adb port -------------------------------------------------------------------------------

namespace {

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

int FMAdbPortAnswer(int port) {
    if (port <= 0 || port > 65535)
        return FMPortFree;
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0)
        return FMPortFree;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return FMPortFree;
        pollfd p{s.fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, 500);
        } while (n < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        if (n <= 0 || ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return FMPortFree;
    }

    // Connected: blocking from here on, each direction bounded by 1 s.
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    static const char request[] = "000chost:version";
    constexpr std::size_t requestLen = sizeof request - 1;
    std::size_t sent = 0;
    while (sent < requestLen) {
        ssize_t n = ::send(s.fd, request + sent, requestLen - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent < requestLen)
        return FMPortOther;

    char reply[4];
    std::size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = ::recv(s.fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof reply &&
        (std::memcmp(reply, "OKAY", 4) == 0 || std::memcmp(reply, "FAIL", 4) == 0))
        return FMPortAdb;
    return FMPortOther;
}

pid_t FMPortOwner(int port) {
    if (port <= 0 || port > 65535)
        return 0;
    return FMProcTCPListener(port);
}

bool FMPortOwnerIsAdb(int port) {
    const pid_t pid = FMPortOwner(port);
    if (pid <= 0)
        return false;
    const std::string exe = FMProcExe(pid);
    return !exe.empty() && std::filesystem::path(exe).filename() == "adb";
}

QString FMPortOwnerName(int port) {
    const pid_t pid = FMPortOwner(port);
    if (pid <= 0)
        return {};
    const std::string exe = FMProcExe(pid);
    if (exe.empty())
        return {};
    if (auto cut = exe.find(".app/"); cut != std::string::npos) {
        const QString plist = QString::fromStdString(exe.substr(0, cut + 4)) +
                              QStringLiteral("/Contents/Info.plist");
        const auto info = FMReadInfoPlist(plist);
        for (const char *key : {"CFBundleDisplayName", "CFBundleName"}) {
            const QString name = info.value(QString::fromLatin1(key));
            if (!name.isEmpty())
                return name;
        }
    }
    // Linux keeps no list of running applications with their names: the program's file name
    // stands in for it.
    return QString::fromStdString(std::filesystem::path(exe).filename().string());
}

int FMPreferredAdbPort() {
    // A private server port for runs beside other adb servers (tests, a second user's copy).
    if (const char *v = std::getenv("BM_ADB_PORT")) {
        char *end = nullptr;
        const long port = std::strtol(v, &end, 10);
        if (end && *end == 0 && port > 0 && port <= 65535)
            return static_cast<int>(port);
    }
    return FMAdbDefaultPort;
}

int FMChooseAdbPort(int preferred, const std::vector<int> &alternatives,
                    const std::function<int(int)> &answer,
                    const std::function<bool(int)> &ownerIsAdb) {
    const int a = answer(preferred);
    if (a == FMPortFree || a == FMPortAdb)
        return preferred;
    // An adb server that holds the port but does not answer yet (still starting) is shared too.
    if (ownerIsAdb(preferred))
        return preferred;
    for (int port : alternatives)
        if (answer(port) != FMPortOther)
            return port;
    return preferred;
}

// ---- The normal mode's environment ------------------------------------------------------------

void FMExportChildEnvironment(int adbPort) {
    ::setenv("ADB_MDNS", "0", 1);
    ::setenv("ADB_EMU", "0", 1);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(adbPort).c_str(), 1);
    ::setenv("BM_APP_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("BM_SUPPORT_DIR", FMPaths::supportDir().c_str(), 1);
    ::setenv("BM_LOG", FMPaths::logFile().c_str(), 1);
}

// ---- The administrator step ---------------------------------------------------------------------

std::string FMBundleSwapScript() { return FMPaths::resource("bm-update-swap.sh"); }

namespace {

// The whole file, when it is a readable regular file of sensible size.
std::optional<QByteArray> scriptBytes(const std::string &path) {
    constexpr qint64 cap = 4 << 20;
    if (path.empty())
        return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > cap ||
        ec)
        return std::nullopt;
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray data = f.read(cap + 1);
    if (data.size() > cap)
        return std::nullopt;
    return data;
}

}  // namespace

int FMAuthorizeMain(const std::vector<std::string> &args, FMElevator &elevator) {
    if (args.empty())
        return 1;
    // Only the swap script that this bundle carries gets administrator rights: a copy of it (the
    // updater runs it from the temporary folder) is recognised by its content, and the bundle's
    // own file is the one that runs.
    const std::string ours = FMBundleSwapScript();
    const auto expected = scriptBytes(ours);
    const auto given = scriptBytes(args[0]);
    if (!expected || expected->isEmpty() || !given || *given != *expected) {
        FMSystemLog(QStringLiteral("update: admin step refused (not the bundle's swap script)"));
        return 1;
    }
    std::vector<std::string> argv{"/bin/bash", ours};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    const int error = elevator.run(argv, L("update.adminPrompt"));
    if (error != 0) {
        FMSystemLog(FMFormat(QStringLiteral("update: admin step not done (%@)"), {error}));
        return 1;
    }
    return 0;
}

// ---- The viewer mode ----------------------------------------------------------------------------

bool FMConfigureViewer(FMIPadViewer &viewer, const std::vector<std::string> &args) {
    if (args.empty())
        return false;
    const QString uid = QString::fromStdString(args[0]);
    if (!FMIsValidSerial(uid))
        return false;
    viewer.uid = uid;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "front")
            viewer.front = true;
        else if (args[i] == "quiet")
            viewer.quiet = true;
    }
    viewer.sup = QString::fromStdString(FMPaths::supportDir());
    viewer.dir = viewer.sup + QStringLiteral("/ipad/") + uid;
    return true;
}

// ---- main ---------------------------------------------------------------------------------------

namespace {

int viewerMain(int argc, char **argv, const std::vector<std::string> &args) {
    QApplication app(argc, argv);
    FMIPadViewer viewer;
    if (!FMConfigureViewer(viewer, args))
        return 3;  // no device this viewer could stand for
    FMSetActivationPolicy(viewer.quiet ? FMActivationPolicy::Accessory
                                       : FMActivationPolicy::Regular);
    QTimer::singleShot(0, &viewer, [&viewer] { viewer.start(); });
    return app.exec();
}

int normalMain(int argc, char **argv) {
    // The probes start no process, so the whole environment can be set once the port is known.
    FMAdbPort = FMChooseAdbPort(FMPreferredAdbPort(), FMAdbAlternativePorts);
    FMExportChildEnvironment(FMAdbPort);

    QApplication app(argc, argv);
    FMSetActivationPolicy(FMActivationPolicy::Accessory);
    FMDelegate delegate;
    delegate.setUpSupportFolder();
    FMRotateLog(QString::fromStdString(FMPaths::logFile()));
    delegate._adb = QString::fromStdString(FMPaths::resource("adb"));
    delegate._script = QString::fromStdString(FMPaths::resource(FMScriptName));
    delegate.exportScriptStrings();
    delegate.endOrphanSessions();
    // The notification centre: its clicks come to the delegate; the status is read once.
    delegate.setNotifier(std::make_unique<FMDBusNotifier>());
    delegate.refreshNotifStatus();
    // Sessions start from the poll round: a first round now, then every 2 s.
    delegate.startPollTimer(FMTimers::shared());
    // Ports that an unclean end left open, once the first rounds have seen what is on USB.
    FMAfter(std::chrono::seconds(15), FMMainQueue(), [&delegate] { delegate.closeLeftoverPorts(); });
    app.exec();
    return 0;
}

}  // namespace

int FMMain(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!args.empty() && args[0] == "--version") {
        // Harmless: reads the bundle's Info.plist and tables, starts nothing.
        const QString line =
            L("app.versionLine", {FMBundleValue(QStringLiteral("CFBundleName")),
                                  FMBundleValue(QStringLiteral("CFBundleShortVersionString"))});
        std::printf("%s\n", line.toUtf8().constData());
        return FMPaths::bundleDir().empty() ? 1 : 0;
    }
    switch (FMProcessModeFor(args)) {
    case FMProcessMode::Authorize: {
        // No window, menu or event loop in this mode.
        FMPkexecElevator pkexec;
        return FMAuthorizeMain({args.begin() + 1, args.end()}, pkexec);
    }
    case FMProcessMode::Viewer:
        return viewerMain(argc, argv, {args.begin() + 1, args.end()});
    case FMProcessMode::Normal:
        break;
    }
    return normalMain(argc, argv);
}
