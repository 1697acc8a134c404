/*
 * Sends notifications over D-Bus without blocking on the replies and turns clicks back into the
 * requests they belong to. The first request for an owner triggers a GetCapabilities call;
 * requests queue until its answer says whether bodies need escaping, and then go out through
 * notify. Each reply's id is remembered with its request, so that a later ActionInvoked signal can
 * be matched and handed to onResponse. When the service's name changes owner, the ids and the
 * markup answer are dropped, because both belong to the old owner. The fake notifier does the same
 * job in memory, with every callback run synchronously.
 */
#include "FMNotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <utility>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The action key that stands for a click on the notification itself. notify offers it and
// onActionInvoked accepts no other.
const QString kDefaultAction = QStringLiteral("default");
// Ids kept for clicks; older ones are forgotten (their notifications are long gone).
constexpr int kIssuedCap = 128;

}  // namespace

FMDBusNotifier::FMDBusNotifier(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)) {
    const QString service = QString::fromLatin1(Service);
    m_watcher = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &FMDBusNotifier::onOwnerChanged);
    // The watcher reports only later changes, so the present owner is asked for once here. With no
    // owner m_owner stays empty, and fromOwner then refuses every signal.
    if (m_bus.isConnected() && m_bus.interface()) {
        const QDBusReply<QString> owner = m_bus.interface()->serviceOwner(service);
        if (owner.isValid())
            m_owner = owner.value();
    }
    // Any sender: the slots themselves check that the signal comes from the owner.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString, QDBusMessage)));
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint, QDBusMessage)));
}

FMDBusNotifier::~FMDBusNotifier() = default;

// Also runs when the service goes away, with an empty newOwner. The state is reset before
// onServiceChanged is called, so the callback already sees the new owner, and the next add() asks
// for the capabilities again.
void FMDBusNotifier::onOwnerChanged(const QString &, const QString &, const QString &newOwner) {
    m_owner = newOwner;
    // Ids belong to the service that gave them; a new owner counts from the start again.
    m_issued.clear();
    m_order.clear();
    m_markup = -1;
    if (onServiceChanged)
        onServiceChanged();
}

// A received message carries its sender's unique bus name, which is also what m_owner holds, so
// the two compare directly. The empty check keeps a message without a sender from matching when
// there is no owner.
bool FMDBusNotifier::fromOwner(const QDBusMessage &message) const {
    return !m_owner.isEmpty() && message.service() == m_owner;
}

void FMDBusNotifier::onActionInvoked(uint id, const QString &actionKey, const QDBusMessage &message) {
    if (!fromOwner(message) || actionKey != kDefaultAction)
        return;
    const auto it = m_issued.constFind(id);
    if (it == m_issued.constEnd())
        return;
    // A copy, because removing the entry below ends the life of what the iterator points to. The
    // callback comes last, when the id is already forgotten.
    const FMNoteRequest request = it.value();
    // One response per notification.
    m_issued.remove(id);
    m_order.removeOne(id);
    if (onResponse)
        onResponse(request);
}

// A closed notification can no longer be clicked, so its id is dropped from both containers;
// onResponse is not called for it.
void FMDBusNotifier::onClosed(uint id, uint, const QDBusMessage &message) {
    if (!fromOwner(message))
        return;
    m_issued.remove(id);
    m_order.removeOne(id);
}

void FMDBusNotifier::add(const FMNoteRequest &request, std::function<void(const QString &)> done) {
    // Sends directly only when the markup answer is known and nobody is queued, so a new request
    // cannot overtake the waiting ones.
    if (m_markup >= 0 && m_waiting.isEmpty()) {
        notify(request, std::move(done));
        return;
    }
    m_waiting.append({request, std::move(done)});
    // One question serves the whole queue; its answer flushes every request that has gathered by
    // then.
    if (m_askingCaps)
        return;
    // Bodies are plain text: a service that renders markup gets them escaped.
    m_askingCaps = true;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(Service), kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        m_askingCaps = false;
        QDBusPendingReply<QStringList> caps = *w;
        // On an error m_markup stays -1, so the waiting requests fail with that error and the next
        // add() asks again.
        if (!caps.isError())
            m_markup = caps.value().contains(QStringLiteral("body-markup")) ? 1 : 0;
        // The queue is emptied before any callback runs: a `done` that calls add() then appends to
        // a fresh list rather than to the one being walked.
        const auto waiting = std::exchange(m_waiting, {});
        for (const auto &[request, done] : waiting) {
            if (caps.isError()) {
                if (done)
                    done(caps.error().message());
            } else {
                notify(request, done);
            }
        }
    });
}

// Called only once m_markup is known. The outcome arrives later, in the watcher's handler.
void FMDBusNotifier::notify(const FMNoteRequest &request, std::function<void(const QString &)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(Service), kPath, kInterface,
                                                       QStringLiteral("Notify"));
    // A click is only asked for when it has something to hand back.
    QStringList actions;
    // Actions are a flat list of key and label pairs, hence the empty label after the key.
    if (!request.userInfo.isEmpty())
        actions << kDefaultAction << QString();
    QVariantMap hints;
    hints.insert(QStringLiteral("suppress-sound"), true);
    const QString body = m_markup == 1 ? request.body.toHtmlEscaped() : request.body;
    // The argument types form the D-Bus signature, so the explicit uint and int matter. Id 0 asks
    // for a new notification instead of replacing one, and -1 leaves the display time to the
    // service.
    call << request.title << uint(0) << QString() << request.title << body << actions << hints
         << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request, done = std::move(done)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    if (done)
                        done(reply.error().message());
                    return;
                }
                // An id from a service that has since gone means nothing to its successor.
                if (!request.userInfo.isEmpty() && fromOwner(reply.reply())) {
                    const uint id = reply.value();
                    // An id that is already tracked keeps its single place in m_order and only its
                    // request is replaced; a second entry would make the cap evict it too early.
                    if (!m_issued.contains(id))
                        m_order.append(id);
                    m_issued.insert(id, request);
                    // With 128 ids held, the 129th pushes out the oldest, and its click is then
                    // ignored.
                    while (m_order.size() > kIssuedCap)
                        m_issued.remove(m_order.takeFirst());
                }
                if (done)
                    done(QString());
            });
}

// Asks first whether the name has an owner, and only if not, or if that call fails, whether the
// bus could start the service. An error in the second call counts as denied. `done` is called
// unchecked, so it must not be empty; without a bus connection it runs before this method returns.
void FMDBusNotifier::requestStatus(std::function<void(int)> done) {
    if (!m_bus.isConnected()) {
        done(FMNotifDenied);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
    QDBusMessage owned = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    owned << QString::fromLatin1(Service);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(owned), this);
    // `mutable` lets the handler move `done` on into the second call's handler.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, call, done = std::move(done)](QDBusPendingCallWatcher *w) mutable {
                w->deleteLater();
                QDBusPendingReply<bool> has = *w;
                if (!has.isError() && has.value()) {
                    done(FMNotifAuthorized);
                    return;
                }
                auto *again = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
                connect(again, &QDBusPendingCallWatcher::finished, this,
                        [done = std::move(done)](QDBusPendingCallWatcher *w2) {
                            w2->deleteLater();
                            QDBusPendingReply<QStringList> names = *w2;
                            const bool activatable =
                                !names.isError() && names.value().contains(QString::fromLatin1(Service));
                            done(activatable ? FMNotifAuthorized : FMNotifDenied);
                        });
            });
}

// ---- FMFakeNotifier ------------------------------------------------------------------------

void FMFakeNotifier::add(const FMNoteRequest &request, std::function<void(const QString &)> done) {
    if (failWith.isEmpty())
        delivered.append(request);
    if (done)
        done(failWith);
}

void FMFakeNotifier::requestStatus(std::function<void(int)> done) { done(status); }

// Unlike a click on the D-Bus notifier, this leaves the request in `delivered`, so it can be
// clicked again. The result is true even when no onResponse is set.
bool FMFakeNotifier::click(const QString &identifier) {
    for (const FMNoteRequest &r : delivered)
        if (r.identifier == identifier) {
            if (onResponse)
                onResponse(r);
            return true;
        }
    return false;
}
