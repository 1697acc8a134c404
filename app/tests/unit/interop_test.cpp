/*
 * Drives the software interop and the decoder selection through an off-screen SDL renderer, so
 * pixels and log lines can be checked without a display. Frames of one flat colour are imported,
 * and the resulting texture is either drawn and compared with RGB computed here from the matrix
 * coefficients, or checked for reuse and re-creation. The decoder tests hand tv_init_video_hwdec
 * an interop by address, since it may put another in its place, and compare the captured log with
 * the expected messages. In each test the renderer outlives the interop built on it: ops->destroy
 * runs first, then free on the struct itself.
 */
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include <SDL2/SDL.h>

#include "hwdec.h"
#include "interop/interop.h"
#include "interop/interop_software.h"
#include "test_support.h"
#include "util/log.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// A software renderer drawing into a surface: no window or display needed.
class SoftwareRenderer {
public:
    SoftwareRenderer() {
        surface = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_ARGB8888);
        // A failed surface leaves the renderer null as well, so testing renderer alone tells a
        // test whether setup worked.
        renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    }
    ~SoftwareRenderer() {
        // The renderer goes before the surface because it draws into that memory. SDL_FreeSurface
        // accepts null, so only the renderer needs a check.
        if (renderer) {
            SDL_DestroyRenderer(renderer);
        }
        SDL_FreeSurface(surface);
    }
    // Draws the texture over the whole surface and returns the centre pixel's r, g, b.
    void draw(SDL_Texture *texture, int rgb[3]) {
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        // SDL may queue draw commands; presenting flushes them, so the surface must not be read
        // before this call.
        SDL_RenderPresent(renderer);
        // The pitch is in bytes and the index in 32-bit pixels: with a pitch of 64, 8 * 64 / 4 + 8
        // = 136, which is row 8, column 8.
        uint32_t px = ((uint32_t *) surface->pixels)[8 * surface->pitch / 4 + 8];
        rgb[0] = (px >> 16) & 0xff;
        rgb[1] = (px >> 8) & 0xff;
        rgb[2] = px & 0xff;
    }
    SDL_Surface *surface;
    SDL_Renderer *renderer;
};

// Builds a YUV420P frame with one value per plane; the caller releases it with av_frame_free.
// Width and height should be even, because the chroma planes are filled at half size: a 32x8 frame
// gets 16x4 chroma samples.
AVFrame *uniform_frame(int w, int h, int y, int u, int v, enum AVColorSpace space,
                       enum AVColorRange range) {
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    // Format, width and height must be set before this call, which sizes the planes from them.
    // Alignment 0 lets FFmpeg choose, so linesize can exceed the width and the planes are filled
    // row by row.
    av_frame_get_buffer(frame, 0);
    for (int row = 0; row < h; ++row) {
        memset(frame->data[0] + row * frame->linesize[0], y, (size_t) w);
    }
    for (int row = 0; row < h / 2; ++row) {
        memset(frame->data[1] + row * frame->linesize[1], u, (size_t) w / 2);
        memset(frame->data[2] + row * frame->linesize[2], v, (size_t) w / 2);
    }
    // The tags leave the samples untouched; they only state how the samples are to be read, so
    // equal bytes can give different RGB.
    frame->colorspace = space;
    frame->color_range = range;
    return frame;
}

// One row of the colour table. The expected enum is what the tags map to, while kr, kb and full
// describe what drawing produces; the two can disagree where SDL2 lacks the matrix.
struct ColorCase {
    enum AVColorSpace space;
    enum AVColorRange range;
    enum tv_colorspace expected;
    // The matrix and range SDL2 converts with.
    double kr;
    double kb;
    bool full;
};

class InteropColor : public ::testing::TestWithParam<ColorCase> {};

// The texture's colour space comes from the frame, and SDL2 converts with the nearest it has.
TEST_P(InteropColor, TextureUsesTheFramesColourSpace) {
    const ColorCase &c = GetParam();
    EXPECT_EQ(c.expected, tv_interop_colorspace(c.space, c.range));

    SoftwareRenderer r;
    ASSERT_TRUE(r.renderer) << SDL_GetError();
    struct tv_interop *interop = tv_interop_software_new(r.renderer, nullptr, false);
    ASSERT_TRUE(interop);
    // Off-neutral chroma makes a wrong matrix or range visible; with u and v at 128 all the
    // matrices would give the same grey.
    const int y = 120, u = 90, v = 200;
    AVFrame *frame = uniform_frame(16, 16, y, u, v, c.space, c.range);
    ASSERT_TRUE(interop->ops->import(interop, frame));
    int rgb[3];
    r.draw(interop->texture, rgb);

    // Limited range puts luma in 16..235 and chroma in a span of 224 around 128, so both are
    // stretched to 255: y = 120 becomes 104 * 255 / 219, about 121.1. Full range is taken as it
    // is.
    double yy = c.full ? y : (y - 16) * 255.0 / 219.0;
    double cscale = c.full ? 1.0 : 255.0 / 224.0;
    double pb = (u - 128) * cscale, pr = (v - 128) * cscale;
    double kg = 1 - c.kr - c.kb;
    // Red and blue follow directly from their colour differences; green is what remains of luma
    // after their weighted shares. For limited BT.709 this gives about 250, 91 and 41; for
    // full-range BT.601 about 221, 82 and 53.
    double er = yy + 2 * (1 - c.kr) * pr;
    double eb = yy + 2 * (1 - c.kb) * pb;
    double eg = (yy - c.kr * er - c.kb * eb) / kg;
    double expected[3] = {er, eg, eb};
    for (int i = 0; i < 3; ++i) {
        double e = std::min(255.0, std::max(0.0, expected[i]));
        // The tolerance of 3 leaves room for rounding in SDL's conversion, yet is far smaller than
        // the gap between the matrices: red differs by about 14 between limited BT.709 and limited
        // BT.601.
        EXPECT_NEAR(e, rgb[i], 3.0) << "channel " << i;
    }
    interop->ops->destroy(interop);
    free(interop);
    av_frame_free(&frame);
}

const double BT601_KR = 0.299, BT601_KB = 0.114, BT709_KR = 0.2126, BT709_KB = 0.0722;

INSTANTIATE_TEST_SUITE_P(
    Table, InteropColor,
    ::testing::Values(
        ColorCase{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, TV_COLORSPACE_BT709_LIMITED, BT709_KR,
                  BT709_KB, false},
        ColorCase{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, TV_COLORSPACE_BT709_LIMITED,
                  BT709_KR, BT709_KB, false},
        // SDL2 has no full-range BT.709: the range is kept, the matrix is BT.601's.
        ColorCase{AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, TV_COLORSPACE_BT709_FULL, BT601_KR,
                  BT601_KB, true},
        ColorCase{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, TV_COLORSPACE_BT601_LIMITED, BT601_KR,
                  BT601_KB, false},
        ColorCase{AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, TV_COLORSPACE_BT601_FULL, BT601_KR,
                  BT601_KB, true},
        ColorCase{AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, TV_COLORSPACE_BT2020_LIMITED,
                  BT709_KR, BT709_KB, false},
        ColorCase{AVCOL_SPC_FCC, AVCOL_RANGE_MPEG, TV_COLORSPACE_JPEG, BT601_KR, BT601_KB,
                  true}));

// Three imports separate the two causes: b changes only the colour tags and must reuse the
// texture, c also changes the size and must replace it.
TEST(Interop, SizeChangeRecreatesTheTextureWithTheNewFramesColourSpace) {
    // The "Creating new texture" lines are logged at verbose level, so the level has to be lowered
    // before the imports.
    tv_set_log_level(TV_LOG_LEVEL_VERBOSE);
    tvtest::LogCapture log;
    SoftwareRenderer r;
    ASSERT_TRUE(r.renderer);
    struct tv_interop *interop = tv_interop_software_new(r.renderer, nullptr, false);
    ASSERT_TRUE(interop);
    AVFrame *a = uniform_frame(16, 16, 100, 128, 128, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG);
    AVFrame *b = uniform_frame(16, 16, 100, 128, 128, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG);
    AVFrame *c = uniform_frame(32, 8, 100, 128, 128, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG);
    ASSERT_TRUE(interop->ops->import(interop, a));
    SDL_Texture *first = interop->texture;
    // Same size: updated in place, the colour space stays.
    ASSERT_TRUE(interop->ops->import(interop, b));
    EXPECT_EQ(first, interop->texture);
    // The conversion mode is global SDL state. It still matches frame a here, although b carries
    // full-range BT.601 tags.
    EXPECT_EQ(SDL_YUV_CONVERSION_BT709, SDL_GetYUVConversionMode());
    ASSERT_TRUE(interop->ops->import(interop, c));
    EXPECT_EQ(32, interop->texture_width);
    EXPECT_EQ(8, interop->texture_height);
    EXPECT_EQ(SDL_YUV_CONVERSION_JPEG, SDL_GetYUVConversionMode());

    std::vector<std::string> created;
    for (const std::string &line : log.lines()) {
        // Just the texture messages are kept. Two pairs are expected for three imports, which also
        // shows that b created nothing.
        if (line.find("Creating new texture") != std::string::npos
                || line.find("INFO: Texture: ") == 0) {
            created.push_back(line);
        }
    }
    EXPECT_EQ((std::vector<std::string>{
                  "VERBOSE: Creating new texture: size=16x16 color_space=554697761 ",
                  "INFO: Texture: 16x16",
                  "VERBOSE: Creating new texture: size=32x8 color_space=571480262 ",
                  "INFO: Texture: 32x8"}),
              created);
    interop->ops->reset(interop);
    EXPECT_EQ(nullptr, interop->texture);
    interop->ops->destroy(interop);
    free(interop);
    av_frame_free(&a);
    av_frame_free(&b);
    av_frame_free(&c);
}

// Each block has its own capture, so the checks for absent text concern one tv_interop_new call.
// Choices 0 and 1 both give the software interop; 4 and 2 give null with different errors, and
// then there is nothing to destroy.
TEST(Interop, NewChoosesSoftwareWithoutMetal) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    SoftwareRenderer r;
    ASSERT_TRUE(r.renderer);
    {
        tvtest::LogCapture log;
        struct tv_interop *interop = tv_interop_new(0, r.renderer, nullptr, false);
        ASSERT_TRUE(interop);
        EXPECT_STREQ("software", interop->name);
        EXPECT_EQ(AV_HWDEVICE_TYPE_NONE, interop->hw_device_type);
        EXPECT_EQ(AV_PIX_FMT_YUV420P, interop->pix_fmt);
        // Automatic choice on a platform that never has it: not a word about it, at any level.
        EXPECT_FALSE(log.contains("VideoToolbox")) << ::testing::PrintToString(log.lines());
        interop->ops->destroy(interop);
        free(interop);
    }
    {
        tvtest::LogCapture log;
        struct tv_interop *interop = tv_interop_new(1, r.renderer, nullptr, false);
        ASSERT_TRUE(interop);
        EXPECT_STREQ("software", interop->name);
        EXPECT_FALSE(log.contains("VideoToolbox"));
        interop->ops->destroy(interop);
        free(interop);
    }
    {
        tvtest::LogCapture log;
        EXPECT_EQ(nullptr, tv_interop_new(4, r.renderer, nullptr, false));
        EXPECT_TRUE(log.contains("ERROR: VideoToolbox interop unavailable"));
    }
    {
        tvtest::LogCapture log;
        EXPECT_EQ(nullptr, tv_interop_new(2, r.renderer, nullptr, false));
        EXPECT_TRUE(log.contains("ERROR: No compatible interop"));
    }
}

// Stands for a hardware import, which this platform cannot create.
const struct tv_interop_ops fake_hw_ops = {
    [](struct tv_interop *, const AVFrame *) { return false; },
    [](struct tv_interop *) {},
    [](struct tv_interop *) {},
    nullptr,
};

// The struct is zeroed, so fields not set here, such as the texture, start null. It comes from
// calloc because interops are released with free.
struct tv_interop *fake_videotoolbox_interop(SDL_Renderer *renderer) {
    auto *interop = (struct tv_interop *) calloc(1, sizeof(struct tv_interop));
    interop->name = "videotoolbox";
    interop->hw_device_type = AV_HWDEVICE_TYPE_VIDEOTOOLBOX;
    interop->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
    interop->ops = &fake_hw_ops;
    interop->renderer = renderer;
    return interop;
}

// An interop without a hardware device type settles the matter before the mode counts: even the
// VideoToolbox mode succeeds, unforced, and leaves the interop pointer alone.
TEST(Hwdec, SoftwareImportMeansSoftwareDecodingInEveryMode) {
    SoftwareRenderer r;
    for (enum tv_hwdec_mode mode :
         {TV_HWDEC_MODE_AUTO, TV_HWDEC_MODE_DISABLED, TV_HWDEC_MODE_VIDEOTOOLBOX}) {
        tvtest::LogCapture log;
        struct tv_interop *interop = tv_interop_software_new(r.renderer, nullptr, false);
        struct tv_interop *before = interop;
        struct tv_hwdec hwdec;
        ASSERT_TRUE(tv_init_video_hwdec(&hwdec, mode, &interop));
        EXPECT_EQ(before, interop);
        EXPECT_STREQ("software", hwdec.name);
        EXPECT_FALSE(hwdec.forced);
        EXPECT_EQ(nullptr, hwdec.device_ctx);
        // Comparing the whole list also proves that creating the interop, which happens after the
        // capture starts, logged nothing.
        EXPECT_EQ((std::vector<std::string>{"INFO: Video decoding: software"}), log.lines());
        tv_hwdec_destroy(&hwdec);
        interop->ops->destroy(interop);
        free(interop);
    }
}

TEST(Hwdec, AutoFallsBackToSoftwareWhenTheDeviceCannotBeCreated) {
    // Needed for the "dropped" message, which is logged at debug level.
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    SoftwareRenderer r;
    tvtest::LogCapture log;
    struct tv_interop *interop = fake_videotoolbox_interop(r.renderer);
    struct tv_hwdec hwdec;
    ASSERT_TRUE(tv_init_video_hwdec(&hwdec, TV_HWDEC_MODE_AUTO, &interop));
    // The pointer now refers to a software interop, so that one, not the fake, is destroyed below.
    EXPECT_STREQ("software", interop->name);
    EXPECT_EQ(AV_HWDEVICE_TYPE_NONE, interop->hw_device_type);
    EXPECT_STREQ("software", hwdec.name);
    EXPECT_EQ(AV_HWDEVICE_TYPE_NONE, hwdec.type);
    EXPECT_FALSE(hwdec.forced);

    std::vector<std::string> lines;
    for (const std::string &line : log.lines()) {
        // FFmpeg's own messages are left out, as their number and wording depend on the library.
        if (line.find("[FFmpeg]") == std::string::npos) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(5u, lines.size());
    // Just the beginning is compared, because the message goes on after the colon.
    EXPECT_EQ(0u, lines[0].find("ERROR: Could not create VideoToolbox device: "));
    EXPECT_EQ("INFO: Hardware decoding unavailable; using software decoding", lines[1]);
    EXPECT_EQ("DEBUG: Interop: videotoolbox dropped", lines[2]);
    EXPECT_EQ("INFO: Interop: software", lines[3]);
    EXPECT_EQ("INFO: Video decoding: software", lines[4]);
    tv_hwdec_destroy(&hwdec);
    interop->ops->destroy(interop);
    free(interop);
}

// Unlike the automatic mode, an explicit request gets no fallback: the call fails, the interop
// stays the caller's to free, and no decoding message appears.
TEST(Hwdec, ExplicitVideoToolboxFailsTheSessionWhenTheDeviceCannotBeCreated) {
    SoftwareRenderer r;
    tvtest::LogCapture log;
    struct tv_interop *interop = fake_videotoolbox_interop(r.renderer);
    struct tv_interop *before = interop;
    struct tv_hwdec hwdec;
    EXPECT_FALSE(tv_init_video_hwdec(&hwdec, TV_HWDEC_MODE_VIDEOTOOLBOX, &interop));
    EXPECT_EQ(before, interop);
    EXPECT_TRUE(log.contains("ERROR: Hardware decoder videotoolbox unavailable"));
    EXPECT_FALSE(log.contains("Video decoding"));
    free(interop);
}

TEST(Hwdec, OtherDeviceTypesHaveNoDecoder) {
    tvtest::LogCapture log;
    struct tv_hwdec hwdec;
    EXPECT_FALSE(tv_hwdec_init(&hwdec, AV_HWDEVICE_TYPE_VAAPI, false));
    EXPECT_TRUE(log.contains("ERROR: No decoder for hardware device type: vaapi"));
}

}  // namespace
