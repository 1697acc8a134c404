// The application's end of the engines' dock menus: the com.brisko.mirror.dock signal on the
// session bus. A click counts only from the process that is the device's engine.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QSet>

class FMDelegate;

class FMDockBridge : public QObject {
    Q_OBJECT
public:
    FMDockBridge(FMDelegate *delegate, QDBusConnection bus);
    // False when the bus cannot be listened to.
    bool start();

public Q_SLOTS:
    void message(const QDBusMessage &message);

private:
    FMDelegate *m_delegate;
    QDBusConnection m_bus;
    // Senders already logged as refused.
    QSet<QString> m_refused;
};
