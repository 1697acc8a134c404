// Other adb servers, Vysor and the adb diagnosis. Only one adb server can own a USB device, so
// every round looks for adb programs that are not the application's own and for Vysor, tells the
// user once, and offers to end them; three rounds in a row without an answer from adb name the
// program that holds the adb port.
#include "FMDelegate.h"

#include "FMEntry.h"
#include "FMLocalize.h"
#include "platform/FMPaths.h"
#include "platform/FMProcFS.h"
#include "platform/FMProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Resolves symbolic links so that two spellings of one program compare equal. When the path cannot
// be resolved it is returned unchanged.
std::string canonicalPath(const std::string &path) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    return ec ? path : p.string();
}

// The TCP ports a process listens on, from /proc/net/tcp{,6} and its descriptors.
std::vector<int> listenPorts(pid_t pid) {
    // The two sources meet at the socket inode: the tables map inode to port, and the descriptors
    // tell which inodes belong to the process.
    std::map<unsigned long, int> portOfInode;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            // State 0A is LISTEN in the kernel's table. Connections in other states and rows
            // without an inode are skipped.
            if (state != "0A" || colon == std::string::npos || inode == 0)
                continue;
            // The port follows the last colon in hexadecimal: "0100007F:13AD" gives 0x13AD, which
            // is 5037.
            portOfInode[inode] = static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    std::vector<int> ports;
    std::error_code ec;
    // With the error code, a process that has ended or whose descriptors may not be read gives an
    // empty list instead of an exception.
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string target = fs::read_symlink(fd.path(), lec).string();
        unsigned long inode = 0;
        // A socket descriptor links to text such as "socket:[12345]"; files and pipes do not match
        // and are passed over.
        if (lec || std::sscanf(target.c_str(), "socket:[%lu]", &inode) != 1)
            continue;
        if (const auto it = portOfInode.find(inode); it != portOfInode.end())
            ports.push_back(it->second);
    }
    return ports;
}

// The adb port a foreign adb process serves or talks to: the one it listens on, else the one
// its environment names, else adb's default.
int adbPortOf(pid_t pid) {
    const std::vector<int> ports = listenPorts(pid);
    if (!ports.empty())
        return ports.front();
    const auto env = FMProcEnviron(pid);
    if (const auto it = env.find("ANDROID_ADB_SERVER_PORT"); it != env.end()) {
        // atoi gives 0 for text that is not a number, so such a value fails the range check and
        // the default port is used.
        const int port = std::atoi(it->second.c_str());
        if (port > 0 && port <= 65535)
            return port;
    }
    return FMAdbDefaultPort;
}

}  // namespace

// Asks the server on the loopback address for its version and returns -1 when there is no
// connection, no complete answer or no valid number.
int FMAdbServerProtocol(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // One second per blocking socket call, so a program that accepts the connection but stays
    // silent cannot hold up the scan for long.
    const timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // The request starts with its length as four hex digits: "host:version" has 12 characters,
    // hence 000c. The terminating zero byte is not sent.
    static const char request[] = "000chost:version";
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1) {
        char buf[64];
        // The reply may arrive in pieces, so reading goes on until the 12 needed bytes are there,
        // the peer closes, or the timeout strikes.
        for (ssize_t n; reply.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // "OKAY", four hex digits of length, then the protocol version as four hex digits.
    if (reply.size() < 12 || reply.compare(0, 4, "OKAY") != 0)
        return -1;
    // "OKAY00040029" gives "0029", which is 0x29 or protocol 41. The digits are checked first
    // because stoul would throw on text without any.
    const std::string version = reply.substr(8, 4);
    if (version.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return -1;
    return static_cast<int>(std::stoul(version, nullptr, 16));
}

// Runs the program once per path and remembers the result, including the -1 of a failure. The lock
// is not held during the run, so two early callers may both start it, and the later result is
// kept.
int FMAdbClientProtocol(const QString &adbPath) {
    static std::mutex lock;
    static std::map<QString, int> cache;
    {
        std::lock_guard g(lock);
        if (const auto it = cache.find(adbPath); it != cache.end())
            return it->second;
    }
    FMSpawnSpec spec;
    spec.argv = {adbPath.toStdString(), "version"};
    spec.out = FMStdio::Pipe;
    FMRunOptions options;
    options.timeout = 3s;
    options.killAfter = 2s;
    const FMRunResult r = FMRun(spec, options);
    int protocol = -1;
    // The third number of the version is the protocol: "version 1.0.41" gives 41, the decimal form
    // of the 0029 a matching server reports.
    static const QRegularExpression line(QStringLiteral("version \\d+\\.\\d+\\.(\\d+)"));
    if (r.started && !r.timedOut)
        if (const auto m = line.match(QString::fromStdString(r.out)); m.hasMatch())
            protocol = m.captured(1).toInt();
    std::lock_guard g(lock);
    cache[adbPath] = protocol;
    return protocol;
}

FMDelegate::ProcessScan FMDelegate::scanProcesses() {
    ProcessScan scan;
    const pid_t me = ::getpid();
    const std::string myPid = std::to_string(me);
    const std::string ourAdb = _adb.isEmpty() ? std::string() : canonicalPath(_adb.toStdString());
    // The bundle that holds our adb (X.app/Contents/Resources/adb), and the running one.
    std::vector<std::string> bundles;
    // Three steps up from Contents/Resources/adb lead to the bundle. The closing slash keeps the
    // prefix test below from matching a neighbour whose name merely starts the same way.
    if (!ourAdb.empty())
        bundles.push_back(fs::path(ourAdb).parent_path().parent_path().parent_path().string() + "/");
    if (const std::string running = FMPaths::bundleDir(); !running.empty())
        bundles.push_back(canonicalPath(running) + "/");

    for (const pid_t pid : FMProcPids()) {
        if (pid <= 0 || pid == me)
            continue;
        std::string exe = FMProcExe(pid);
        // Without a readable program path the process can be neither classified nor checked before
        // a signal, so it is left out.
        if (exe.empty())
            continue;
        exe = canonicalPath(exe);
        std::string lower = exe;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // Tested before the adb name, so an adb program inside a Vysor directory is listed under
        // Vysor. The lower-case copy serves only this search; the scan stores the path as it was.
        if (lower.find("/vysor") != std::string::npos && lower.find("brisko") == std::string::npos) {
            scan.vysor << pid;
            scan.exe.insert(pid, QString::fromStdString(exe));
            continue;
        }
        if (fs::path(exe).filename() != "adb")
            continue;
        // Ours: the bundle's adb (server and clients), and adb run by our own children.
        if (std::any_of(bundles.begin(), bundles.end(),
                        [&](const std::string &b) { return exe.rfind(b, 0) == 0; }) ||
            exe == ourAdb)
            continue;
        const auto env = FMProcEnviron(pid);
        // A matching BM_APP_PID marks an adb started on behalf of this very process; a different
        // pid there does not exempt it.
        if (const auto it = env.find("BM_APP_PID"); it != env.end() && it->second == myPid)
            continue;
        // A server of our version on the default port is the one we share it with.
        if (FMAdbPort.load() == FMAdbDefaultPort && adbPortOf(pid) == FMAdbDefaultPort) {
            const int theirs = FMAdbServerProtocol(FMAdbDefaultPort);
            // Both functions return -1 on failure, so theirs must be valid first; otherwise two
            // failures would pass for equal versions.
            if (theirs >= 0 && theirs == FMAdbClientProtocol(_adb))
                continue;
        }
        scan.adb << pid;
        scan.exe.insert(pid, QString::fromStdString(exe));
    }
    return scan;
}

void FMDelegate::updateOtherAdb(const QList<pid_t> &ids) {
    const bool wasEmpty = _otherAdb.isEmpty();
    // An adb must be seen in two rounds in a row before it is listed, so one that runs briefly
    // raises no notice. One empty round sets the count back to 0.
    _otherAdbSeen = ids.isEmpty() ? 0 : _otherAdbSeen + 1;
    _otherAdb = _otherAdbSeen >= 2 ? ids : QList<pid_t>();
    if (wasEmpty && !_otherAdb.isEmpty())
        note(L("note.otherAdbRunning"));
}

void FMDelegate::updateVysor(const QList<pid_t> &ids) {
    // The note appears only when the list goes from empty to filled, not again while Vysor keeps
    // running.
    const bool wasEmpty = _vysor.isEmpty();
    _vysor = ids;
    if (wasEmpty && !_vysor.isEmpty())
        note(L("note.vysorRunning"));
}

bool FMDelegate::adbDown() const { return _adbFails > 2; }

void FMDelegate::adbAnswered(bool answered) {
    if (answered) {
        if (_adbFails >= 3) {
            appLog(QStringLiteral("adb answers again"));
            updateStatusIcon();
        }
        // Ends the series: the next failure counts as the first again, and the waiting time and
        // the blocker's name are cleared.
        _adbFails = 0;
        _adbRetryAt.reset();
        _adbBlocker.reset();
        return;
    }
    const int old = _adbFails;
    _adbFails = old + 1;
    // The first two failures are only counted; no retry time is set for them.
    if (old < 2)
        return;
    // True once per series, so the log line and the notice are not repeated at the fourth failure
    // and later ones.
    if (_adbFails == 3) {
        const int port = FMAdbPort.load();
        QString reason;
        if (FMAdbPortAnswer(port) != FMPortOther || FMPortOwnerIsAdb(port)) {
            _adbBlocker.reset();
            reason = QStringLiteral("adb can't run (blocked?)");
        } else {
            // The name may be empty. The value is still set then, which marks the port as taken by
            // an unknown program and picks the notice without a name.
            _adbBlocker = FMPortOwnerName(port);
            reason = FMFormat(QStringLiteral("port %d used by another program (%@)"),
                              {port, _adbBlocker->isEmpty() ? QStringLiteral("unknown") : *_adbBlocker});
        }
        appLog(FMFormat(QStringLiteral("adb does not answer (3 times in a row) \u2013 %@"), {reason}));
        // When another adb is already listed, its own notice has been shown, so only the log gets
        // the reason.
        if (_otherAdb.isEmpty()) {
            if (!_adbBlocker)
                note(L("note.adbDown"));
            else if (!_adbBlocker->isEmpty())
                noteAction(L("note.adbBlockedBy", {*_adbBlocker}), QStringLiteral("restart-app"));
            else
                noteAction(L("note.adbBlocked"), QStringLiteral("restart-app"));
        }
        refreshHeadsetsWindow();
    }
    // The wait doubles up to a limit: 4 seconds after the third failure, then 8, 16 and 30, since
    // 32 is capped. The inner min also keeps the shift small in a long series.
    const int seconds = std::min(1 << (std::min(_adbFails, 6) - 1), 30);
    _adbRetryAt = _clock->now() + std::chrono::seconds(seconds);
}

void FMDelegate::signalChecked(pid_t pid, int signal) {
    // Pids are reused: only the program seen by the scan gets the signal.
    const QString exe = _procExe.value(pid);
    // A pid without a recorded path gets no signal.
    if (!exe.isEmpty())
        FMSignal(pid, signal, FMProcExpect{exe.toStdString(), std::string()});
}

void FMDelegate::quitOtherAdb(QObject *) {
    for (const pid_t pid : std::as_const(_otherAdb))
        signalChecked(pid, SIGTERM);
    _otherAdb.clear();
    // With the count at 0, a program that survives must again be seen in two rounds before it is
    // listed.
    _otherAdbSeen = 0;
}

void FMDelegate::closeVysor(QObject *) {
    const QList<pid_t> ids = _vysor;
    for (const pid_t pid : ids)
        signalChecked(pid, SIGTERM);
    // The paths are copied now because a later scan may change _procExe before the three seconds
    // are over.
    QHash<pid_t, QString> exes;
    for (const pid_t pid : ids)
        exes.insert(pid, _procExe.value(pid));
    FMAfter(3s, FMMainQueue(), [exes] {
        // SIGKILL goes out with the same program path as a condition, so a pid that another
        // program has taken over meanwhile is not hit.
        for (auto it = exes.cbegin(); it != exes.cend(); ++it)
            if (!it.value().isEmpty())
                FMSignal(it.key(), SIGKILL, FMProcExpect{it.value().toStdString(), std::string()});
    });
}
