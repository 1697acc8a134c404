#include "util/tick.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

tv_tick tv_tick_now(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts)) {
        // The clock cannot fail on a working system; going on would corrupt every deadline.
        fprintf(stderr, "CRITICAL: Clock reading failure\n");
        abort();
    }
    return (tv_tick) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

uint32_t tv_tick_ms_until(tv_tick deadline) {
    tv_tick remaining = deadline - tv_tick_now();
    if (remaining <= 0) {
        return 0;
    }
    tv_tick ms = (remaining + 999) / 1000;
    return ms > UINT32_MAX ? UINT32_MAX : (uint32_t) ms;
}
