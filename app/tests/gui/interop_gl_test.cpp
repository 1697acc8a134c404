#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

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

// With trilinear filtering each plane of the YUV texture gets mipmaps after the upload.
TEST(InteropGl, TrilinearFilteringSetsMipmapsOnTheThreePlanes) {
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
    ASSERT_TRUE(interop->ops->import(interop, frame));  // the update regenerates them

    std::set<GLuint> names(interop->texture_ids, interop->texture_ids + 3);
    EXPECT_EQ(3u, names.size());
    EXPECT_FALSE(names.count(0));
    SDL_GL_BindTexture(interop->texture, nullptr, nullptr);  // makes the renderer's context current
    SDL_GL_UnbindTexture(interop->texture);
    for (GLuint name : names) {
        gl.BindTexture(GL_TEXTURE_2D, name);
        GLint filter = 0;
        GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
        EXPECT_EQ(GL_LINEAR_MIPMAP_LINEAR, filter) << "texture " << name;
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
