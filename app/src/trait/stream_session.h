// The video stream's session header: the size the device encodes at.
#pragma once
#include <cstdint>

struct tv_stream_session {
    uint32_t width;
    uint32_t height;
    // The new size comes from a resize the engine asked for: the window keeps its size.
    bool keep_window_size;
};
