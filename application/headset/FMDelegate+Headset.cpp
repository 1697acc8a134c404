// Operations of the headset controls and presets that the core calls; their windows and device
// commands come with those parts.
#include "FMDelegate.h"

void FMDelegate::toggleAriFor(const HeadsetInfo &) {}
void FMDelegate::showPresetEditor(QObject *) {}
