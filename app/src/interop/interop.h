// Frame interop: turns a decoded video frame into a texture of the screen's renderer.
#pragma once

#include <cstdint>

#include <SDL2/SDL_opengl.h>
#include <SDL2/SDL_render.h>
#include <SDL2/SDL_surface.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

// The screen's OpenGL state, filled by the screen when its renderer is OpenGL.
struct tv_opengl {
    const char *version;
    bool is_opengles;
    int version_major;
    int version_minor;
    const GLubyte *(APIENTRY *GetString)(GLenum name);
    GLenum (APIENTRY *GetError)(void);
    void (APIENTRY *BindTexture)(GLenum target, GLuint texture);
    void (APIENTRY *TexParameterf)(GLenum target, GLenum pname, GLfloat param);
    void (APIENTRY *TexParameteri)(GLenum target, GLenum pname, GLint param);
    void (APIENTRY *GenerateMipmap)(GLenum target);
    // SDL2 gives a YUV texture's plane names only by binding them to texture units 0..2: these
    // read them back.
    void (APIENTRY *ActiveTexture)(GLenum texture);
    void (APIENTRY *GetIntegerv)(GLenum pname, GLint *params);
};

struct tv_interop;

struct tv_interop_ops {
    bool (*import)(struct tv_interop *interop, const AVFrame *frame);
    // Destroys the texture and forgets it.
    void (*reset)(struct tv_interop *interop);
    // Destroys the texture; the owner frees the object (free()).
    void (*destroy)(struct tv_interop *interop);
    // Optional: before the texture is drawn into a dst_w x dst_h pixel rectangle (in the
    // texture's own orientation).
    void (*prepare_draw)(struct tv_interop *interop, float dst_w, float dst_h);
};

struct tv_interop {
    const char *name;  // "software" or "videotoolbox"
    // AV_HWDEVICE_TYPE_NONE for software; the decoder setup reads it to choose hardware decoding.
    enum AVHWDeviceType hw_device_type;
    // The frame format import accepts.
    enum AVPixelFormat pix_fmt;
    SDL_Texture *texture;
    uint16_t texture_width;
    uint16_t texture_height;
    const struct tv_interop_ops *ops;
    SDL_Renderer *renderer;
    // Software only.
    struct tv_opengl *opengl;
    bool trilinear;
    GLuint texture_ids[3];
    // Mipmaps are made only down to the level a draw samples (none when it is not minified
    // enough for the bias): regenerating all of them after every upload costs more than a
    // frame time on a software renderer. Without level control (OpenGL ES 2) every upload
    // regenerates them all.
    bool level_control;
    uint8_t max_level[3];  // the plane's GL_TEXTURE_MAX_LEVEL
    uint8_t made_level[3];  // the levels made from the current upload (0: only the upload)
};

// Colour spaces of a new texture (the values of SDL3's colour-space constants).
enum tv_colorspace : uint32_t {
    TV_COLORSPACE_BT709_FULL = 0x22100421,
    TV_COLORSPACE_BT709_LIMITED = 0x21100421,
    TV_COLORSPACE_BT601_FULL = 0x221018C6,
    TV_COLORSPACE_BT601_LIMITED = 0x211018C6,
    TV_COLORSPACE_BT2020_FULL = 0x22102609,
    TV_COLORSPACE_BT2020_LIMITED = 0x21102609,
    TV_COLORSPACE_JPEG = 0x220004C6,
};

enum tv_colorspace tv_interop_colorspace(enum AVColorSpace space, enum AVColorRange range);

// SDL2 has one global YUV conversion: BT.601 and BT.709 limited and JPEG exactly; BT.709 full
// and BT.2020 full become JPEG (right range, BT.601 matrix), BT.2020 limited becomes BT.709.
SDL_YUV_CONVERSION_MODE tv_interop_yuv_conversion_mode(enum tv_colorspace space);

// hwdec: 0 auto, 1 disabled, 4 videotoolbox. Returns a heap object or nullptr (logged).
struct tv_interop *tv_interop_new(int hwdec, SDL_Renderer *renderer, struct tv_opengl *opengl,
                                  bool trilinear);

void tv_opengl_enable_mipmaps(struct tv_opengl *opengl, const GLuint textures[3]);
// Whether GL_TEXTURE_MAX_LEVEL exists (OpenGL, OpenGL ES 3).
bool tv_opengl_has_level_control(const struct tv_opengl *opengl);
// The mipmap levels (beyond the base) that drawing a plane of plane_w x plane_h into a
// dst_w x dst_h rectangle samples, with the LOD bias of tv_opengl_enable_mipmaps.
unsigned tv_opengl_levels_sampled(const struct tv_opengl *opengl, unsigned plane_w,
                                  unsigned plane_h, float dst_w, float dst_h);
// Leaves the texture bound on the active unit.
void tv_opengl_set_max_level(struct tv_opengl *opengl, GLuint texture, unsigned level);
