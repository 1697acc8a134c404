#include "FMElevation.h"

#include "FMProcess.h"

namespace {

int runToEnd(const std::vector<std::string> &argv) {
    FMSpawnSpec spec;
    spec.argv = argv;
    spec.out = FMStdio::Inherit;
    spec.err = FMStdio::Inherit;
    // A password dialog waits for the user: no deadline.
    FMRunResult r = FMRun(spec, {.timeout = FMDuration::zero(), .killAfter = FMDuration::zero(), .onTimeout = {}});
    if (!r.started)
        return -1;
    const int status = r.status.termination();
    return status == 0 ? 0 : (status < 0 ? -1 : status);
}

}  // namespace

int FMPkexecElevator::run(const std::vector<std::string> &argv, const QString &) {
    if (argv.empty())
        return -1;
    std::vector<std::string> full{m_pkexec};
    full.insert(full.end(), argv.begin(), argv.end());
    return runToEnd(full);
}

int FMFakeElevator::run(const std::vector<std::string> &argv, const QString &prompt) {
    {
        std::lock_guard g(m_mutex);
        m_calls.push_back({argv, prompt});
    }
    return direct ? runToEnd(argv) : answer;
}

std::vector<FMFakeElevator::Call> FMFakeElevator::calls() const {
    std::lock_guard g(m_mutex);
    return m_calls;
}
