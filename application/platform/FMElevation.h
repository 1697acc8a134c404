// Running one program with administrator rights after an administrator's password (the update's
// swap step). The Linux backend is pkexec; the fake records what it was asked to run and either
// answers as told or runs the program without elevation.
#pragma once

#include <QString>

#include <mutex>
#include <string>
#include <vector>

class FMElevator {
public:
    virtual ~FMElevator() = default;
    // Runs argv (argv[0] a path, no shell, each argument one word) with administrator rights,
    // asking with `prompt` where the backend can show one. Blocks until it has ended. 0 when it
    // ran and exited with 0; otherwise an error number: the program's exit status or the
    // backend's own code (pkexec: 126 when the dialog was dismissed, 127 when not authorised), -1
    // when the backend could not be started at all.
    virtual int run(const std::vector<std::string> &argv, const QString &prompt) = 0;
};

// pkexec. Its password dialog shows polkit's own message: pkexec takes no prompt text.
class FMPkexecElevator final : public FMElevator {
public:
    explicit FMPkexecElevator(std::string pkexec = "/usr/bin/pkexec") : m_pkexec(std::move(pkexec)) {}
    int run(const std::vector<std::string> &argv, const QString &prompt) override;

private:
    std::string m_pkexec;
};

class FMFakeElevator final : public FMElevator {
public:
    struct Call {
        std::vector<std::string> argv;
        QString prompt;
    };
    // Direct: run the program as it is, without elevation, and answer its termination status.
    // Otherwise answer `answer` without running anything.
    bool direct = false;
    int answer = 0;

    int run(const std::vector<std::string> &argv, const QString &prompt) override;
    std::vector<Call> calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};
