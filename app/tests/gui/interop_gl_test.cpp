#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include <cstdio>

#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>

#include "interop/interop.h"
#include "interop/interop_software.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

template <typename T>
void load(T *fn, const char *name) {
    *fn = reinterpret_cast<T>(SDL_GL_GetProcAddress(name));
}

class GlRenderer {
public:
    GlRenderer() {
        EXPECT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        window = SDL_CreateWindow("interop", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        EXPECT_TRUE(window) << SDL_GetError();
        renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED) : nullptr;
        EXPECT_TRUE(renderer) << SDL_GetError();
        load(&gl.GetString, "glGetString");
        load(&gl.GetError, "glGetError");
        load(&gl.BindTexture, "glBindTexture");
        load(&gl.TexParameterf, "glTexParameterf");
        load(&gl.TexParameteri, "glTexParameteri");
        load(&gl.GenerateMipmap, "glGenerateMipmap");
        load(&gl.ActiveTexture, "glActiveTexture");
        load(&gl.GetIntegerv, "glGetIntegerv");
        gl.version = (const char *) gl.GetString(GL_VERSION);
        sscanf(gl.version, "%d.%d", &gl.version_major, &gl.version_minor);
    }
    ~GlRenderer() {
        if (renderer) {
            SDL_DestroyRenderer(renderer);
        }
        if (window) {
            SDL_DestroyWindow(window);
        }
    }
    // The interop's texture drawn into a w x h target, as RGBA bytes.
    std::vector<uint8_t> draw(struct tv_interop *interop, int w, int h) {
        SDL_Texture *target =
            SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, w, h);
        EXPECT_TRUE(target) << SDL_GetError();
        SDL_SetRenderTarget(renderer, target);
        SDL_RenderClear(renderer);
        if (interop->ops->prepare_draw) {
            interop->ops->prepare_draw(interop, (float) w, (float) h);
        }
        SDL_RenderCopy(renderer, interop->texture, nullptr, nullptr);
        std::vector<uint8_t> px((size_t) w * h * 4);
        EXPECT_EQ(0, SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, px.data(),
                                          w * 4));
        SDL_SetRenderTarget(renderer, nullptr);
        SDL_DestroyTexture(target);
        return px;
    }
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    struct tv_opengl gl = {};
};

// A 1080x2400 frame of fine detail (one-pixel stripes, a diagonal grid, colour bands): what a
// wrong or stale mipmap level would change.
AVFrame *detailed_frame(int seed) {
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 1080;
    frame->height = 2400;
    EXPECT_EQ(0, av_frame_get_buffer(frame, 0));
    for (int y = 0; y < 2400; y++) {
        for (int x = 0; x < 1080; x++) {
            bool stripe = ((x + seed) & 1) != 0;
            bool grid = ((x + y + seed * 7) % 37) < 3;
            frame->data[0][y * frame->linesize[0] + x] =
                (uint8_t) (grid ? 235 : stripe ? 200 : 40 + (y * 150 / 2400));
        }
    }
    for (int p = 1; p < 3; p++) {
        for (int y = 0; y < 1200; y++) {
            for (int x = 0; x < 540; x++) {
                frame->data[p][y * frame->linesize[p] + x] =
                    (uint8_t) (((x / 30 + y / 40 + seed + p) % 3) * 80 + 48);
            }
        }
    }
    return frame;
}

double mean_abs_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        sum += std::abs((int) a[i] - (int) b[i]);
    }
    return sum / (double) a.size();
}

// Mipmaps made only as far as a draw samples them show the same picture as all of them made
// after every upload, at 1:1 and minified by every factor; and a new upload never shows the
// levels of the previous one.
TEST(InteropGl, MipmapsMadeOnDemandShowTheSamePictureAsAllOfThem) {
    GlRenderer r;
    ASSERT_TRUE(r.renderer);
    SDL_RendererInfo info;
    ASSERT_EQ(0, SDL_GetRendererInfo(r.renderer, &info));
    ASSERT_STREQ("opengl", info.name);
    ASSERT_TRUE(tv_opengl_has_level_control(&r.gl));

    struct tv_interop *lazy = tv_interop_software_new(r.renderer, &r.gl, true);
    struct tv_interop *full = tv_interop_software_new(r.renderer, &r.gl, true);
    ASSERT_TRUE(lazy && full);
    for (int seed = 0; seed < 2; seed++) {
        AVFrame *frame = detailed_frame(seed);
        ASSERT_TRUE(lazy->ops->import(lazy, frame));
        ASSERT_TRUE(full->ops->import(full, frame));
        // The reference has every level, regenerated after every upload.
        full->level_control = false;
        for (GLuint id : full->texture_ids) {
            tv_opengl_set_max_level(&r.gl, id, 1000);
        }
        full->ops->import(full, frame);
        av_frame_free(&frame);
        // The default window of a phone on a 1080p screen, 1:1, and more or less minified.
        const int heights[] = {2400, 1600, 1200, 1000, 700, 450, 200};
        for (int h : heights) {
            SCOPED_TRACE(std::to_string(seed) + ": height " + std::to_string(h));
            int w = h * 1080 / 2400;
            std::vector<uint8_t> got = r.draw(lazy, w, h);
            std::vector<uint8_t> want = r.draw(full, w, h);
            EXPECT_LT(mean_abs_diff(got, want), 0.5);
        }
    }
    EXPECT_EQ((GLenum) GL_NO_ERROR, r.gl.GetError());
    for (struct tv_interop *i : {lazy, full}) {
        i->ops->destroy(i);
        free(i);
    }
}

unsigned levels(const tv_opengl &gl, unsigned pw, unsigned ph, float w, float h) {
    return tv_opengl_levels_sampled(&gl, pw, ph, w, h);
}

TEST(InteropGl, LevelsSampledFollowTheMinificationAndTheBias) {
    tv_opengl desktop = {};
    tv_opengl es = {};
    es.is_opengles = true;
    // With the desktop bias of -1 the sampler magnifies up to 2:1.
    EXPECT_EQ(levels(desktop, 1080, 2400, 1080, 2400), 0u);
    EXPECT_EQ(levels(desktop, 1080, 2400, 600, 1333), 0u);
    EXPECT_EQ(levels(desktop, 1080, 2400, 540, 1200), 0u);  // 2:1, level 1 of weight 0
    EXPECT_EQ(levels(desktop, 1080, 2400, 450, 1000), 1u);  // 2.4:1
    EXPECT_EQ(levels(desktop, 540, 1200, 450, 1000), 0u);   // its chroma
    EXPECT_EQ(levels(desktop, 1080, 2400, 150, 333), 2u);   // 7.2:1
    EXPECT_EQ(levels(desktop, 1080, 2400, 135, 300), 2u);   // 8:1: level 3 of weight 0
    EXPECT_EQ(levels(desktop, 1080, 2400, 1, 1), 11u);      // every level there is
    EXPECT_EQ(levels(es, 1080, 2400, 1080, 2400), 0u);
    EXPECT_EQ(levels(es, 1080, 2400, 900, 2000), 1u);
    EXPECT_EQ(levels(desktop, 1080, 2400, 0, 0), 0u);
}

// With trilinear filtering each plane of the YUV texture gets the filter and the levels its draw
// samples.
TEST(InteropGl, TrilinearFilteringFollowsTheDrawOnTheThreePlanes) {
    ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_Window *window = SDL_CreateWindow("interop", 0, 0, 64, 64,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_TRUE(window) << SDL_GetError();
    SDL_Renderer *renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
    ASSERT_TRUE(renderer) << SDL_GetError();
    SDL_RendererInfo info;
    ASSERT_EQ(0, SDL_GetRendererInfo(renderer, &info));
    ASSERT_STREQ("opengl", info.name);

    struct tv_opengl gl = {};
    load(&gl.GetString, "glGetString");
    load(&gl.GetError, "glGetError");
    load(&gl.BindTexture, "glBindTexture");
    load(&gl.TexParameterf, "glTexParameterf");
    load(&gl.TexParameteri, "glTexParameteri");
    load(&gl.GenerateMipmap, "glGenerateMipmap");
    load(&gl.ActiveTexture, "glActiveTexture");
    load(&gl.GetIntegerv, "glGetIntegerv");
    void (APIENTRY *GetTexParameteriv)(GLenum, GLenum, GLint *) = nullptr;
    load(&GetTexParameteriv, "glGetTexParameteriv");
    ASSERT_TRUE(gl.GenerateMipmap && gl.ActiveTexture && GetTexParameteriv);
    gl.version = (const char *) gl.GetString(GL_VERSION);

    struct tv_interop *interop = tv_interop_software_new(renderer, &gl, true);
    ASSERT_TRUE(interop);
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 32;
    ASSERT_EQ(0, av_frame_get_buffer(frame, 0));
    for (int p = 0; p < 3; ++p) {
        memset(frame->data[p], 100 + p, (size_t) frame->linesize[p] * (p ? 16 : 32));
    }
    ASSERT_TRUE(interop->ops->import(interop, frame));
    ASSERT_TRUE(interop->ops->import(interop, frame));

    std::set<GLuint> names(interop->texture_ids, interop->texture_ids + 3);
    EXPECT_EQ(3u, names.size());
    EXPECT_FALSE(names.count(0));
    SDL_GL_BindTexture(interop->texture, nullptr, nullptr);  // makes the renderer's context current
    SDL_GL_UnbindTexture(interop->texture);
    // Drawn 1:1, then at an eighth: the planes filter bilinearly, then trilinearly with the
    // levels sampled (the chroma planes, half the size, one fewer).
    struct Draw {
        float w, h;
        GLint filter[3];
        GLint max_level[3];
    } draws[] = {
        {64, 32, {GL_LINEAR, GL_LINEAR, GL_LINEAR}, {0, 0, 0}},
        {8, 4,
         {GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR_MIPMAP_LINEAR},
         {2, 1, 1}},
    };
    for (const Draw &d : draws) {
        interop->ops->prepare_draw(interop, d.w, d.h);
        for (int i = 0; i < 3; i++) {
            gl.BindTexture(GL_TEXTURE_2D, interop->texture_ids[i]);
            GLint filter = 0;
            GLint max_level = -1;
            GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
            GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &max_level);
            EXPECT_EQ(d.filter[i], filter) << "plane " << i << " at " << d.w;
            EXPECT_EQ(d.max_level[i], max_level) << "plane " << i << " at " << d.w;
        }
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ((GLenum) GL_NO_ERROR, gl.GetError());

    interop->ops->destroy(interop);
    free(interop);
    av_frame_free(&frame);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    // The video subsystem stays: unloading Mesa's driver would hide its own leftovers from the
    // leak suppressions.
}

}  // namespace
