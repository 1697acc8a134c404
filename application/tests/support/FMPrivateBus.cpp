/*
 * Runs a private dbus-daemon as a child process, connects to it and adds dbusmock processes that
 * take it for their system bus. start() must succeed first, because startMock() and mockCall() go
 * through the connection it makes. The destructor takes things down in reverse: mocks, connection,
 * daemon.
 */
#include "FMPrivateBus.h"

#include "FMTestSupport.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <unistd.h>

#include <atomic>

FMPrivateBus::~FMPrivateBus() {
    for (auto &m : m_mocks)
        if (m->state() != QProcess::NotRunning) {
            m->terminate();
            m->waitForFinished();
        }
    // Qt keeps the connection in its own registry under m_name, so dropping this handle does not
    // close it; disconnectFromBus() does.
    m_bus.reset();
    if (!m_name.isEmpty())
        QDBusConnection::disconnectFromBus(m_name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
}

bool FMPrivateBus::start(const std::string &dir, std::string *error) {
    const std::string config = dir + "/bus.conf";
    // No service folders: nothing is activatable, only what the test starts is there.
    FMWriteFile(config,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:dir=" + dir + "</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // --nofork keeps the daemon our direct child, so that m_daemon can end it. The config names
    // only a folder for the socket, so the full address is known only from the line printed on
    // stdout.
    m_daemon.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config), "--nofork", "--print-address=1"});
    if (!m_daemon.waitForStarted() || !FMPumpUntil([&] { return m_daemon.canReadLine(); })) {
        *error = "dbus-daemon did not start";
        return false;
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    // Connection names are shared by the whole process, and connectToBus() with a name in use
    // returns the existing connection. The counter keeps two buses in one test apart, e.g.
    // bm-private-4242-0 and bm-private-4242-1.
    static std::atomic<int> counter{0};
    m_name = QStringLiteral("bm-private-%1-%2").arg(getpid()).arg(counter++);
    m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_name));
    if (!m_bus->isConnected()) {
        *error = "cannot connect to " + m_address.toStdString();
        return false;
    }
    return true;
}

bool FMPrivateBus::startMock(const QString &templ, const QString &busName, std::string *error,
                             const QString &parameters) {
    auto mock = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child only; --system makes dbusmock look here for its bus.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", m_address);
    mock->setProcessEnvironment(env);
    QStringList args{"-m", "dbusmock", "--system", "--template", templ};
    if (!parameters.isEmpty())
        args << "-p" << parameters;
    mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mock->start("/usr/bin/python3", args);
    if (!mock->waitForStarted()) {
        *error = "python3 -m dbusmock did not start";
        return false;
    }
    // Stored before the wait, so that the destructor also ends a mock that never takes its name.
    m_mocks.push_back(std::move(mock));
    if (!FMPumpUntil([&] { return m_bus->interface()->isServiceRegistered(busName).value(); })) {
        *error = busName.toStdString() + " never appeared";
        return false;
    }
    return true;
}

QDBusMessage FMPrivateBus::mockCall(const QString &service, const QString &path, const QString &method,
                                    const QVariantList &args) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Mock", method);
    call.setArguments(args);
    // Blocks without running the event loop. A failure comes back as an error message, so callers
    // check the reply's type.
    return m_bus->call(call);
}
