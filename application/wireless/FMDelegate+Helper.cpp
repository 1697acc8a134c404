// The companion app's install action, called from note actions; it comes with the companion app.
#include "FMDelegate.h"

void FMDelegate::installHelperFor(const HeadsetInfo &) {}
