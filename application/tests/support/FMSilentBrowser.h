// A service browser that never announces anything: for tests whose headsets are found by the
// unicast probe, or listed by the test itself.
#pragma once

#include "platform/FMServiceBrowser.h"

class FMSilentBrowser : public FMServiceBrowser {
public:
    void start(const QString &, const QString &) override {}
    void stop() override {}
    void resolve(const QString &, int, std::function<void(const QList<FMResolvedAddress> &)>,
                 std::function<void()>) override {}
    void cancelResolve(const QString &) override {}
};
