// The icon loader over any file given as the window icon: FFmpeg's PNG decoder, the format
// conversion and the SDL surface made from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <SDL2/SDL.h>

#include "icon.h"
#include "fuzz_quiet.h"
#include "util/log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    av_log_set_level(AV_LOG_QUIET);
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-icon-XXXXXX";
    if (!mkdtemp(templ.data())) {
        abort();
    }
    dir = templ;
    setenv("TESSVIEW_ICON_DIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) {
        return -1;
    }
    std::string path = dir + "/fuzz.png";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    SDL_Surface *icon = tv_icon_load("fuzz.png");
    if (icon) {
        if (icon->w <= 0 || icon->h <= 0 || !icon->pixels) {
            abort();
        }
        // The last pixel row must be readable.
        volatile uint8_t last = ((const uint8_t *) icon->pixels)[(size_t) (icon->h - 1) * (size_t) icon->pitch];
        (void) last;
        tv_icon_destroy(icon);
    }
    return 0;
}
