// Hardware frames of VideoToolbox wrapped without copy. Only macOS has it: here creation always
// fails, and the table entry exists so that the choice logic stays the same.
#pragma once

#include "interop/interop.h"

struct tv_interop *tv_interop_videotoolbox_new(SDL_Renderer *renderer);
