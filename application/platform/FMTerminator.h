// How the application is asked to quit and answers: the platform's terminate request with the
// delegate's decision (now, cancel, or later with one reply), and the stand-ins for the system's
// quit requests on Linux: Qt's own quit (a session manager, QCoreApplication::quit) and the
// signals SIGTERM, SIGINT and SIGHUP, which all go into the same termination.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

// The delegate's answer to a terminate request (the platform's values).
enum class FMTerminateReply { Cancel = 0, Now = 1, Later = 2 };

class FMTerminator : public QObject {
    Q_OBJECT
public:
    // `decide` answers each request; `willTerminate` runs once, right before the event loop is
    // told to end (with `exitLoop`, QCoreApplication::exit(0) unless a test gives another).
    FMTerminator(std::function<FMTerminateReply()> decide, std::function<void()> willTerminate,
                 std::function<void()> exitLoop = {});
    ~FMTerminator() override;

    // A terminate request. While an answer "later" is pending, a new request asks again (the
    // delegate decides whether it answers now).
    void terminate();
    // The pending answer "later": true terminates, false goes on running. Ignored when none is
    // pending, and after the application has terminated.
    void reply(bool terminate);
    bool replyPending() const { return m_pending; }
    bool terminated() const { return m_terminated; }

    // Qt's own quit requests (QEvent::Quit) become terminate requests instead of closing every
    // window and ending the loop.
    void routeQtQuit();
    // SIGTERM, SIGINT and SIGHUP become terminate requests on the main thread (a self-pipe:
    // the handler only writes one byte). The last signal is remembered for the log.
    void routeQuitSignals();
    int lastSignal() const { return m_lastSignal; }

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void finish();

    std::function<FMTerminateReply()> m_decide;
    std::function<void()> m_willTerminate;
    std::function<void()> m_exitLoop;
    bool m_pending = false;
    bool m_terminated = false;
    int m_lastSignal = 0;
    std::unique_ptr<QSocketNotifier> m_signalNotifier;
};
