// Software frames (planar YUV 4:2:0) uploaded into a YV12 texture.
#pragma once

#include "interop/interop.h"

// nullptr on allocation failure (logged).
struct tv_interop *tv_interop_software_new(SDL_Renderer *renderer, struct tv_opengl *opengl,
                                           bool trilinear);
