// Other adb servers, Vysor and the adb diagnosis.
#include "FMDelegate.h"

FMDelegate::ProcessScan FMDelegate::scanProcesses() { return {}; }
void FMDelegate::updateVysor(const QList<pid_t> &) {}
void FMDelegate::updateOtherAdb(const QList<pid_t> &) {}
void FMDelegate::adbAnswered(bool) {}
