/*
 * Gathers quit requests from three sources (direct calls, Qt's Quit event, and process signals)
 * into one termination that ends the event loop at most once. Each request reaches terminate(),
 * which asks the decide callback and then drops the request, finishes at once, or waits for
 * reply(). Signals travel through a pipe, so that the decision runs in the event loop and not
 * inside the handler.
 */
#include "FMTerminator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The self-pipe of the quit signals: written by the handler, read on the main thread. Made once
// per process; never closed, since a signal may come at any moment.
int s_signalPipe[2] = {-1, -1};

// Runs in signal context, so it does nothing but an async-signal-safe write. errno is put back
// because the interrupted code may be about to read it.
void onQuitSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t n = ::write(s_signalPipe[1], &byte, 1);  // a full pipe already has a request in it
    (void)n;
    errno = saved;
}

}  // namespace

FMTerminator::FMTerminator(std::function<FMTerminateReply()> decide,
                           std::function<void()> willTerminate, std::function<void()> exitLoop)
    : m_decide(std::move(decide)), m_willTerminate(std::move(willTerminate)),
      m_exitLoop(std::move(exitLoop)) {
    if (!m_exitLoop)
        m_exitLoop = [] { QCoreApplication::exit(0); };
}

FMTerminator::~FMTerminator() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

// A Later answer only sets m_pending; nothing ends until reply(true) or a further request that is
// answered Now.
void FMTerminator::terminate() {
    if (m_terminated)
        return;
    switch (m_decide()) {
    case FMTerminateReply::Cancel:
        break;
    case FMTerminateReply::Now:
        finish();
        break;
    case FMTerminateReply::Later:
        m_pending = true;
        break;
    }
}

void FMTerminator::reply(bool terminate) {
    if (!m_pending || m_terminated)
        return;
    m_pending = false;
    if (terminate)
        finish();
}

void FMTerminator::finish() {
    // Both flags change before the callbacks run, so a terminate() or reply() made from inside
    // them returns at once and willTerminate cannot run twice.
    m_pending = false;
    m_terminated = true;
    if (m_willTerminate)
        m_willTerminate();
    m_exitLoop();
}

void FMTerminator::routeQtQuit() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

bool FMTerminator::eventFilter(QObject *watched, QEvent *event) {
    // Queued, so the decision runs after this event has been delivered; returning true keeps Qt
    // from acting on the Quit itself.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        // Our termination decides; the loop ends through exitLoop, which posts no Quit event.
        QMetaObject::invokeMethod(this, [this] { terminate(); }, Qt::QueuedConnection);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void FMTerminator::routeQuitSignals() {
    if (m_signalNotifier)
        return;
    // The pipe must exist before the handlers are installed, since they write to it. Non-blocking
    // mode also lets the read loop below stop once the pipe is empty.
    if (s_signalPipe[0] < 0 && ::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_signalNotifier = std::make_unique<QSocketNotifier>(s_signalPipe[0], QSocketNotifier::Read);
    connect(m_signalNotifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char bytes[64];
        ssize_t n;
        bool any = false;
        // Drains everything, so several signals make one request and the newest byte wins: SIGINT
        // then SIGTERM reads as 2, 15 and leaves m_lastSignal at 15.
        while ((n = ::read(s_signalPipe[0], bytes, sizeof bytes)) > 0) {
            m_lastSignal = bytes[n - 1];
            any = true;
        }
        if (any)
            terminate();
    });
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}
