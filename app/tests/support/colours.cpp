/*
 * Picks the palette entry at the smallest squared RGB distance from a pixel; the earlier entry
 * wins a tie, and an empty palette gives '?'.
 */
#include "colours.h"

namespace tvtest {

char nearest_colour(const uint8_t *p, const NamedColour *palette, size_t count) {
    char best = '?';
    int best_d = 1 << 30;
    for (size_t i = 0; i < count; i++) {
        const NamedColour &c = palette[i];
        int d = (p[0] - c.r) * (p[0] - c.r) + (p[1] - c.g) * (p[1] - c.g)
              + (p[2] - c.b) * (p[2] - c.b);
        if (d < best_d) {
            best_d = d;
            best = c.name;
        }
    }
    return best;
}

}  // namespace tvtest
