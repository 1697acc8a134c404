// Sizes and points of the device frame, and a point tied to the frame size it refers to.
#pragma once
#include <cstdint>

struct tv_size {
    uint16_t width;
    uint16_t height;
};

struct tv_point {
    int32_t x;
    int32_t y;
};

// The device scales the point from screen_size to its own display.
struct tv_position {
    struct tv_size screen_size;
    struct tv_point point;
};
