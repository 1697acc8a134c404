/*
 * Keeps a table of the adb services announced on the local network and finds out which address of
 * each wanted headset accepts a TCP connection. Browser callbacks feed the table: found starts a
 * resolve, resolved stores the addresses, removed drops them. refresh copies the table, scans and
 * probes on a background queue, and delivers on the main queue. The order in which it gathers
 * candidates is their order of preference. The table and its helper sets have no lock, so the
 * callbacks and the public methods must run on one thread.
 */
#include "FMWifiFinder.h"

#include "platform/FMDispatch.h"
#include "platform/FMServiceBrowser.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

namespace {
const QString kType = "_adb-tls-connect._tcp.";
const QString kDomain = "local.";
constexpr int kResolveMs = 5000;

// " (N)" added by the announcing side on name conflicts; 1 without one or below 2.
int conflictNumber(const QString &name) {
    const int at = name.indexOf(" (");
    if (at < 0 || !name.endsWith(')'))
        return 1;
    bool ok = false;
    // The 3 leaves out the " (" and the ")": for "adb-A1-xy (3)" the text "3" is read.
    const int n = name.mid(at + 2, name.size() - at - 3).toInt(&ok);
    return ok && n >= 2 ? n : 1;
}
}  // namespace

// "adb-A1-B2-xyz (2)" gives "A1-B2": the suffix goes first, then the part after the last dash,
// since a serial may itself hold dashes. Without a serial the result is a null string, which
// callers test with isNull.
QString FMSerialFromInstance(const QString &name) {
    QString rest = name;
    if (const int at = rest.indexOf(" ("); at >= 0)
        rest = rest.left(at);
    if (!rest.startsWith("adb-"))
        return QString();
    rest = rest.mid(4);
    const int dash = rest.lastIndexOf('-');
    if (dash <= 0)
        return QString();
    return rest.left(dash);
}

QString FMAddressText(const QString &host, int port) {
    // An IPv6 host needs brackets to keep its colons apart from the port's. The text also serves
    // as the key of the answered set, so probing and lookup must both build it here.
    return host.contains(':') ? QStringLiteral("[%1]:%2").arg(host).arg(port) : QStringLiteral("%1:%2").arg(host).arg(port);
}

// Starts all connections without blocking, then waits for them together, so many silent hosts cost
// no more waiting than one.
QSet<QString> FMTCPReachableAll(const QList<QPair<QString, int>> &pairs, int eachMs, int totalMs) {
    struct Attempt {
        QString text;
        int fd = -1;
    };
    QSet<QString> answered;
    std::vector<Attempt> pending;
    for (const auto &[host, port] : pairs) {
        if (port <= 0 || port > 65535)
            continue;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // Numeric hosts only: a name is skipped rather than looked up, which could block.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *res = nullptr;
        const QByteArray h = host.toUtf8();
        if (h.isEmpty() || ::getaddrinfo(h.constData(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
            continue;
        const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) {
            const QString text = FMAddressText(host, port);
            if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
                answered.insert(text);
                ::close(fd);
            } else if (errno == EINPROGRESS) {
                // The connection is under way; poll reports its outcome. Any other error is final.
                pending.push_back({text, fd});
            } else {
                ::close(fd);
            }
        }
        ::freeaddrinfo(res);
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // The attempts run side by side, so one deadline serves them all and the smaller limit
    // decides.
    const auto deadline = start + std::chrono::milliseconds(std::min(eachMs, totalMs));
    while (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            break;
        // Rebuilt on each round from pending, so that index i means the same attempt in both
        // lists.
        std::vector<pollfd> fds;
        for (const Attempt &a : pending)
            fds.push_back({a.fd, POLLOUT, 0});
        const int n = ::poll(fds.data(), fds.size(), int(left));
        // After an interrupting signal revents are all still 0, so every attempt is kept and the
        // loop waits for the time left.
        if (n < 0 && errno != EINTR)
            break;
        std::vector<Attempt> still;
        for (size_t i = 0; i < pending.size(); ++i) {
            if (fds[i].revents == 0) {
                still.push_back(pending[i]);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connection wakes poll too; only SO_ERROR of 0 means that the host
            // accepted.
            if (::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                answered.insert(pending[i].text);
            ::close(pending[i].fd);
        }
        pending = std::move(still);
    }
    // Whatever is left ran out of time; its sockets still have to be closed.
    for (const Attempt &a : pending)
        ::close(a.fd);
    return answered;
}

FMWifiFinder::FMWifiFinder(std::unique_ptr<FMServiceBrowser> browser) : _browser(std::move(browser)) {
    if (!_browser)
        _browser = std::make_unique<FMAvahiBrowser>();
    // The callbacks hold a bare `this`, which works because the finder owns the browser.
    _browser->onFound = [this](const QString &name) { found(name); };
    _browser->onRemoved = [this](const QString &name) { removed(name); };
    scan = [] { return FMUnicastScanHosts(std::nullopt, 2.5); };
}

FMWifiFinder::~FMWifiFinder() { stop(); }

void FMWifiFinder::start() {
    if (_browsing)
        return;
    _resolving.clear();
    _fresh.clear();
    _bonjour.clear();
    _browsing = true;
    _browser->start(kType, kDomain);
}

void FMWifiFinder::stop() {
    if (_browsing)
        _browser->stop();
    _browsing = false;
    // The set is emptied before the loop, so a failure callback that removes a name cannot change
    // what is being iterated.
    for (const QString &name : std::exchange(_resolving, {}))
        _browser->cancelResolve(name);
    _fresh.clear();
    _bonjour.clear();
}

void FMWifiFinder::found(const QString &name) {
    if (FMSerialFromInstance(name).isNull())
        return;
    _resolving.insert(name);
    // Marks that the next non-empty answer replaces the stored addresses instead of adding to
    // them. Until then the old ones stay usable.
    _fresh.insert(name);
    _browser->resolve(
        name, kResolveMs,
        [this, name](const QList<FMResolvedAddress> &addresses) {
            QList<Record> records;
            for (const FMResolvedAddress &a : addresses)
                if (!a.host.isEmpty())
                    records << Record{a.host, a.port};
            resolved(name, records);
        },
        [this, name] {
            // A failed resolve clears the marks but leaves earlier addresses in the table.
            _resolving.remove(name);
            _fresh.remove(name);
        });
}

void FMWifiFinder::resolved(const QString &name, const QList<Record> &records) {
    if (records.isEmpty())
        return;  // an empty answer leaves an earlier entry in place
    // A resolve may answer several times: the first answer starts a new list, later ones extend
    // it. IPv4 A, IPv6 B and IPv4 C, arriving in that order, end as C, A, B.
    QList<Record> list = _fresh.contains(name) ? QList<Record>() : _bonjour.value(name);
    _fresh.remove(name);
    for (const Record &r : records) {
        if (list.contains(r))
            continue;
        // IPv4 before IPv6: a later IPv4 address stands first.
        if (r.host.contains(':'))
            list.append(r);
        else
            list.prepend(r);
    }
    _bonjour.insert(name, list);
}

void FMWifiFinder::removed(const QString &name) {
    // A late resolution would put a stale entry back, so the running one ends here too.
    if (_resolving.remove(name))
        _browser->cancelResolve(name);
    _fresh.remove(name);
    _bonjour.remove(name);
}

bool FMWifiFinder::announces(const QString &serial, const QHash<QString, QString> &aliases) const {
    for (auto it = _bonjour.cbegin(); it != _bonjour.cend(); ++it) {
        const QString s = FMSerialFromInstance(it.key());
        if (s.isNull())
            continue;
        // aliases leads from an announced serial to the one the caller knows.
        if (s == serial || aliases.value(s) == serial)
            return true;
    }
    return false;
}

void FMWifiFinder::refresh(const QStringList &serials, const QHash<QString, QString> &lastKnown,
                           const QHash<QString, QString> &aliases, std::function<void(const Result &)> done) {
    // A call made during a running refresh is dropped and its `done` is not called. With no
    // serials `done` runs at once, before this method returns.
    if (_busy)
        return;
    if (serials.isEmpty()) {
        if (done)
            done({});
        return;
    }
    _busy = true;
    // Copied here because the background work must not read members that the callbacks may be
    // changing.
    const auto bonjour = _bonjour;
    const auto scanner = scan;
    const int each = probeMs, bound = boundMs;
    // The finder must be held by a shared_ptr, or this pointer is expired from the start and no
    // result is delivered. The raw pointer is used only after that test on the main queue.
    std::weak_ptr<FMWifiFinder> weak = weak_from_this();
    FMWifiFinder *self = this;
    FMGlobalQueue(FMQoS::Utility)->async([=] {
        const QList<FMUnicastScanHit> hits = scanner ? scanner() : QList<FMUnicastScanHit>();

        QHash<QString, QList<QPair<QString, int>>> candidates;
        auto add = [&](QString name, const QString &host, int port) {
            // An announced name that is itself wanted keeps its own entry; the alias applies only
            // to others.
            if (aliases.contains(name) && !serials.contains(name))
                name = aliases.value(name);
            if (!serials.contains(name) || port <= 0 || host.isEmpty())
                return;
            auto &list = candidates[name];
            // A repeated address keeps its first, preferred place.
            if (!list.contains({host, port}))
                list.append({host, port});
        };
        for (const QString &serial : serials) {
            const QString text = lastKnown.value(serial);
            // The last colon, since IPv6 hosts contain colons too: "[fe80::1]:5555" gives host
            // "fe80::1" and port 5555. A port that is no number reads as 0 and is refused by add.
            const int colon = text.lastIndexOf(':');
            if (colon < 0)
                continue;
            QString host = text.left(colon);
            while (host.startsWith('['))
                host.remove(0, 1);
            while (host.endsWith(']'))
                host.chop(1);
            add(serial, host, text.mid(colon + 1).toInt());
        }
        QStringList names = bonjour.keys();
        // Higher conflict numbers are tried first: "(3)" before "(2)" before a name without one.
        std::stable_sort(names.begin(), names.end(),
                         [](const QString &a, const QString &b) { return conflictNumber(a) > conflictNumber(b); });
        for (const QString &name : names)
            for (const Record &r : bonjour.value(name))
                add(FMSerialFromInstance(name), r.host, r.port);
        for (const FMUnicastScanHit &h : hits)
            add(FMSerialFromInstance(h.instance), h.host, h.port);

        // An address listed for two serials is probed once.
        QList<QPair<QString, int>> all;
        for (const auto &list : candidates)
            for (const auto &pair : list)
                if (!all.contains(pair))
                    all << pair;
        const QSet<QString> answered = FMTCPReachableAll(all, each, bound);

        Result result;
        // Takes the first candidate in preference order that answered, not the fastest. A serial
        // with no answering address is missing from the result.
        for (auto it = candidates.cbegin(); it != candidates.cend(); ++it)
            for (const auto &[host, port] : it.value()) {
                const QString text = FMAddressText(host, port);
                if (answered.contains(text)) {
                    result.insert(it.key(), text);
                    break;
                }
            }
        FMMainQueue()->async([weak, self, result, done] {
            if (weak.expired())
                return;
            // Cleared before `done` runs, so that `done` can start the next refresh.
            self->_busy = false;
            if (done)
                done(result);
        });
    });
}
