// Waits for the system's local-network permission question to be answered: browses the
// wireless-debugging service itself (which keeps the question up) and looks at the on-screen
// windows twice a second. Reports once: "alert closed", "no alert" or "timeout".
#pragma once

#include "platform/FMClock.h"
#include "platform/FMDispatch.h"
#include "platform/FMServiceBrowser.h"
#include "platform/FMWindowList.h"

#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class FMLanWatch {
public:
    // Without a browser or window list, Avahi on the system bus and the Linux window list.
    FMLanWatch(FMClock &clock, std::unique_ptr<FMServiceBrowser> browser = nullptr,
               std::unique_ptr<FMWindowList> windows = nullptr);
    ~FMLanWatch();
    void start(std::function<void(const QString &)> log, std::function<void(const QString &)> done);
    void tick();
    void finish(const QString &result);
    void stop();

private:
    FMClock &_clock;
    std::unique_ptr<FMServiceBrowser> _b;
    std::unique_ptr<FMWindowList> _windows;
    std::unique_ptr<FMTimers> _timers;
    FMTimers::Id _t = 0;
    std::function<void(const QString &)> _done, _log;
    QSet<QString> _owners;
    bool _alertSeen = false;
    FMSteady::time_point _start;
    std::optional<FMSteady::time_point> _alertGone;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
