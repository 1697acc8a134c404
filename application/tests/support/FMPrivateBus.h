// A D-Bus daemon of the test's own (tests run in parallel, and a name can have one owner per
// bus) with python3-dbusmock services on it, standing in for the system bus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

class FMPrivateBus {
public:
    // Starts the daemon with its socket under `dir`; false (with the reason) when it fails.
    bool start(const std::string &dir, std::string *error);
    ~FMPrivateBus();
    // Runs dbusmock with the template (a name of dbusmock's own or a file path) as a system
    // service on this bus, and waits until `busName` has an owner.
    bool startMock(const QString &templ, const QString &busName, std::string *error,
                   const QString &parameters = QString());
    QDBusConnection &bus() { return *m_bus; }
    const QString &address() const { return m_address; }
    // Calls a method of org.freedesktop.DBus.Mock on the service's object.
    QDBusMessage mockCall(const QString &service, const QString &path, const QString &method,
                          const QVariantList &args = {});

private:
    QProcess m_daemon;
    std::vector<std::unique_ptr<QProcess>> m_mocks;
    QString m_address;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_bus;
};
