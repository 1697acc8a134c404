// Reading pictures back in tests: the nearest of a few named colours.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tvtest {

struct NamedColour {
    char name;
    int r, g, b;
};

// The name of the palette colour nearest to the pixel (r, g, b bytes).
char nearest_colour(const uint8_t *rgb, const NamedColour *palette, size_t count);

template <size_t N>
char nearest_colour(const uint8_t *rgb, const NamedColour (&palette)[N]) {
    return nearest_colour(rgb, palette, N);
}

}  // namespace tvtest
