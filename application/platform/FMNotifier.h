// Desktop notifications: the stand-in for the system's notification centre. The D-Bus backend
// talks to org.freedesktop.Notifications; the fake keeps what it was given and lets tests click.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QDBusMessage;
class QDBusServiceWatcher;

// One notification request: delivered at once, without sound.
struct FMNoteRequest {
    QString identifier;    // unique per request (a UUID)
    QString title;
    QString body;          // plain text
    QVariantMap userInfo;  // handed back with a click
};

// The authorisation status, with the platform's values.
enum FMNotifStatus { FMNotifNotDetermined = 0, FMNotifDenied = 1, FMNotifAuthorized = 2, FMNotifProvisional = 3 };

class FMNotifier {
public:
    virtual ~FMNotifier() = default;
    // Hands the request to the notification service. `done` runs once on the main thread with
    // "" on success or the service's error description. Main thread.
    virtual void add(const FMNoteRequest &request, std::function<void(const QString &error)> done) = 0;
    // Reads the authorisation status; `done` runs once on the main thread. Main thread.
    virtual void requestStatus(std::function<void(int status)> done) = 0;

    // The user clicked a notification that this notifier delivered (main thread).
    std::function<void(const FMNoteRequest &request)> onResponse;
    // The notification service came or went: the status may have changed (main thread).
    std::function<void()> onServiceChanged;
};

// org.freedesktop.Notifications on a D-Bus connection. There is no permission to ask for: the
// service being there (running or activatable) counts as authorised, no service as denied. A
// click counts only when its signal comes from the current owner of the service's name and names
// a notification id that this object was given for one of its own requests.
class FMDBusNotifier final : public QObject, public FMNotifier {
    Q_OBJECT
public:
    static constexpr const char *Service = "org.freedesktop.Notifications";

    explicit FMDBusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                            QObject *parent = nullptr);
    ~FMDBusNotifier() override;

    void add(const FMNoteRequest &request, std::function<void(const QString &error)> done) override;
    void requestStatus(std::function<void(int status)> done) override;

    // The unique bus name that owns the service now ("" when none), as last seen.
    QString owner() const { return m_owner; }

private Q_SLOTS:
    void onOwnerChanged(const QString &service, const QString &oldOwner, const QString &newOwner);
    void onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &message);
    void onClosed(uint id, uint reason, const QDBusMessage &message);

private:
    void notify(const FMNoteRequest &request, std::function<void(const QString &)> done);
    bool fromOwner(const QDBusMessage &message) const;

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_watcher = nullptr;
    QString m_owner;
    // Whether the service renders markup in bodies, per owner; unknown until asked. Requests
    // made while the question is out wait for the answer, in order.
    int m_markup = -1;
    bool m_askingCaps = false;
    QList<QPair<FMNoteRequest, std::function<void(const QString &)>>> m_waiting;
    // Notification id -> the request it was given for, oldest first for the cap.
    QHash<uint, FMNoteRequest> m_issued;
    QList<uint> m_order;
};

// A notifier without a service: requests are kept in `delivered`, `status` is what
// requestStatus answers, `failWith` (when not empty) is the error that add() reports.
class FMFakeNotifier final : public FMNotifier {
public:
    void add(const FMNoteRequest &request, std::function<void(const QString &error)> done) override;
    void requestStatus(std::function<void(int status)> done) override;
    // A click on the delivered request with this identifier; false when there is none.
    bool click(const QString &identifier);

    QList<FMNoteRequest> delivered;
    int status = FMNotifAuthorized;
    QString failWith;
};
