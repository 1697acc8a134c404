// The per-user registry of running copies of the application: each copy listens on a local
// socket of its own in a private folder and answers who it is (version, bundle path, pid) and a
// polite request to quit. It stands in for the platform's list of running applications.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <memory>

class QLocalServer;

struct FMInstanceInfo {
    pid_t pid = 0;
    QString version;  // "0" when unknown
    QString bundle;   // "" when unknown
};

class FMInstanceRegistry : public QObject {
    Q_OBJECT
public:
    // `dir` is private to the user (FMPaths::tempDir() + "/instances" in the application).
    FMInstanceRegistry(QString dir, FMInstanceInfo self);
    ~FMInstanceRegistry() override;

    // Starts answering on <dir>/<pid>.sock. False when it cannot listen.
    bool publish();
    // Called on the main thread when another copy asks this one to quit.
    std::function<void()> onQuitRequest;

    // The other copies that answer, each asked within `timeoutMs`; sockets of copies that are
    // gone are removed.
    QList<FMInstanceInfo> others(int timeoutMs = 500) const;
    // Asks the copy to quit; true when it took the request.
    bool askToQuit(pid_t pid, int timeoutMs = 500) const;
    // True while the copy's process exists (and has not ended as a zombie).
    static bool isRunning(pid_t pid);

    QString socketPath(pid_t pid) const;
    const FMInstanceInfo &self() const { return m_self; }

private:
    QString m_dir;
    FMInstanceInfo m_self;
    std::unique_ptr<QLocalServer> m_server;
};
