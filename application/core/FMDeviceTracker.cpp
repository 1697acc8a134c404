/*
 * Runs a worker thread that alternates between session(), which holds one socket to the local adb
 * server, and pause(). Within a session each frame passes through readExact(),
 * FMTrackerFrameLength() and FMTrackerUSBLines(), and the result is compared with m_last. stop()
 * may come from another thread, so m_mutex covers publishing, shutting down and closing m_fd.
 */
#include "FMDeviceTracker.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace std::chrono_literals;

namespace {

// A frame above this is a broken stream, not a device list.
constexpr std::size_t kMaxFrame = 0x10000;
// The prefix is the length of the text after it in hex: 0x12 is 18 characters.
const char kRequest[] = "0012host:track-devices";

}  // namespace

bool FMTrackerFrameLength(const QByteArray &digits, std::size_t &length) {
    length = 0;
    for (const char c : digits) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        // Each digit shifts the earlier ones up by four bits: "001f" gives 0, 0, 1, then 1 * 16 +
        // 15 = 31.
        length = length * 16 + static_cast<std::size_t>(v);
    }
    return digits.size() == 4;
}

QStringList FMTrackerUSBLines(const QByteArray &payload) {
    QStringList kept;
    for (const QString &line : QString::fromUtf8(payload).split(u'\n')) {
        const qsizetype tab = line.indexOf(u'\t');
        // Also drops the empty piece that split() leaves after a final newline.
        if (tab < 0)
            continue;
        const QStringView serial = QStringView(line).left(tab);
        // Network devices and devices named by multicast DNS come and go with Wi-Fi, which the
        // poll round follows by itself. Emulator serials are how simulated cabled devices
        // appear here, so they count as USB devices.
        if (serial.contains(u':') || serial.startsWith(QLatin1String("adb-")))
            continue;
        kept << line;
    }
    // Sorting makes two lists equal when the server merely reports the same lines in another
    // order.
    kept.sort();
    return kept;
}

FMDeviceTracker::FMDeviceTracker(Options options) : m_options(std::move(options)) {
    if (!m_options.clock)
        m_options.clock = &FMClockNow();
    // Wakes pause() when the clock is advanced, so that it compares its deadline with the new
    // time.
    m_listener = m_options.clock->addAdvanceListener([this] {
        std::lock_guard g(m_mutex);
        m_cv.notify_all();
    });
}

FMDeviceTracker::~FMDeviceTracker() {
    stop();
    m_options.clock->removeAdvanceListener(m_listener);
}

void FMDeviceTracker::start() {
    if (m_thread.joinable())
        return;
    m_stop = false;
    // Set before the thread exists, so running() is already true when start() returns.
    m_running = true;
    m_thread = std::thread([this] {
        loop();
        m_running = false;
    });
}

void FMDeviceTracker::stop() {
    {
        std::lock_guard g(m_mutex);
        m_stop = true;
        // Wakes a recv() blocked in the worker. The descriptor is only shut down here; session()
        // closes it.
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        m_cv.notify_all();
    }
    // A call from the `changed` callback runs on the worker itself, which cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

bool FMDeviceTracker::stopping() {
    // pause() calls this with m_mutex held, so `quitting` must not call stop(), which locks the
    // same mutex.
    return m_stop || (m_options.quitting && m_options.quitting());
}

void FMDeviceTracker::loop() {
    pthread_setname_np(pthread_self(), "bm-tracker");
    while (!stopping()) {
        session();
        if (stopping())
            break;
        pause();
    }
}

void FMDeviceTracker::pause() {
    FMClock &clock = *m_options.clock;
    const FMSteady::time_point deadline = clock.now() + 1s;
    std::unique_lock lock(m_mutex);
    while (!stopping() && clock.now() < deadline)
        clock.waitUntil(m_cv, lock, deadline);
}

bool FMDeviceTracker::readExact(int fd, std::size_t n, QByteArray &out) {
    out.clear();
    char buf[4096];
    while (static_cast<std::size_t>(out.size()) < n) {
        // Never asks for more than the rest of n, so the next frame's bytes stay in the socket.
        const std::size_t want = std::min(sizeof buf, n - static_cast<std::size_t>(out.size()));
        const ssize_t r = ::recv(fd, buf, want, 0);
        if (r > 0) {
            out.append(buf, r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A receive time-out: what was read so far stays, unless the application quits.
            ++m_timeouts;
            if (stopping())
                return false;
        } else {
            return false;
        }
    }
    return true;
}

void FMDeviceTracker::session() {
    ++m_attempts;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    {
        std::lock_guard g(m_mutex);
        // Checked under the lock that stop() takes: either stop() finds m_fd and shuts it down, or
        // this sees m_stop.
        if (m_stop) {
            ::close(fd);
            return;
        }
        m_fd = fd;
    }
    const auto ms = m_options.receiveTimeout.count();
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    const timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_options.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray data;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof kRequest - 1) &&
        readExact(fd, 4, data) && data == "OKAY") {
        ++m_sessions;
        for (;;) {
            std::size_t length = 0;
            if (stopping() || !readExact(fd, 4, data) || !FMTrackerFrameLength(data, length) ||
                length > kMaxFrame)
                break;
            if (!readExact(fd, length, data))
                break;
            const QStringList lines = FMTrackerUSBLines(data);
            const QString joined = lines.join(u'\n');
            // The first list of a run only sets the baseline; reconnections compare with the
            // list from before.
            if (m_last && *m_last != joined && m_options.changed)
                m_options.changed(lines);
            // Kept across sessions, so a change that happened while disconnected is reported by
            // the first list after reconnecting.
            m_last = joined;
        }
    }
    // Clearing m_fd and closing under one lock keeps stop() from shutting down a reused descriptor
    // number.
    std::lock_guard g(m_mutex);
    m_fd = -1;
    ::close(fd);
}
