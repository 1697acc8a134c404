/*
 * Creation logs and returns null, so the caller falls back or fails.
 */
#include "interop/interop_videotoolbox.h"

#include "util/log.h"

struct tv_interop *tv_interop_videotoolbox_new(SDL_Renderer *renderer) {
    (void) renderer;
    LOGD("VideoToolbox is not available on this platform");
    return nullptr;
}
