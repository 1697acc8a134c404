// The system events that start-up observes, as Linux gives them: the computer going to sleep
// and waking (logind's PrepareForSleep on the system bus) and another application becoming
// active (the X11 root window's _NET_ACTIVE_WINDOW; nothing without X11).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class FMSleepWatch : public QObject {
    Q_OBJECT
public:
    // Listens on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) for logind's PrepareForSleep.
    explicit FMSleepWatch(QObject *parent = nullptr);
    bool listening() const { return m_listening; }
    std::function<void()> onWillSleep;
    std::function<void()> onDidWake;

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    bool m_listening = false;
};

// Another application became active: the active window of the X11 root changed to a window
// that is not ours.
class FMActivationWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit FMActivationWatch(QObject *parent = nullptr);
    ~FMActivationWatch() override;
    bool active() const { return m_active; }
    std::function<void()> onOtherActivated;
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *result) override;

private:
    bool m_active = false;
    unsigned m_atom = 0;
    unsigned m_root = 0;
};
