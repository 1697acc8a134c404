// The application log, the system log, and the fixed-locale date formatter.
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>

// A date formatter with a fixed pattern, the POSIX locale and the Gregorian calendar in the local
// time zone, so that time stamps and dated file names never follow the user's locale or calendar.
class FMDateFormatter {
public:
    explicit FMDateFormatter(QString format) : m_format(std::move(format)) {}
    QString string(const QDateTime &date) const;
    const QString &format() const { return m_format; }

private:
    QString m_format;
};
FMDateFormatter FMFixedDate(const QString &format);

// Size above which the log is rotated at launch (5 MiB).
inline constexpr qint64 FMLogRotateLimit = 5242880;

// Appends one finished line (with its own line end) to the application log with one write,
// creating the file (mode 0644) and its folder when missing. A line that cannot be written is
// dropped. Synchronous; the log queue and the viewer process use it.
void FMAppendLog(const QString &line);
// The same, into the log file at `path`.
void FMAppendLogTo(const QString &path, const QString &line);

// At launch: when the log is larger than the limit, "<log>.1" is replaced by it and the next line
// starts a new file. True when it rotated.
bool FMRotateLog(const QString &path, qint64 limit = FMLogRotateLimit);

// Waits until every line handed to the log queue so far has been written.
void FMLogFlush();
// The same, for at most `limit` of real time (it bounds real writes); true when all were written.
bool FMLogDrain(std::chrono::nanoseconds limit);
// How long the end of the process waits for queued lines.
inline constexpr std::chrono::seconds FMLogExitDrainLimit{2};
// Makes the end of the process through exit() or a return from main wait (FMLogExitDrainLimit
// at most) for the lines still queued, so that the last lines before a quit are not lost. Once
// per process; the entry calls it first thing.
void FMDrainLogAtExit();

// A line for the system log instead of the application log. On Linux it goes to standard error,
// which the session's journal collects for a desktop application. Tests may catch the lines.
void FMSystemLog(const QString &line);
void FMSetSystemLogSink(std::function<void(const QString &)> sink);
