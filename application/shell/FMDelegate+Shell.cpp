// Operations of the user-interface shell that the core calls. Until the shell's windows and
// status item exist, each does the least its contract asks: there is nothing to show yet.
#include "FMDelegate.h"

void FMDelegate::updateBadge() {
    // The dot of the status item; updates and support answers add to this with their parts.
    _badge = _unreadMsg && !notificationsOn();
}

// The Getting-started window does not exist yet: nothing to rebuild.
void FMDelegate::refreshHeadsetsWindow() {}

void FMDelegate::showHeadsets(QObject *) {}
void FMDelegate::showSetup(QObject *) {}
void FMDelegate::showGuideFor(const QString &) {}
void FMDelegate::showGuideKind(const QString &, const QString &) {}
void FMDelegate::showHelperSettings(QObject *) {}
