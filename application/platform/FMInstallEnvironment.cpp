#include "FMInstallEnvironment.h"

#include "FMBundle.h"
#include "FMPaths.h"
#include "FMProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

#include <filesystem>

FMLinuxInstallEnvironment::FMLinuxInstallEnvironment(QString bundle) : m_bundle(std::move(bundle)) {}

QString FMLinuxInstallEnvironment::currentBundle() {
    return m_bundle.isEmpty() ? QString::fromStdString(FMPaths::bundleDir()) : m_bundle;
}

QString FMLinuxInstallEnvironment::home() { return QDir::homePath(); }

bool FMLinuxInstallEnvironment::inBuildTree(const QString &path) {
    for (QDir dir(QFileInfo(path).absolutePath());; ) {
        if (dir.exists(QStringLiteral("CMakeCache.txt")))
            return true;
        if (!dir.cdUp())
            return false;
    }
}

bool FMLinuxInstallEnvironment::writable(const QString &folder) {
    return QFileInfo(folder).isDir() && ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

bool FMLinuxInstallEnvironment::makeFolder(const QString &folder) { return QDir().mkpath(folder); }

bool FMLinuxInstallEnvironment::exists(const QString &path) { return QFileInfo::exists(path); }

QString FMLinuxInstallEnvironment::versionAt(const QString &bundle) {
    return FMReadInfoPlist(bundle + QStringLiteral("/Contents/Info.plist"))
        .value(QStringLiteral("CFBundleShortVersionString"));
}

bool FMLinuxInstallEnvironment::copyBundle(const QString &from, const QString &to, QString *error) {
    std::error_code ec;
    std::filesystem::copy(from.toStdString(), to.toStdString(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                          ec);
    if (ec && error)
        *error = QString::fromStdString(ec.message());
    return !ec;
}

bool FMLinuxInstallEnvironment::trash(const QString &path, QString *error) {
    if (QFile::moveToTrash(path))
        return true;
    if (error)
        *error = QStringLiteral("the trash refused %1").arg(path);
    return false;
}

bool FMLinuxInstallEnvironment::rename(const QString &from, const QString &to, QString *error) {
    std::error_code ec;
    std::filesystem::rename(from.toStdString(), to.toStdString(), ec);
    if (ec && error)
        *error = QString::fromStdString(ec.message());
    return !ec;
}

void FMLinuxInstallEnvironment::removeTree(const QString &path) {
    std::error_code ec;
    std::filesystem::remove_all(path.toStdString(), ec);
}

void FMLinuxInstallEnvironment::registerBundle(const QString &bundle) {
    const QString dir = QFileInfo(QString::fromStdString(FMPaths::supportDir())).path() +
                        QStringLiteral("/applications");
    QDir().mkpath(dir);
    // Exec quoting of the desktop entry format: the path in double quotes, with \ " ` $ escaped.
    QString exe = bundle + QStringLiteral("/Contents/MacOS/BriskoMirror");
    QString quoted;
    for (QChar c : exe) {
        if (c == u'\\' || c == u'"' || c == u'`' || c == u'$')
            quoted += u'\\';
        quoted += c;
    }
    QString value = QStringLiteral("\"") + quoted + u'"';
    value.replace(u'\\', QStringLiteral("\\\\"));  // the entry's own escaping of backslashes
    QSaveFile f(dir + QStringLiteral("/com.brisko.mirror.desktop"));
    if (!f.open(QIODevice::WriteOnly))
        return;
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Brisko Mirror\n"
                                         "Exec=%1\nTerminal=false\nCategories=Utility;\n"
                                         "X-Brisko-Bundle=%2\n")
                              .arg(value, bundle);
    f.write(entry.toUtf8());
    f.commit();
}

void FMLinuxInstallEnvironment::openLater(const QString &bundle, const QString &) {
    FMSpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 1; exec \"$1\"", "sh",
                 (bundle + QStringLiteral("/Contents/MacOS/BriskoMirror")).toStdString()};
    spec.newSession = true;
    FMChild child;
    FMSpawn(spec, child);
}
