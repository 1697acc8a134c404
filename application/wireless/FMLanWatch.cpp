#include "FMLanWatch.h"

#include "FMLocalize.h"

#include <unistd.h>

using namespace std::chrono_literals;

namespace {
const QSet<QString> &alertOwners() {
    static const QSet<QString> owners{"UserNotificationCenter"};
    return owners;
}
}  // namespace

FMLanWatch::FMLanWatch(FMClock &clock, std::unique_ptr<FMServiceBrowser> browser, std::unique_ptr<FMWindowList> windows)
    : _clock(clock), _b(std::move(browser)), _windows(std::move(windows)) {
    if (!_b)
        _b = std::make_unique<FMAvahiBrowser>();
    if (!_windows)
        _windows = std::make_unique<FMLinuxWindowList>();
}

FMLanWatch::~FMLanWatch() {
    *_alive = false;
    stop();
}

void FMLanWatch::start(std::function<void(const QString &)> log, std::function<void(const QString &)> done) {
    _log = std::move(log);
    _done = std::move(done);
    _owners.clear();
    _start = _clock.now();
    _b->onRefused = [this](const QString &error) {
        if (_log)
            _log(FMFormat("local network: browse refused %@", {error}));
    };
    _b->onSearching = [this] {
        if (_log)
            _log("local network: browse searching");
    };
    _b->onFound = [this](const QString &) {
        if (_log)
            _log("local network: browse found a service");
    };
    _b->start("_adb-tls-connect._tcp.", "local.");
    _timers = std::make_unique<FMTimers>(_clock);
    std::weak_ptr<bool> alive = _alive;
    _t = _timers->every(500ms, FMMainQueue(), [this, alive] {
        if (alive.lock() && *alive.lock())
            tick();
    });
}

void FMLanWatch::tick() {
    bool present = false;
    for (const FMScreenWindow &w : _windows->onScreen()) {
        if (w.pid == ::getpid() || w.layer < 1 || w.layer > 999)
            continue;
        const QString owner = FMFormat("%@@%d", {w.owner.isEmpty() ? QStringLiteral("?") : w.owner, w.layer});
        if (!_owners.contains(owner)) {
            _owners.insert(owner);
            if (_log)
                _log(FMFormat("local network: window %@", {owner}));
        }
        if (alertOwners().contains(w.owner))
            present = true;
    }
    const auto now = _clock.now();
    if (present) {
        _alertSeen = true;
        _alertGone.reset();
    } else if (_alertSeen) {
        if (_alertGone && now - *_alertGone > 800ms) {
            finish("alert closed");
            return;
        }
        if (!_alertGone)
            _alertGone = now;
    }
    const auto elapsed = now - _start;
    if (!_alertSeen && elapsed > 10s)
        finish("no alert");
    else if (elapsed > 180s)
        finish("timeout");
}

void FMLanWatch::finish(const QString &result) {
    if (!_done)
        return;
    auto done = std::exchange(_done, {});
    const double seconds = std::chrono::duration<double>(_clock.now() - _start).count();
    if (_log)
        _log(FMFormat("local network: answered (%@) after %.1f s", {result, seconds}));
    stop();
    done(result);
}

void FMLanWatch::stop() {
    if (_timers && _t)
        _timers->cancel(_t);
    _t = 0;
    if (_b) {
        _b->onFound = nullptr;
        _b->onRefused = nullptr;
        _b->onSearching = nullptr;
        _b->stop();
    }
}
