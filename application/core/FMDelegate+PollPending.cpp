// Operations of other subsystems that the poll round calls, each with the least its contract asks
// until the code that owns it exists: the checks have nothing to check yet, and no window or
// dashboard is shown.
#include "FMDelegate.h"

void FMDelegate::updateIdleCheck() {}
void FMDelegate::updateWifiFinder() {}
void FMDelegate::checkPrepNet() {}
void FMDelegate::checkWifiJoin() {}
void FMDelegate::checkAnnouncements() {}
void FMDelegate::updateEscKey() {}
void FMDelegate::updateAwake() {}
bool FMDelegate::dashScreen() { return false; }
void FMDelegate::updateTilesRestarting(bool) {}
bool FMDelegate::gettingStartedVisible() { return false; }
void FMDelegate::updateStatusIcon() {}
void FMDelegate::checkIPads() {}
void FMDelegate::checkAndroidRotation() {}
