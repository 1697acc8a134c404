// Notes against python3-dbusmock's notification daemon, on a bus of each test's own (tests run
// in parallel, and only one of them could own the service's name on a shared bus).
#include "FMRecordingDelegate.h"
#include "FMTestSupport.h"

#include "platform/FMDispatch.h"
#include "platform/FMNotifier.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Serves as bus name and also as interface name: the signals below are created and emitted with it
// as their interface.
const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";

// One Notify call as the mock recorded it.
struct NotifyCall {
    QString app, icon, summary, body;
    uint replaces = 0;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// Unwraps D-Bus variants to any depth: a variant that holds a variant with "x" gives "x", and a
// value that is not wrapped comes back as it is.
QVariant plain(const QVariant &v) {
    if (v.userType() == qMetaTypeId<QDBusVariant>())
        return plain(v.value<QDBusVariant>().variant());
    return v;
}

}  // namespace

// Each test gets its own dbus-daemon, a mock notification service started on demand, and two
// connections: one for the notifier under test and the mock's control calls, one that plays
// another client. A note goes from the delegate through the notifier to the mock, which records
// the call for notifyCalls() to read back. Clicks take the opposite way: serviceEmits() has the
// mock send the signal, and the delegate records what it would have done.
class NotifyDBus : public FMTestEnv {
protected:
    void SetUp() override {
        FMTestEnv::SetUp();
        FMTestApp();
        const QString config = QString::fromStdString(root) + "/bus.conf";
        // No service folders: nothing is activatable, only what the test starts is there.
        FMWriteFile(config.toStdString(),
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=" + root + "/run</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // Without forking, the daemon stays the child that TearDown can end. It prints its address
        // to standard output, where the next lines read it.
        daemon.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted());
        // Waits for a whole line, since a part of the address would be useless to connect to.
        ASSERT_TRUE(FMPumpUntil([&] { return daemon.canReadLine(); }));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        // Qt keeps connections by name for the whole process, so the two need different names;
        // TearDown closes them by the same names.
        bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "bm-" + QString::number(getpid())));
        ASSERT_TRUE(bus->isConnected()) << address.toStdString();
        // A second connection has its own unique name on the bus, so its signals carry a sender
        // other than the service.
        other = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, "bm-other-" + QString::number(getpid())));
        ASSERT_TRUE(other->isConnected());
        d.setUpSupportFolder();
        auto n = std::make_unique<FMDBusNotifier>(*bus);
        // The plain pointer is taken before ownership moves to the delegate. It is valid until
        // setNotifier(nullptr) in TearDown.
        notifier = n.get();
        d.setNotifier(std::move(n));
    }
    void TearDown() override {
        // The notifier goes while its bus still runs. After that the mock is ended before the
        // daemon it is connected to.
        d.setNotifier(nullptr);
        for (QProcess *p : {&mock, &daemon})
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                p->waitForFinished();
            }
        QDBusConnection::disconnectFromBus("bm-" + QString::number(getpid()));
        QDBusConnection::disconnectFromBus("bm-other-" + QString::number(getpid()));
        FMTestEnv::TearDown();
    }

    // Can be called again after the mock has ended. The parameters are JSON for the mock's
    // template; without them the template's own defaults apply.
    void startMock(const QString &parameters = QString()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Points the mock to the test's bus; with the inherited address it would try to own the
        // name on the user's bus.
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        mock.setProcessEnvironment(env);
        QStringList args{"-m", "dbusmock", "--template", "notification_daemon"};
        if (!parameters.isEmpty())
            args << "-p" << parameters;
        mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock.start("/usr/bin/python3", args);
        ASSERT_TRUE(mock.waitForStarted());
        ASSERT_TRUE(FMPumpUntil([&] { return bus->interface()->isServiceRegistered(kService).value(); }));
        // The bus knows the new owner before the notifier has handled the news. A test that went
        // on after the first wait could still find the notifier without a service.
        ASSERT_TRUE(FMPumpUntil([&] { return !notifier->owner().isEmpty(); }));
    }
    void waitForStatus(int status) {
        d.refreshNotifStatus();
        // The status is awaited through the event loop, as the service's answer need not be there
        // when the refresh returns.
        ASSERT_TRUE(FMPumpUntil([&] { return d._notifStatus == status; })) << d._notifStatus;
    }

    // Asks the mock for its record of Notify calls and unpacks it by hand: an array of structures,
    // each with a time stamp and a list of variants. An error reply gives an empty list, so a
    // caller that polls just tries again.
    QList<NotifyCall> notifyCalls() {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls");
        call << QString("Notify");
        const QDBusMessage reply = bus->call(call);
        QList<NotifyCall> out;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return out;
        const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd()) {
            qulonglong stamp = 0;
            QVariantList a;
            // Each structure is opened and closed even if its call is skipped afterwards;
            // otherwise the reading position would be wrong for the next one.
            arg.beginStructure();
            arg >> stamp >> a;
            arg.endStructure();
            // Notify has eight arguments, and the indexes 0 to 7 below rely on that.
            if (a.size() != 8)
                continue;
            NotifyCall c;
            c.app = plain(a[0]).toString();
            c.replaces = plain(a[1]).toUInt();
            c.icon = plain(a[2]).toString();
            c.summary = plain(a[3]).toString();
            c.body = plain(a[4]).toString();
            c.actions = plain(a[5]).toStringList();
            const QVariant hints = plain(a[6]);
            // Qt hands over a nested map as an argument that is still packed, or as a map when it
            // has already been converted. Both forms end up in the same field.
            if (hints.userType() == qMetaTypeId<QDBusArgument>())
                c.hints = qdbus_cast<QVariantMap>(hints.value<QDBusArgument>());
            else
                c.hints = hints.toMap();
            // The values in the map can be wrapped once more, and a comparison with a plain true
            // would fail on the wrapper.
            for (auto it = c.hints.begin(); it != c.hints.end(); ++it)
                it.value() = plain(it.value());
            c.timeout = plain(a[7]).toInt();
            out << c;
        }
        arg.endArray();
        return out;
    }
    bool waitForCalls(int n) {
        // Is satisfied by n calls or more, so tests that need an exact number check the size
        // afterwards.
        return FMPumpUntil([&] { return notifyCalls().size() >= n; });
    }
    // The service itself emits the signal.
    void serviceEmits(const QString &name, const QString &signature, const QVariantList &args) {
        QVariantList wrapped;
        // EmitSignal takes the arguments as an array of variants, so each value is wrapped; the
        // signature tells the mock which types to send.
        for (const QVariant &v : args)
            wrapped << QVariant::fromValue(QDBusVariant(v));
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Mock", "EmitSignal");
        call << kService << name << signature << wrapped;
        // The mock sends the signal over its own connection, so the sender is the real owner of
        // the service's name.
        const QDBusMessage reply = bus->call(call);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    // Everything sent before has reached our connection once this round trip is back.
    void settle() {
        // Needed before a check that nothing happened: without it the check could pass just
        // because the signal was still on its way. The round trips cover the bus, the queued block
        // and the event rounds cover handlers that were put off.
        bool later = false;
        bus->interface()->serviceOwner(kService);
        other->interface()->serviceOwner(kService);
        FMMainQueue()->async([&] { later = true; });
        ASSERT_TRUE(FMPumpUntil([&] { return later; }));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }

    QProcess daemon, mock;
    QString address;
    std::unique_ptr<QDBusConnection> bus, other;
    FMManualClock clock;
    FMRecordingDelegate d{nullptr, clock};
    FMDBusNotifier *notifier = nullptr;
};

TEST_F(NotifyDBus, NotifyCarriesTheProductTitleTheTextAndAClickOnlyForANoteAction) {
    startMock();
    waitForStatus(FMNotifAuthorized);
    d.noteAction("Plug <N500> in & allow", "tour");
    ASSERT_TRUE(waitForCalls(1));
    d.note("Recording saved");
    ASSERT_TRUE(waitForCalls(2));
    const QList<NotifyCall> calls = notifyCalls();
    ASSERT_EQ(calls.size(), 2);
    for (const NotifyCall &c : calls) {
        EXPECT_EQ(c.app, "Brisko Mirror");
        EXPECT_EQ(c.summary, "Brisko Mirror");
        // Zero asks for a new notification, so the second note does not replace the first.
        EXPECT_EQ(c.replaces, 0u);
        EXPECT_EQ(c.icon, "");
        // Minus one leaves the time on screen to the service.
        EXPECT_EQ(c.timeout, -1);
        EXPECT_EQ(c.hints.value("suppress-sound"), QVariant(true));
    }
    // The daemon renders markup: the plain text comes escaped.
    EXPECT_EQ(calls[0].body, "Plug &lt;N500&gt; in &amp; allow");
    // Actions come in pairs of key and label, so this is one action named "default" with an empty
    // label. The note without an action sends an empty list and thus offers no click.
    EXPECT_EQ(calls[0].actions, (QStringList{"default", ""}));
    EXPECT_EQ(calls[1].body, "Recording saved");
    EXPECT_TRUE(calls[1].actions.isEmpty());
}

TEST_F(NotifyDBus, ADaemonWithoutMarkupGetsTheTextAsItIs) {
    // The list lacks "body-markup", so escaping would show the user "&lt;" in place of "<".
    startMock(R"({"capabilities": "body actions"})");
    waitForStatus(FMNotifAuthorized);
    d.note("Plug <N500> in & allow");
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(notifyCalls().at(0).body, "Plug <N500> in & allow");
}

TEST_F(NotifyDBus, AClickFromTheServiceReachesTheNoteAction) {
    startMock();
    waitForStatus(FMNotifAuthorized);
    d.noteAction("Set up your headset", "tour");
    ASSERT_TRUE(waitForCalls(1));
    // The mock numbers its notifications from 1.
    serviceEmits("ActionInvoked", "us", {1u, "default"});
    ASSERT_TRUE(FMPumpUntil([&] { return !d.calls.isEmpty(); }));
    EXPECT_EQ(d.calls, QStringList{"showSetup"});
    // One response per notification.
    serviceEmits("ActionInvoked", "us", {1u, "default"});
    // Lets a second response arrive, if there is one, so that the unchanged list below means
    // something.
    settle();
    EXPECT_EQ(d.calls, QStringList{"showSetup"});
}

TEST_F(NotifyDBus, ClicksFromOthersOrForIdsWeDidNotIssueAreIgnored) {
    startMock();
    waitForStatus(FMNotifAuthorized);
    d.noteAction("Update ready", "update");  // id 1
    d.note("no action");                      // id 2
    ASSERT_TRUE(waitForCalls(2));
    // Another client of the bus forges the service's signal for our notification.
    QDBusMessage forged = QDBusMessage::createSignal(kPath, kService, "ActionInvoked");
    // Id and key are those of a valid click on the first note; the sender alone tells the two
    // apart.
    forged << 1u << QString("default");
    ASSERT_TRUE(other->send(forged));
    // The service for ids that are not ours, or not a click, or a notification without action.
    serviceEmits("ActionInvoked", "us", {7u, "default"});
    // Id 1 does have an action, so here the key is the one thing that does not fit. With id 2
    // below it is the reverse: the key fits, but the note has no action.
    serviceEmits("ActionInvoked", "us", {1u, "snooze"});
    serviceEmits("ActionInvoked", "us", {2u, "default"});
    settle();
    EXPECT_TRUE(d.calls.isEmpty()) << d.calls.join(", ").toStdString();
    // A notification the service closed takes no click any more.
    serviceEmits("NotificationClosed", "uu", {1u, 2u});
    // The same signal would have counted as a click before the notification was closed.
    serviceEmits("ActionInvoked", "us", {1u, "default"});
    settle();
    EXPECT_TRUE(d.calls.isEmpty()) << d.calls.join(", ").toStdString();
}

TEST_F(NotifyDBus, IdsOfAServiceThatWentAwayMeanNothingToItsSuccessor) {
    startMock();
    waitForStatus(FMNotifAuthorized);
    d.noteAction("Update ready", "update");  // id 1 of the first daemon
    ASSERT_TRUE(waitForCalls(1));
    mock.terminate();
    ASSERT_TRUE(mock.waitForFinished());
    // The old owner must be gone from the notifier before the next mock starts, or the wait for an
    // owner in startMock() could be met by the old one.
    ASSERT_TRUE(FMPumpUntil([&] { return notifier->owner().isEmpty(); }));
    ASSERT_TRUE(FMPumpUntil([&] { return d._notifStatus == FMNotifDenied; }));
    // The new mock counts from 1 again, so its first id equals the one issued for the update note.
    // An id remembered from the first service would wrongly run that note's action.
    startMock();
    // The new daemon's id 1 is some other notification.
    serviceEmits("ActionInvoked", "us", {1u, "default"});
    settle();
    EXPECT_TRUE(d.calls.isEmpty()) << d.calls.join(", ").toStdString();
    // Becomes id 1 of the new service, and the same click now has to open the setup: the notifier
    // forgets old ids but still accepts new ones.
    d.noteAction("Set up", "tour");
    ASSERT_TRUE(waitForCalls(1));
    serviceEmits("ActionInvoked", "us", {1u, "default"});
    ASSERT_TRUE(FMPumpUntil([&] { return !d.calls.isEmpty(); }));
    EXPECT_EQ(d.calls, QStringList{"showSetup"});
}

TEST_F(NotifyDBus, NoServiceCountsAsNotAllowedUntilOneAppears) {
    waitForStatus(FMNotifDenied);
    EXPECT_FALSE(d.notificationsOn());
    EXPECT_TRUE(d._notifAsked);
    d.note("nobody listens");
    // A note that cannot be shown is kept as unread and puts up the badge. The badge goes once
    // notifications are allowed.
    EXPECT_TRUE(d._unreadMsg);
    EXPECT_TRUE(d._badge);
    // The service appearing is seen without asking.
    startMock();
    // Waits without waitForStatus(), which would ask for a refresh and hide a missed appearance of
    // the service.
    ASSERT_TRUE(FMPumpUntil([&] { return d._notifStatus == FMNotifAuthorized; }));
    EXPECT_TRUE(d.notificationsOn());
    EXPECT_FALSE(d._badge);
}

TEST_F(NotifyDBus, SpoolFilesBecomeNotificationsInNameOrderAndAreRemoved) {
    startMock();
    waitForStatus(FMNotifAuthorized);
    const std::string dir = d.path("notify").toStdString();
    fs::create_directories(dir);
    // Written in the reverse of the expected order, so that delivery by creation time would fail
    // the test.
    FMWriteFile(dir + "/20260101-2", "second");
    FMWriteFile(dir + "/20260101-1", "first");
    FMWriteFile(dir + "/20260101-3.tmp", "not yet");
    d.deliverSpooledNotes();
    ASSERT_TRUE(waitForCalls(2));
    const QList<NotifyCall> calls = notifyCalls();
    // The wait accepts two or more, so the exact size shows that the .tmp file was not delivered.
    // It also has to stay on disk, as the last check demands.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].body, "first");
    EXPECT_EQ(calls[1].body, "second");
    EXPECT_FALSE(fs::exists(dir + "/20260101-1"));
    EXPECT_FALSE(fs::exists(dir + "/20260101-2"));
    EXPECT_TRUE(fs::exists(dir + "/20260101-3.tmp"));
}
