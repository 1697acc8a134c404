// The state store: settings and markers as small text files under the support folder.
#include "FMDelegate.h"

#include "platform/FMPaths.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

bool validKey(const QString &key) {
    if (key.isEmpty() || key.contains(QChar(0)))
        return false;
    const QStringList parts = key.split(u'/');
    return std::all_of(parts.begin(), parts.end(),
                       [](const QString &p) { return !p.isEmpty() && !p.startsWith(u'.'); });
}

QByteArray native(const QString &path) { return QFile::encodeName(path); }

mode_t currentUmask() {
    // Read from /proc: umask() can only be read by setting it, which would race with other
    // threads creating files.
    static const mode_t mask = [] {
        QFile f(QStringLiteral("/proc/self/status"));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (line.startsWith("Umask:"))
                    return static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
        return static_cast<mode_t>(022);
    }();
    return mask;
}

}  // namespace

bool FMIsValidSerial(const QString &serial) {
    if (serial.isEmpty() || serial.startsWith(u'.') || serial.contains(QStringLiteral("..")))
        return false;
    return std::all_of(serial.begin(), serial.end(), [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
               c == u'.' || c == u'_' || c == u'-';
    });
}

QString FMDelegate::devKey(const QString &serial, const QString &name) {
    if (!FMIsValidSerial(serial))
        return {};
    QString key = QStringLiteral("dev/") + serial;
    if (!name.isEmpty())
        key += u'/' + name;
    return key;
}

QString FMDelegate::path(const QString &key) const {
    if (_sup.isEmpty() || !validKey(key))
        return {};
    return _sup + u'/' + key;
}

QString FMDelegate::read(const QString &key) const {
    const QString p = path(key);
    if (p.isEmpty())
        return QStringLiteral("");
    int fd = ::open(native(p).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("");
    QByteArray data;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            data.append(buf, n);
    ::close(fd);
    if (n < 0)
        return QStringLiteral("");  // unreadable (a folder, or an I/O error)
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(data);
    if (utf8.hasError())
        return QStringLiteral("");
    return text.trimmed();
}

void FMDelegate::write(const QString &value, const QString &key) const {
    if (value.isNull())
        return;
    const QString p = path(key);
    if (p.isEmpty())
        return;
    const QByteArray target = native(p);
    const QByteArray bytes = value.toUtf8();
    // A file that already holds the text is left alone: replacing a file by rename makes the
    // file system flush it, which on the main thread (a poll round's merge writes every
    // device's identity again) costs about a millisecond a file.
    if (int old = ::open(target.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); old >= 0) {
        QByteArray current(bytes.size() + 1, Qt::Uninitialized);
        qsizetype got = 0;
        for (;;) {
            ssize_t n = ::read(old, current.data() + got, static_cast<std::size_t>(current.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
            if (got == current.size())
                break;
        }
        ::close(old);
        if (got == bytes.size() && std::memcmp(current.constData(), bytes.constData(), std::size_t(got)) == 0)
            return;
    }
    const qsizetype slash = target.lastIndexOf('/');
    QByteArray tmpl = target.left(slash + 1) + "." + target.mid(slash + 1) + ".XXXXXX";
    // The temporary file goes into the key's own folder, so the folder must exist already and
    // the rename below replaces the old file in one step.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    bool ok = ::fchmod(fd, 0666 & ~currentUmask()) == 0;
    qsizetype done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += n;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmpl.constData(), target.constData()) != 0)
        ::unlink(tmpl.constData());
}

void FMDelegate::remove(const QString &key) const {
    const QString p = path(key);
    if (p.isEmpty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(native(p).toStdString(), ec);
}

bool FMDelegate::exists(const QString &key) const {
    const QString p = path(key);
    if (p.isEmpty())
        return false;
    struct stat st;
    return ::stat(native(p).constData(), &st) == 0;
}

QStringList FMDelegate::devDirs() const {
    QStringList keys;
    const QString dev = path(QStringLiteral("dev"));
    if (dev.isEmpty())
        return keys;
    // Sorted by name (plain code-unit order) so that every caller sees one stable order.
    QStringList names = QDir(dev).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    std::sort(names.begin(), names.end());
    for (const QString &name : names)
        if (FMIsValidSerial(name) && _sessions.contains(name))
            keys << QStringLiteral("dev/") + name;
    return keys;
}

void FMDelegate::setUpSupportFolder() {
    _sup = QString::fromStdString(FMPaths::supportDir());
    const std::string sup = native(_sup).toStdString();
    const std::string former = FMPaths::formerSupportDir();
    std::error_code ec;
    if (!std::filesystem::exists(sup, ec) && std::filesystem::is_directory(former, ec)) {
        std::filesystem::create_directories(std::filesystem::path(sup).parent_path(), ec);
        std::filesystem::rename(former, sup, ec);
    }
    std::filesystem::create_directories(sup + "/dev", ec);
}
