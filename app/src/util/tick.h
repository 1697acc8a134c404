// The engine's clock: signed microseconds of the monotonic clock.
#pragma once

#include <cstdint>

typedef int64_t tv_tick;

#define TV_TICK_FREQ 1000000
#define TV_TICK_FROM_SEC(s) ((tv_tick) (s) * 1000000)
#define TV_TICK_FROM_MS(ms) ((tv_tick) (ms) * 1000)
#define TV_TICK_FROM_US(us) ((tv_tick) (us))
#define TV_TICK_TO_MS(t) ((t) / 1000)
#define TV_TICK_TO_US(t) (t)

tv_tick tv_tick_now(void);

// Milliseconds to wait for a deadline, rounded up; 0 when it has passed.
uint32_t tv_tick_ms_until(tv_tick deadline);
