// Operations of the online services that the core calls; their windows come with those parts.
#include "FMDelegate.h"

void FMDelegate::showSupportConversation(const QString &) {}
void FMDelegate::showUpdate(QObject *) {}
