/*
 * Finds services on the network, and their addresses, by asking the Avahi daemon over D-Bus
 * without blocking. start() requests a browser object whose signals fill m_items; resolve()
 * requests a resolver for each interface and protocol a name was seen on. Signals can overtake the
 * reply that gives their object's path, so unmatched ones wait in m_early while calls are
 * outstanding. Results go out through callbacks, and stop() or endResolution() frees the objects
 * on Avahi's side.
 */
#include "FMServiceBrowser.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusObjectPath>
#include <QTimer>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {
const QString kService = "org.freedesktop.Avahi";
const QString kServer = "org.freedesktop.Avahi.Server";
const QString kBrowserIf = "org.freedesktop.Avahi.ServiceBrowser";
const QString kResolverIf = "org.freedesktop.Avahi.ServiceResolver";
constexpr int kUnspec = -1;  // AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC
// AVAHI_PROTO_INET6; any other address protocol is parsed as IPv4.
constexpr int kProtoInet6 = 1;

// Packs interface and protocol into one key, which resolve() unpacks. Interface 3 with protocol 1
// gives 3 * 256 + 1 = 769. The low byte is read back as signed, so a protocol of -1, kept as 0xff,
// comes back as -1.
qint64 itemKey(int iface, int protocol) { return qint64(iface) << 8 | (protocol & 0xff); }

// Avahi's address text in the canonical numeric form; link-local IPv6 gets its interface.
bool numericHost(const QString &address, int aprotocol, int iface, FMResolvedAddress *out) {
    const QByteArray a = address.toLatin1();
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    if (aprotocol == kProtoInet6) {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, a.constData(), &v6) != 1 || !::inet_ntop(AF_INET6, &v6, text, INET6_ADDRSTRLEN))
            return false;
        out->family = AF_INET6;
        out->host = QString::fromLatin1(text);
        char name[IF_NAMESIZE];
        // A link-local address is ambiguous without its interface: fe80::1 on eth0 becomes
        // fe80::1%eth0. If the interface has no name, the plain address is returned.
        if (IN6_IS_ADDR_LINKLOCAL(&v6) && iface >= 0 && ::if_indextoname(unsigned(iface), name))
            out->host += "%" + QString::fromLatin1(name);
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, a.constData(), &v4) != 1 || !::inet_ntop(AF_INET, &v4, text, INET_ADDRSTRLEN))
        return false;
    out->family = AF_INET;
    out->host = QString::fromLatin1(text);
    return true;
}
}  // namespace

FMAvahiBrowser::FMAvahiBrowser(QDBusConnection bus) : m_bus(std::move(bus)) {
    // Subscribed by interface, without an object path, because the path is not known until the
    // reply and signals may come before it.
    for (const char *sig : {"ItemNew", "ItemRemove", "Failure", "AllForNow", "CacheExhausted"})
        m_bus.connect(kService, QString(), kBrowserIf, sig, this, SLOT(browserSignal(QDBusMessage)));
    for (const char *sig : {"Found", "Failure"})
        m_bus.connect(kService, QString(), kResolverIf, sig, this, SLOT(resolverSignal(QDBusMessage)));
}

FMAvahiBrowser::~FMAvahiBrowser() { stop(); }

void FMAvahiBrowser::start(const QString &type, const QString &domain) {
    // A refused browse leaves m_browsing set, so a new start() needs a stop() first.
    if (m_browsing)
        return;
    m_browsing = true;
    m_type = type;
    m_domain = domain;
    // Avahi names the type and domain without the trailing dot.
    auto bare = [](QString t) { return t.endsWith('.') ? t.chopped(1) : t; };
    QDBusMessage call = QDBusMessage::createMethodCall(kService, "/", kServer, "ServiceBrowserNew");
    call << kUnspec << kUnspec << bare(type) << bare(domain) << 0u;
    ++m_pendingCalls;
    const int generation = m_generation;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        --m_pendingCalls;
        QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            // No Avahi (or it refused): the browse fails quietly; the probe still finds headsets.
            if (generation == m_generation && onRefused)
                onRefused(reply.error().name());
            return;
        }
        const QString path = reply.value().path();
        // This reply belongs to a browse that stop() has ended. Avahi has made the object all the
        // same, so it is freed here.
        if (generation != m_generation || !m_browsing) {
            freeObject(path, kBrowserIf);
            return;
        }
        m_browser = path;
        if (onSearching)
            onSearching();
        // m_browser is set by now, so the held signals can be matched. The list is emptied first
        // because the loop puts the resolvers' signals back into m_early.
        const QList<QDBusMessage> early = std::exchange(m_early, {});
        for (const QDBusMessage &m : early) {
            if (m.interface() == kBrowserIf)
                handleBrowser(m);
            else
                m_early << m;  // a resolver's, still waiting for its own path
        }
    });
}

void FMAvahiBrowser::stop() {
    // Marks replies still on their way as stale. m_pendingCalls is left alone, since those replies
    // will count it down.
    ++m_generation;
    m_browsing = false;
    if (!m_browser.isEmpty())
        freeObject(std::exchange(m_browser, QString()), kBrowserIf);
    // keys() returns a copy, which the loop needs because endResolution() erases from m_resolving.
    for (const QString &name : m_resolving.keys())
        endResolution(name, false);
    m_items.clear();
    m_early.clear();
}

void FMAvahiBrowser::freeObject(const QString &path, const QString &interface) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, interface, "Free");
    m_bus.call(call, QDBus::NoBlock);
}

void FMAvahiBrowser::browserSignal(const QDBusMessage &message) {
    if (message.path() != m_browser) {
        if (m_pendingCalls > 0 && m_browsing)
            m_early << message;
        return;
    }
    handleBrowser(message);
}

void FMAvahiBrowser::handleBrowser(const QDBusMessage &message) {
    if (message.path() != m_browser)
        return;
    const QVariantList a = message.arguments();
    if (message.member() == "Failure") {
        if (onRefused)
            onRefused(a.value(0).toString());
        return;
    }
    if ((message.member() != "ItemNew" && message.member() != "ItemRemove") || a.size() < 6)
        return;
    const int iface = a[0].toInt(), protocol = a[1].toInt();
    const QString name = a[2].toString();
    if (message.member() == "ItemNew") {
        // A name is tracked per interface and protocol. Seen on one interface over IPv4 and IPv6,
        // it brings two ItemNew signals but one onFound, and onRemoved waits for the second
        // ItemRemove.
        QSet<qint64> &where = m_items[name];
        const bool first = where.isEmpty();
        if (where.contains(itemKey(iface, protocol)))
            return;  // told twice
        where.insert(itemKey(iface, protocol));
        // Comes before onFound: a resolve() started by that callback already covers this
        // interface, and a resolver added afterwards would be its double.
        if (m_resolving.contains(name))
            newResolver(name, iface, protocol);  // another interface of a name being resolved
        if (first && onFound)
            onFound(name);
    } else {
        auto it = m_items.find(name);
        if (it == m_items.end())
            return;
        it->remove(itemKey(iface, protocol));
        if (!it->isEmpty())
            return;
        m_items.erase(it);
        endResolution(name, false);
        if (onRemoved)
            onRemoved(name);
    }
}

void FMAvahiBrowser::resolve(const QString &name, int timeoutMs,
                             std::function<void(const QList<FMResolvedAddress> &)> resolved,
                             std::function<void()> failed) {
    // A new request for the same name replaces the old one, whose callbacks are not called.
    endResolution(name, false);
    Resolution &r = m_resolving[name];
    r.resolved = std::move(resolved);
    r.failed = std::move(failed);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // The token ties the timer to this request, so that a timer left from a replaced one does not
    // end its successor.
    const int token = r.token = ++m_tokens;
    connect(timer, &QTimer::timeout, this, [this, name, timer, token] {
        timer->deleteLater();
        auto it = m_resolving.find(name);
        if (it != m_resolving.end() && it->token == token)
            endResolution(name, true);
    });
    timer->start(timeoutMs);
    // For a name not yet seen, one resolver with both values unspecified leaves the choice to
    // Avahi.
    const QSet<qint64> where = m_items.value(name);
    if (where.isEmpty())
        newResolver(name, kUnspec, kUnspec);
    for (qint64 k : where)
        newResolver(name, int(k >> 8), int(qint8(k & 0xff)));
}

void FMAvahiBrowser::newResolver(const QString &name, int iface, int protocol) {
    auto bare = [](QString t) { return t.endsWith('.') ? t.chopped(1) : t; };
    QDBusMessage call = QDBusMessage::createMethodCall(kService, "/", kServer, "ServiceResolverNew");
    call << iface << protocol << name << bare(m_type) << bare(m_domain) << kUnspec << 0u;
    ++m_pendingCalls;
    const int generation = m_generation;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, name] {
        watcher->deleteLater();
        --m_pendingCalls;
        QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError())
            return;  // the time-out reports the failure
        const QString path = reply.value().path();
        auto it = m_resolving.find(name);
        // The request ended before its resolver was ready, so endResolution() had no path to free;
        // it is done here.
        if (generation != m_generation || it == m_resolving.end()) {
            freeObject(path, kResolverIf);
            return;
        }
        // Both entries must stand before the replay: handleResolver() finds the name by path, and
        // endResolution() frees by paths.
        it->paths.insert(path);
        m_resolverName.insert(path, name);
        QList<QDBusMessage> keep;
        for (const QDBusMessage &m : std::exchange(m_early, {}))
            if (m.path() == path)
                handleResolver(m);
            else
                keep << m;
        m_early += keep;
    });
}

void FMAvahiBrowser::resolverSignal(const QDBusMessage &message) {
    if (!m_resolverName.contains(message.path())) {
        if (m_pendingCalls > 0)
            m_early << message;
        return;
    }
    handleResolver(message);
}

void FMAvahiBrowser::handleResolver(const QDBusMessage &message) {
    const QString name = m_resolverName.value(message.path());
    auto it = m_resolving.find(name);
    if (name.isEmpty() || it == m_resolving.end())
        return;
    const QVariantList a = message.arguments();
    if (message.member() != "Found" || a.size() < 9)
        return;  // one resolver failing ends nothing: the time-out decides
    FMResolvedAddress r;
    if (!numericHost(a[7].toString(), a[6].toInt(), a[0].toInt(), &r))
        return;
    r.port = a[8].toInt();
    it->found = true;
    // Copied because the callback may cancel this name, which destroys the stored function while
    // it runs. More addresses can follow, each with its own call, until the request ends.
    auto resolved = it->resolved;
    if (resolved)
        resolved({r});
}

void FMAvahiBrowser::endResolution(const QString &name, bool reportFailure) {
    auto it = m_resolving.find(name);
    if (it == m_resolving.end())
        return;
    // Taken out of the map before failed() runs, so that the callback can start a new resolve() of
    // the same name.
    Resolution r = std::move(*it);
    m_resolving.erase(it);
    for (const QString &path : r.paths) {
        m_resolverName.remove(path);
        freeObject(path, kResolverIf);
    }
    if (reportFailure && !r.found && r.failed)
        r.failed();
}

void FMAvahiBrowser::cancelResolve(const QString &name) { endResolution(name, false); }
