#include "FMInstances.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

// One request line, one answer line.
QByteArray ask(const QString &socket, const QByteArray &request, int timeoutMs) {
    QLocalSocket s;
    s.connectToServer(socket);
    if (!s.waitForConnected(timeoutMs))
        return {};
    s.write(request + '\n');
    if (!s.waitForBytesWritten(timeoutMs))
        return {};
    QByteArray line;
    while (!line.contains('\n')) {
        if (!s.waitForReadyRead(timeoutMs))
            return {};
        line += s.readAll();
        if (line.size() > 65536)
            return {};
    }
    return line.left(line.indexOf('\n'));
}

}  // namespace

FMInstanceRegistry::FMInstanceRegistry(QString dir, FMInstanceInfo self)
    : m_dir(std::move(dir)), m_self(std::move(self)) {}

FMInstanceRegistry::~FMInstanceRegistry() {
    if (m_server) {
        m_server->close();
        QFile::remove(socketPath(m_self.pid));
    }
}

QString FMInstanceRegistry::socketPath(pid_t pid) const {
    return m_dir + QStringLiteral("/%1.sock").arg(pid);
}

bool FMInstanceRegistry::publish() {
    if (m_dir.isEmpty() || !QDir().mkpath(m_dir))
        return false;
    ::chmod(QFile::encodeName(m_dir).constData(), 0700);
    const QString path = socketPath(m_self.pid);
    QLocalServer::removeServer(path);  // a socket left by an earlier process with this pid
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *s = m_server->nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, s, [this, s] {
                if (!s->canReadLine()) {
                    if (s->bytesAvailable() > 1024)
                        s->abort();
                    return;
                }
                const QByteArray request = s->readLine().trimmed();
                if (request == "info") {
                    QJsonObject o{{QStringLiteral("pid"), qint64(m_self.pid)},
                                  {QStringLiteral("version"), m_self.version},
                                  {QStringLiteral("bundle"), m_self.bundle}};
                    s->write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
                } else if (request == "quit") {
                    s->write("ok\n");
                    if (onQuitRequest)
                        QMetaObject::invokeMethod(this, [this] { onQuitRequest(); }, Qt::QueuedConnection);
                } else {
                    s->write("?\n");
                }
                s->flush();
            });
        }
    });
    return true;
}

QList<FMInstanceInfo> FMInstanceRegistry::others(int timeoutMs) const {
    QList<FMInstanceInfo> out;
    const QStringList sockets = QDir(m_dir).entryList({QStringLiteral("*.sock")}, QDir::System | QDir::Files);
    for (const QString &name : sockets) {
        bool ok = false;
        const pid_t pid = static_cast<pid_t>(name.chopped(5).toLongLong(&ok));
        if (!ok || pid <= 0 || pid == m_self.pid)
            continue;
        const QByteArray answer = ask(m_dir + u'/' + name, "info", timeoutMs);
        const QJsonObject o = QJsonDocument::fromJson(answer).object();
        if (o.isEmpty() || o.value(QStringLiteral("pid")).toInteger() != pid) {
            if (!isRunning(pid))
                QFile::remove(m_dir + u'/' + name);  // the copy is gone
            continue;
        }
        FMInstanceInfo info;
        info.pid = pid;
        info.version = o.value(QStringLiteral("version")).toString(QStringLiteral("0"));
        if (info.version.isEmpty())
            info.version = QStringLiteral("0");
        info.bundle = o.value(QStringLiteral("bundle")).toString();
        out << info;
    }
    return out;
}

bool FMInstanceRegistry::askToQuit(pid_t pid, int timeoutMs) const {
    return ask(socketPath(pid), "quit", timeoutMs) == "ok";
}

bool FMInstanceRegistry::isRunning(pid_t pid) {
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // A zombie has ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype paren = text.lastIndexOf(')');
    return paren < 0 || text.mid(paren + 2, 1) != "Z";
}
