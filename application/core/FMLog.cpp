/*
 * Log lines pass from the delegate through one serial queue to a synchronous append that opens and
 * closes the file for every line. A flush or drain queues an empty task behind the pending lines
 * and waits for it, so it covers just the lines queued earlier. System log lines take a separate
 * path: straight to standard error, or to an installed sink under a mutex.
 */
#include "FMLog.h"

#include "FMDelegate.h"
#include "platform/FMDispatch.h"
#include "platform/FMPaths.h"

#include <QCalendar>
#include <QFile>
#include <QLocale>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

QString FMDateFormatter::string(const QDateTime &date) const {
    // QLocale::c() is Qt's POSIX locale; the Gregorian calendar is given explicitly.
    return QLocale::c().toString(date.toLocalTime(), m_format, QCalendar(QCalendar::System::Gregorian));
}

FMDateFormatter FMFixedDate(const QString &format) { return FMDateFormatter(format); }

void FMAppendLogTo(const QString &path, const QString &line) {
    const QByteArray file = QFile::encodeName(path);
    int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // ENOENT is the one failure that gets a second try, since making the folders can cure it;
    // after other errors the line is dropped.
    if (fd < 0 && errno == ENOENT) {
        // Unlike ~/Library/Logs on macOS, the XDG state folder may not exist yet.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file.toStdString()).parent_path(), ec);
        fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return;
    const QByteArray bytes = line.toUtf8();
    // One write per line keeps lines of several writers (viewers, scripts) from interleaving; a
    // short write is not completed.
    ssize_t n = ::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    (void)n;
    ::close(fd);
}

void FMAppendLog(const QString &line) {
    FMAppendLogTo(QString::fromStdString(FMPaths::logFile()), line);
}

bool FMRotateLog(const QString &path, qint64 limit) {
    const QByteArray file = QFile::encodeName(path);
    struct stat st;
    // A missing log fails stat() and counts as not rotated. A log of exactly `limit` bytes is
    // kept; one byte more rotates it.
    if (::stat(file.constData(), &st) != 0 || st.st_size <= limit)
        return false;
    const QByteArray old = file + ".1";
    // rename() replaces the previous ".1" in one step.
    return ::rename(file.constData(), old.constData()) == 0;
}

static FMQueueRef logQueue() {
    // Allocated once and not deleted, so the queue stays usable while static objects are destroyed
    // at exit.
    static FMQueueRef *q = new FMQueueRef(FMSerialQueue("com.brisko.mirror.log", FMQoS::Utility));
    return *q;
}

void FMLogFlush() {
    logQueue()->sync([] {});
}

bool FMLogDrain(std::chrono::nanoseconds limit) {
    auto group = FMGroup::create();
    group->async(logQueue(), [] {});
    return group->wait(limit, FMRealClock());
}

void FMDrainLogAtExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The queue exists before the handler is registered, so it outlives it.
        logQueue();
        std::atexit([] { FMLogDrain(FMLogExitDrainLimit); });
    });
}

void FMDelegate::appLog(const QString &message) const {
    // The time is taken here and not in the queued task, so the stamp tells when the message was
    // logged even if the write happens later.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            _clock->wallNow().time_since_epoch())
            .count());
    static const FMDateFormatter stamp = FMFixedDate(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QString line = stamp.string(now) + QStringLiteral(" [app] ") + message + QLatin1Char('\n');
    logQueue()->async([line = std::move(line)] { FMAppendLog(line); });
}

static std::mutex s_sinkMutex;
static std::function<void(const QString &)> s_sink;

void FMSystemLog(const QString &line) {
    {
        std::lock_guard g(s_sinkMutex);
        if (s_sink) {
            // The sink runs with the mutex held, so it must not call FMSystemLog() or
            // FMSetSystemLogSink() itself. In return, a replaced sink is no longer running once
            // the setter has returned.
            s_sink(line);
            return;
        }
    }
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    ssize_t n = ::write(STDERR_FILENO, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    (void)n;
}

void FMSetSystemLogSink(std::function<void(const QString &)> sink) {
    std::lock_guard g(s_sinkMutex);
    s_sink = std::move(sink);
}
