/*
 * Picks the folder for a kind of output and writes bytes there under a name not yet taken. The
 * folder comes from a small settings file and is used only after a trial file could be created in
 * it. Writing fills a temporary file first and then links it to the final name. Failures show as
 * the default folder or an empty path.
 */
#include "FMSave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A single write may take only part of the bytes, so the loop moves on by what was taken. An
// interrupted call is retried, and a result of zero counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const QByteArray &bytes) {
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

QString FMDefaultSaveDir(const QString &kind) {
    if (kind == QStringLiteral("rec"))
        return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + QStringLiteral("/Brisko Mirror");
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
}

QString FMSaveDir(const QString &supportDir, const QString &kind, QString *unusable) {
    const QString fallback = FMDefaultSaveDir(kind);
    QString chosen;
    QFile f(supportDir + QStringLiteral("/") + kind + QStringLiteral("dir"));
    // Trimming keeps a trailing newline out of the path. A missing or blank file means the
    // default, with nothing reported as unusable.
    if (f.open(QIODevice::ReadOnly))
        chosen = QString::fromUtf8(f.read(1 << 16)).trimmed();
    if (chosen.isEmpty() || chosen == fallback)
        return fallback;
    if (QFileInfo(chosen).isDir()) {
        // Creating a file also catches read-only mounts, which a look at the folder's existence
        // would miss.
        const QString probe = chosen + QStringLiteral("/.brisko-write-test-%1").arg(::getpid());
        const int fd = ::open(QFile::encodeName(probe).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        ::unlink(QFile::encodeName(probe).constData());
        if (fd >= 0)
            return chosen;
    }
    if (unusable)
        *unusable = chosen;
    return fallback;
}

QString FMWriteNewFile(const QString &base, const QString &extension, const QByteArray &bytes) {
    const QString dir = QFileInfo(base).absolutePath();
    // The temporary file shares the target's folder because a hard link cannot cross file systems.
    // mkostemp replaces the X characters in place, so tmp then holds the real path.
    QByteArray tmp = QFile::encodeName(dir + QStringLiteral("/.brisko-save-XXXXXX"));
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return QString();
    // Syncing before linking brings out late write errors while no final name exists yet.
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    QString written;
    if (ok) {
        ::chmod(tmp.constData(), 0644);
        // With base "a" and extension ".png" the names tried are "a.png", "a (2).png" and so on up
        // to "a (9999).png"; only a taken name leads to the next.
        for (int n = 1; n < 10000; ++n) {
            const QString name = n == 1 ? base + extension : QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(extension);
            if (::link(tmp.constData(), QFile::encodeName(name).constData()) == 0) {
                written = name;
                break;
            }
            if (errno == EPERM || errno == EOPNOTSUPP) {
                // A file system without hard links: create the name exclusively and write it.
                const int out = ::open(QFile::encodeName(name).constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (out < 0 && errno == EEXIST)
                    continue;
                if (out >= 0) {
                    const bool whole = writeAll(out, bytes);
                    ::close(out);
                    if (whole)
                        written = name;
                    else
                        ::unlink(QFile::encodeName(name).constData());
                }
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    ::unlink(tmp.constData());
    return written;
}
