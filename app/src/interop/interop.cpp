#include "interop/interop.h"
#include <cmath>
#include <algorithm>

#include <cstring>

#include "interop/interop_software.h"
#include "interop/interop_videotoolbox.h"
#include "util/log.h"

#define TV_GL_TEXTURE_MIN_FILTER 0x2801
#define TV_GL_LINEAR_MIPMAP_LINEAR 0x2703
#define TV_GL_TEXTURE_LOD_BIAS 0x8501
#define TV_GL_TEXTURE_MAX_LEVEL 0x813D
// The bias of minified video textures: sharper than the textbook choice of level.
#define TV_MIPMAP_LOD_BIAS -1.0f

enum tv_colorspace tv_interop_colorspace(enum AVColorSpace space, enum AVColorRange range) {
    bool full = range == AVCOL_RANGE_JPEG;
    switch (space) {
        case AVCOL_SPC_RGB:
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_YCGCO:
            return full ? TV_COLORSPACE_BT709_FULL : TV_COLORSPACE_BT709_LIMITED;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return full ? TV_COLORSPACE_BT601_FULL : TV_COLORSPACE_BT601_LIMITED;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return full ? TV_COLORSPACE_BT2020_FULL : TV_COLORSPACE_BT2020_LIMITED;
        default:
            return TV_COLORSPACE_JPEG;
    }
}

SDL_YUV_CONVERSION_MODE tv_interop_yuv_conversion_mode(enum tv_colorspace space) {
    switch (space) {
        case TV_COLORSPACE_BT709_LIMITED:
        case TV_COLORSPACE_BT2020_LIMITED:
            return SDL_YUV_CONVERSION_BT709;
        case TV_COLORSPACE_BT601_LIMITED:
            return SDL_YUV_CONVERSION_BT601;
        case TV_COLORSPACE_BT709_FULL:
        case TV_COLORSPACE_BT601_FULL:
        case TV_COLORSPACE_BT2020_FULL:
        case TV_COLORSPACE_JPEG:
        default:
            return SDL_YUV_CONVERSION_JPEG;
    }
}

struct tv_interop *tv_interop_new(int hwdec, SDL_Renderer *renderer, struct tv_opengl *opengl,
                                  bool trilinear) {
    if (hwdec != 0 && hwdec != 1 && hwdec != 4) {
        LOGE("No compatible interop");
        return nullptr;
    }
#ifndef __APPLE__
    // This platform never has VideoToolbox: only a request for it is worth a word.
    if (hwdec == 0) {
        hwdec = 1;
    }
#endif
    if (hwdec == 0 || hwdec == 4) {
        struct tv_interop *vt = nullptr;
        SDL_RendererInfo info;
        if (!SDL_GetRendererInfo(renderer, &info) && info.name && !strcmp(info.name, "metal")) {
            vt = tv_interop_videotoolbox_new(renderer);
        } else {
            LOGD("VideoToolbox not available: the renderer is not Metal");
        }
        if (vt) {
            return vt;
        }
        if (hwdec == 4) {
            LOGE("VideoToolbox interop unavailable");
            return nullptr;
        }
        LOGI("VideoToolbox interop unavailable");
    }
    struct tv_interop *sw = tv_interop_software_new(renderer, opengl, trilinear);
    if (!sw) {
        LOGI("Software interop failed");
        LOGE("No compatible interop");
        return nullptr;
    }
    return sw;
}

void tv_opengl_enable_mipmaps(struct tv_opengl *opengl, const GLuint textures[3]) {
    for (int i = 0; i < 3; ++i) {
        opengl->BindTexture(GL_TEXTURE_2D, textures[i]);
        opengl->TexParameteri(GL_TEXTURE_2D, TV_GL_TEXTURE_MIN_FILTER,
                              TV_GL_LINEAR_MIPMAP_LINEAR);
        if (!opengl->is_opengles) {
            opengl->TexParameterf(GL_TEXTURE_2D, TV_GL_TEXTURE_LOD_BIAS, TV_MIPMAP_LOD_BIAS);
        }
        if (tv_opengl_has_level_control(opengl)) {
            // Complete without mipmaps until a draw needs them.
            opengl->TexParameteri(GL_TEXTURE_2D, TV_GL_TEXTURE_MAX_LEVEL, 0);
            opengl->TexParameteri(GL_TEXTURE_2D, TV_GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        }
    }
    opengl->BindTexture(GL_TEXTURE_2D, 0);
}

bool tv_opengl_has_level_control(const struct tv_opengl *opengl) {
    return !opengl->is_opengles || opengl->version_major >= 3;
}

unsigned tv_opengl_levels_sampled(const struct tv_opengl *opengl, unsigned plane_w,
                                  unsigned plane_h, float dst_w, float dst_h) {
    if (dst_w <= 0 || dst_h <= 0 || !plane_w || !plane_h) {
        return 0;
    }
    float ratio = std::max((float) plane_w / dst_w, (float) plane_h / dst_h);
    float lambda = std::log2(ratio) + (opengl->is_opengles ? 0.0f : TV_MIPMAP_LOD_BIAS);
    // Up to lambda 0 the sampler magnifies (the base level only); beyond, it blends
    // floor(lambda) and the next level. The margin covers rounding in the renderer: a level
    // it would blend in by less than that weight is not made.
    const float margin = 0.02f;
    if (lambda <= margin) {
        return 0;
    }
    auto needed = (unsigned) std::ceil(lambda);
    unsigned largest = std::max(plane_w, plane_h);
    unsigned levels = 0;
    while (largest > 1) {
        largest >>= 1;
        ++levels;
    }
    return std::min(std::max(needed, 1u), levels);
}

void tv_opengl_set_max_level(struct tv_opengl *opengl, GLuint texture, unsigned level) {
    opengl->BindTexture(GL_TEXTURE_2D, texture);
    opengl->TexParameteri(GL_TEXTURE_2D, TV_GL_TEXTURE_MAX_LEVEL, (GLint) level);
    // Without levels to blend, plain bilinear filtering gives the same picture (the sampler
    // magnifies up to that minification), and a software rasteriser takes its fast path.
    opengl->TexParameteri(GL_TEXTURE_2D, TV_GL_TEXTURE_MIN_FILTER,
                          level ? TV_GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
}
