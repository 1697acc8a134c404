#include "FMDelegate.h"

#include "FMLocalize.h"
#include "platform/FMInstallEnvironment.h"
#include "platform/FMInstances.h"
#include "platform/FMObservers.h"

#include <QMenu>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>
#include "platform/FMNotifier.h"

FMDelegate::FMDelegate(QObject *parent, FMClock &clock) : QObject(parent), _clock(&clock) {
    _terminator = std::make_unique<FMTerminator>([this] { return applicationShouldTerminate(); },
                                                 [this] { applicationWillTerminate(); });
    connect(this, &FMDelegate::BMInstallAPK, this, &FMDelegate::installAPK, Qt::QueuedConnection);
}

FMDelegate::~FMDelegate() {
    // A poll round's background half works on this delegate's tables and files: it ends (its adb
    // calls have time limits) before they go.
    _pollWork->wait();
}

QString FMDelegate::uiLang() const { return FMMainLocalization().language(); }

std::optional<QString> FMDelegate::pick(const nlohmann::json &dict) const {
    return FMMainLocalization().pick(dict);
}
