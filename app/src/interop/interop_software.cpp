/*
 * Uploads planar YUV frames into one SDL texture and, when trilinear filtering is on, keeps
 * mipmaps of its three planes for minified drawing. Import replaces the texture when the frame
 * size changes, uploads the pixels and marks the mipmap levels stale. The draw preparation then
 * makes the levels that the target rectangle needs; without level control, import makes them all
 * itself. The per-plane max_level and made_level arrays carry this state between the two steps.
 */
#include "interop/interop_software.h"

#include <cstdlib>

#include "util/log.h"

// The cleared pointer lets reset, destroy and a failed creation call this in any order without
// freeing the texture twice.
static void destroy_texture(struct tv_interop *interop) {
    if (interop->texture) {
        SDL_DestroyTexture(interop->texture);
        interop->texture = nullptr;
    }
    interop->texture_width = 0;
    interop->texture_height = 0;
}

// SDL2 has no texture properties: binding a YUV texture puts its planes on units 0, 1 and 2.
static bool get_texture_ids(struct tv_interop *interop) {
    struct tv_opengl *gl = interop->opengl;
    if (SDL_GL_BindTexture(interop->texture, nullptr, nullptr)) {
        LOGE("Could not get texture properties: %s", SDL_GetError());
        return false;
    }
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        GLint id = 0;
        gl->ActiveTexture(GL_TEXTURE0 + i);
        gl->GetIntegerv(GL_TEXTURE_BINDING_2D, &id);
        interop->texture_ids[i] = (GLuint) id;
        // A zero name means that the unit has no texture bound. The loop goes on regardless, so
        // that the unit reset and the unbinding below still run.
        if (!id) {
            ok = false;
        }
    }
    gl->ActiveTexture(GL_TEXTURE0);
    SDL_GL_UnbindTexture(interop->texture);
    if (!ok) {
        LOGE("Could not get texture id: %s", SDL_GetError());
    }
    return ok;
}

// On failure the texture is left null, so the next import tries to create it again.
static bool create_texture(struct tv_interop *interop, const AVFrame *frame) {
    uint16_t w = (uint16_t) frame->width;
    uint16_t h = (uint16_t) frame->height;
    enum tv_colorspace space = tv_interop_colorspace(frame->colorspace, frame->color_range);
    LOGV("Creating new texture: size=%hux%hu color_space=%d ", w, h, (int) space);
    // The conversion mode is global in SDL2; only one video texture exists at a time.
    SDL_SetYUVConversionMode(tv_interop_yuv_conversion_mode(space));
    interop->texture = SDL_CreateTexture(interop->renderer, SDL_PIXELFORMAT_YV12,
                                         SDL_TEXTUREACCESS_STATIC, w, h);
    if (!interop->texture) {
        LOGD("Could not create texture: %s", SDL_GetError());
        return false;
    }
    interop->texture_width = w;
    interop->texture_height = h;
    if (interop->trilinear) {
        if (!get_texture_ids(interop)) {
            destroy_texture(interop);
            return false;
        }
        tv_opengl_enable_mipmaps(interop->opengl, interop->texture_ids);
        interop->level_control = tv_opengl_has_level_control(interop->opengl);
        // With level control, zero matches the GL_TEXTURE_MAX_LEVEL just set, which lets the draw
        // skip the GL call while no level is needed.
        for (int i = 0; i < 3; ++i) {
            interop->max_level[i] = 0;
            interop->made_level[i] = 0;
        }
    }
    LOGI("Texture: %hux%hu", w, h);
    return true;
}

static bool software_import(struct tv_interop *interop, const AVFrame *frame) {
    if (interop->texture && (interop->texture_width != frame->width
                             || interop->texture_height != frame->height)) {
        destroy_texture(interop);
    }
    if (!interop->texture && !create_texture(interop, frame)) {
        return false;
    }
    // The planes are passed separately as Y, U, V, so the V-before-U layout of YV12 does not
    // matter here. The line sizes may exceed the plane widths because of padding.
    if (SDL_UpdateYUVTexture(interop->texture, nullptr, frame->data[0], frame->linesize[0],
                             frame->data[1], frame->linesize[1], frame->data[2],
                             frame->linesize[2])) {
        LOGD("Could not update texture: %s", SDL_GetError());
        return false;
    }
    if (interop->trilinear) {
        if (interop->level_control) {
            // Made by the next draw, as far as it needs them.
            for (int i = 0; i < 3; ++i) {
                interop->made_level[i] = 0;
            }
        } else {
            struct tv_opengl *gl = interop->opengl;
            for (int i = 0; i < 3; ++i) {
                gl->BindTexture(GL_TEXTURE_2D, interop->texture_ids[i]);
                gl->GenerateMipmap(GL_TEXTURE_2D);
            }
            gl->BindTexture(GL_TEXTURE_2D, 0);
        }
    }
    return true;
}

static void software_prepare_draw(struct tv_interop *interop, float dst_w, float dst_h) {
    if (!interop->trilinear || !interop->level_control || !interop->texture) {
        return;
    }
    struct tv_opengl *gl = interop->opengl;
    // SDL keeps its own record of the units and bindings of its last draw: whatever is
    // touched here is put back.
    GLint active = GL_TEXTURE0;
    GLint bound = 0;
    gl->GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    gl->ActiveTexture(GL_TEXTURE0);
    gl->GetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    // YV12: a full-size luma plane, then two chroma planes of half the size (rounded up).
    unsigned w = interop->texture_width;
    unsigned h = interop->texture_height;
    // A 1919x1079 picture has chroma planes of 960x540.
    const unsigned sizes[3][2] = {{w, h}, {(w + 1) / 2, (h + 1) / 2}, {(w + 1) / 2, (h + 1) / 2}};
    for (int i = 0; i < 3; ++i) {
        // On desktop OpenGL, 1920x1080 drawn into 480x270 is a luma ratio of 4: log2 gives 2, the
        // bias leaves 1, so one level. Chroma has a ratio of 2, which ends at 0: no level.
        unsigned needed = tv_opengl_levels_sampled(gl, sizes[i][0], sizes[i][1], dst_w, dst_h);
        // Must come before GenerateMipmap, which makes levels only up to the texture's maximum.
        if (needed != interop->max_level[i]) {
            tv_opengl_set_max_level(gl, interop->texture_ids[i], needed);
            interop->max_level[i] = (uint8_t) needed;
        }
        // Redrawing the same upload at an equal or larger size reuses its levels; only a smaller
        // rectangle that needs a deeper level generates again.
        if (needed > interop->made_level[i]) {
            gl->BindTexture(GL_TEXTURE_2D, interop->texture_ids[i]);
            gl->GenerateMipmap(GL_TEXTURE_2D);
            interop->made_level[i] = (uint8_t) needed;
        }
    }
    // The binding was read from unit 0, so it is restored before the active unit changes.
    gl->BindTexture(GL_TEXTURE_2D, (GLuint) bound);
    gl->ActiveTexture((GLenum) active);
}

static void software_reset(struct tv_interop *interop) {
    destroy_texture(interop);
}

static void software_destroy(struct tv_interop *interop) {
    destroy_texture(interop);
}

static const struct tv_interop_ops software_ops = {
    .import = software_import,
    .reset = software_reset,
    .destroy = software_destroy,
    .prepare_draw = software_prepare_draw,
};

struct tv_interop *tv_interop_software_new(SDL_Renderer *renderer, struct tv_opengl *opengl,
                                           bool trilinear) {
    // Zeroed memory gives the null texture that makes the first import create one.
    auto *interop = (struct tv_interop *) calloc(1, sizeof(struct tv_interop));
    if (!interop) {
        LOG_OOM();
        return nullptr;
    }
    interop->name = "software";
    interop->hw_device_type = AV_HWDEVICE_TYPE_NONE;
    interop->pix_fmt = AV_PIX_FMT_YUV420P;
    interop->ops = &software_ops;
    interop->renderer = renderer;
    interop->opengl = opengl;
    // Trilinear implies a non-null opengl, which the GL paths above use without checking.
    interop->trilinear = trilinear && opengl;
    return interop;
}
