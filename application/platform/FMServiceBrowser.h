// Browsing and resolving DNS-SD services (the wireless-debugging announcements). The Linux
// backend speaks Avahi's D-Bus API on the system bus; without Avahi the browse fails quietly.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

struct FMResolvedAddress {
    int family = 0;  // AF_INET or AF_INET6
    QString host;    // numeric host text (IPv6 link-local with "%interface")
    int port = 0;
};

class FMServiceBrowser {
public:
    virtual ~FMServiceBrowser() = default;
    // Browses the type ("_adb-tls-connect._tcp.") in the domain ("local."). Main thread; the
    // callbacks run on the main thread.
    virtual void start(const QString &type, const QString &domain) = 0;
    // Stops the browse and every resolution.
    virtual void stop() = 0;
    // Resolves one announced name until `timeoutMs` passes; every address found is reported
    // through `resolved` (several calls are possible); `failed` when nothing came.
    virtual void resolve(const QString &name, int timeoutMs,
                         std::function<void(const QList<FMResolvedAddress> &)> resolved,
                         std::function<void()> failed) = 0;
    // Ends the resolution of that name; its callbacks are not called any more.
    virtual void cancelResolve(const QString &name) = 0;

    std::function<void(const QString &name)> onFound;
    std::function<void(const QString &name)> onRemoved;
    std::function<void(const QString &error)> onRefused;
    std::function<void()> onSearching;
};

// Avahi's org.freedesktop.Avahi.Server on the given bus (the system bus by default).
class FMAvahiBrowser final : public QObject, public FMServiceBrowser {
    Q_OBJECT
public:
    explicit FMAvahiBrowser(QDBusConnection bus = QDBusConnection::systemBus());
    ~FMAvahiBrowser() override;
    void start(const QString &type, const QString &domain) override;
    void stop() override;
    void resolve(const QString &name, int timeoutMs,
                 std::function<void(const QList<FMResolvedAddress> &)> resolved,
                 std::function<void()> failed) override;
    void cancelResolve(const QString &name) override;

private Q_SLOTS:
    void browserSignal(const QDBusMessage &message);
    void resolverSignal(const QDBusMessage &message);

private:
    struct Resolution {
        QSet<QString> paths;  // resolver objects of this name
        std::function<void(const QList<FMResolvedAddress> &)> resolved;
        std::function<void()> failed;
        bool found = false;
        int token = 0;
    };
    void handleBrowser(const QDBusMessage &message);
    void handleResolver(const QDBusMessage &message);
    void newResolver(const QString &name, int iface, int protocol);
    void freeObject(const QString &path, const QString &interface);
    void endResolution(const QString &name, bool reportFailure);

    QDBusConnection m_bus;
    QString m_type, m_domain;
    QString m_browser;  // object path, "" while none
    bool m_browsing = false;
    int m_generation = 0;  // a stop makes replies of earlier calls stale
    int m_pendingCalls = 0;
    int m_tokens = 0;
    // name -> the (interface, protocol) pairs that announce it
    QHash<QString, QSet<qint64>> m_items;
    QHash<QString, Resolution> m_resolving;
    QHash<QString, QString> m_resolverName;  // resolver path -> name
    // Signals that came before the call that made their object returned its path.
    QList<QDBusMessage> m_early;
};
