// The device tracker: one long-lived "host:track-devices" connection to the application's adb
// server on a thread of its own. Each list the server streams is reduced to the USB devices; when
// that list differs from the last one, `changed` gets its lines. It reconnects after any failure,
// a second later, for as long as it runs.
#pragma once

#include "platform/FMClock.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The lines ("serial<TAB>state...") of one list that name a USB device (no host:port, no
// multicast-DNS "adb-" name; emulator serials stay), sorted. Bytes that are not UTF-8 become
// U+FFFD.
QStringList FMTrackerUSBLines(const QByteArray &payload);
// A frame's length prefix: exactly four hex digits (either case); false for anything else.
bool FMTrackerFrameLength(const QByteArray &digits, std::size_t &length);

class FMDeviceTracker {
public:
    struct Options {
        int port = 0;                           // the adb server on 127.0.0.1
        std::function<bool()> quitting;         // read before every frame
        std::function<void(QStringList)> changed;  // called on the tracker's thread
        FMClock *clock = nullptr;               // for the pause before reconnecting
        // How long a read blocks before the quit flag is looked at again.
        std::chrono::milliseconds receiveTimeout{2000};
    };
    explicit FMDeviceTracker(Options options);
    // Stops the thread and waits for it.
    ~FMDeviceTracker();
    FMDeviceTracker(const FMDeviceTracker &) = delete;
    FMDeviceTracker &operator=(const FMDeviceTracker &) = delete;

    void start();
    // Ends the loop at once (an open connection is shut down) and joins the thread.
    void stop();

    // Connections that got "OKAY" so far, and the attempts (successful or not).
    int sessions() const { return m_sessions; }
    int attempts() const { return m_attempts; }
    // Receive time-outs while waiting for a frame, and whether the loop still runs.
    int timeouts() const { return m_timeouts; }
    bool running() const { return m_running; }

private:
    void loop();
    // One connection: false when it ended (for whatever reason).
    void session();
    // Reads exactly n bytes into out, across receive time-outs; false on close, error or stop.
    bool readExact(int fd, std::size_t n, QByteArray &out);
    bool stopping();
    void pause();

    Options m_options;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_fd{-1};
    std::atomic<int> m_sessions{0};
    std::atomic<int> m_attempts{0};
    std::atomic<int> m_timeouts{0};
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_listener = 0;
    std::optional<QString> m_last;
};
