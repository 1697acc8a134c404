#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

#include <SDL2/SDL.h>

#include "disconnect.h"
#include "icon.h"
#include "test_support.h"
#include "util/log.h"
#include "util/tick.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba &o) const {
        return r == o.r && g == o.g && b == o.b && a == o.a;
    }
};

// The picture of every test icon: 4x2 distinct colours, half transparent in the last column.
const Rgba PICTURE[2][4] = {
    {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 128}},
    {{16, 32, 48, 255}, {200, 100, 50, 255}, {0, 0, 0, 255}, {120, 130, 140, 128}},
};

// Writes PICTURE as an image file with FFmpeg's encoder for that format.
bool write_image(const std::string &path, const char *encoder, enum AVPixelFormat fmt) {
    const AVCodec *codec = avcodec_find_encoder_by_name(encoder);
    if (!codec) {
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 4;
    ctx->height = 2;
    ctx->pix_fmt = fmt;
    ctx->time_base = AVRational{1, 25};
    bool ok = avcodec_open2(ctx, codec, nullptr) >= 0;
    AVFrame *frame = av_frame_alloc();
    frame->format = fmt;
    frame->width = 4;
    frame->height = 2;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    for (int y = 0; ok && y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const Rgba &c = PICTURE[y][x];
            uint8_t *row = frame->data[0] + y * frame->linesize[0];
            if (fmt == AV_PIX_FMT_PAL8) {
                int i = y * 4 + x;
                row[x] = (uint8_t) i;
                ((uint32_t *) frame->data[1])[i] =
                    (uint32_t) c.a << 24 | (uint32_t) c.r << 16 | (uint32_t) c.g << 8 | c.b;
            } else if (fmt == AV_PIX_FMT_GRAY8) {
                row[x] = c.g;
            } else if (fmt == AV_PIX_FMT_RGB24) {
                uint8_t *p = row + 3 * x;
                p[0] = c.r, p[1] = c.g, p[2] = c.b;
            } else if (fmt == AV_PIX_FMT_BGR24) {
                uint8_t *p = row + 3 * x;
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
            } else if (fmt == AV_PIX_FMT_RGBA) {
                uint8_t *p = row + 4 * x;
                p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
            } else if (fmt == AV_PIX_FMT_RGB48BE || fmt == AV_PIX_FMT_RGBA64BE) {
                int n = fmt == AV_PIX_FMT_RGB48BE ? 3 : 4;
                const uint8_t v[4] = {c.r, c.g, c.b, c.a};
                for (int i = 0; i < n; ++i) {
                    row[2 * (n * x + i)] = v[i];
                    row[2 * (n * x + i) + 1] = v[i];
                }
            } else {
                // 16-bit words in this machine's byte order.
                int rb = fmt == AV_PIX_FMT_RGB565 ? 5 : fmt == AV_PIX_FMT_RGB555 ? 5 : 4;
                int gb = fmt == AV_PIX_FMT_RGB565 ? 6 : rb;
                uint16_t word = (uint16_t) ((c.r >> (8 - rb)) << (gb + rb)
                                            | (c.g >> (8 - gb)) << rb | (c.b >> (8 - rb)));
                ((uint16_t *) row)[x] = word;
            }
        }
    }
    AVPacket *pkt = av_packet_alloc();
    ok = ok && avcodec_send_frame(ctx, frame) >= 0 && avcodec_receive_packet(ctx, pkt) >= 0;
    if (ok) {
        std::ofstream(path, std::ios::binary).write((const char *) pkt->data, pkt->size);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return ok;
}

Rgba pixel_of(SDL_Surface *surface, int x, int y) {
    SDL_Surface *argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    uint32_t px = ((uint32_t *) argb->pixels)[y * argb->pitch / 4 + x];
    SDL_FreeSurface(argb);
    return {(uint8_t) (px >> 16), (uint8_t) (px >> 8), (uint8_t) px, (uint8_t) (px >> 24)};
}

class IconDir {
public:
    IconDir() { setenv("TESSVIEW_ICON_DIR", dir.path().c_str(), 1); }
    ~IconDir() { unsetenv("TESSVIEW_ICON_DIR"); }
    tvtest::TempDir dir;
};

struct LoadCase {
    const char *name;
    const char *encoder;
    enum AVPixelFormat written;
    SDL_PixelFormatEnum expected;
    int bits;  // per colour channel in the file
    bool alpha;
};

class IconLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IconLoad, PixelsKeepTheirColours) {
    const LoadCase &c = GetParam();
    IconDir icons;
    ASSERT_TRUE(write_image(icons.dir.file(c.name), c.encoder, c.written));
    SDL_Surface *icon = tv_icon_load(c.name);
    ASSERT_TRUE(icon);
    EXPECT_EQ((uint32_t) c.expected, icon->format->format)
        << SDL_GetPixelFormatName(icon->format->format);
    EXPECT_EQ(4, icon->w);
    EXPECT_EQ(2, icon->h);
    ASSERT_TRUE(icon->userdata);  // the frame that owns the pixels
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            Rgba want = PICTURE[y][x];
            Rgba got = pixel_of(icon, x, y);
            int tolerance = c.bits >= 8 ? 0 : 256 >> c.bits;
            EXPECT_NEAR(want.r, got.r, tolerance) << x << "," << y;
            EXPECT_NEAR(want.g, got.g, tolerance) << x << "," << y;
            EXPECT_NEAR(want.b, got.b, tolerance) << x << "," << y;
            EXPECT_EQ(c.alpha ? want.a : 255, got.a) << x << "," << y;
        }
    }
    tv_icon_destroy(icon);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, IconLoad,
    ::testing::Values(
        LoadCase{"rgb24.png", "png", AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24, 8, false},
        LoadCase{"rgba.png", "png", AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_RGBA32, 8, true},
        LoadCase{"pal8.png", "png", AV_PIX_FMT_PAL8, SDL_PIXELFORMAT_INDEX8, 8, true},
        LoadCase{"bgr24.bmp", "bmp", AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24, 8, false},
        LoadCase{"rgb555.bmp", "bmp", AV_PIX_FMT_RGB555, SDL_PIXELFORMAT_XRGB1555, 5, false},
        LoadCase{"rgb565.bmp", "bmp", AV_PIX_FMT_RGB565, SDL_PIXELFORMAT_RGB565, 5, false},
        LoadCase{"rgb444.bmp", "bmp", AV_PIX_FMT_RGB444, SDL_PIXELFORMAT_XRGB4444, 4, false}),
    [](const auto &info) {
        std::string n = info.param.name;
        return n.substr(0, n.find('.')) + "_" + n.substr(n.find('.') + 1);
    });

// 16 bits per channel and grey pictures have no SDL format of the table.
TEST(Icon, UnsupportedFormatsAreRefused) {
    IconDir icons;
    for (enum AVPixelFormat fmt : {AV_PIX_FMT_RGB48BE, AV_PIX_FMT_RGBA64BE, AV_PIX_FMT_GRAY8}) {
        const char *name = av_get_pix_fmt_name(fmt);
        std::string file = std::string(name) + ".png";
        ASSERT_TRUE(write_image(icons.dir.file(file), "png", fmt)) << name;
        tvtest::LogCapture log;
        EXPECT_EQ(nullptr, tv_icon_load(file.c_str()));
        EXPECT_TRUE(log.contains("ERROR: Unsupported icon pixel format: " + std::string(name)
                                 + " (" + std::to_string((int) fmt) + ")"))
            << name;
    }
}

TEST(Icon, MissingOrBrokenFilesGiveNoIcon) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    IconDir icons;
    {
        tvtest::LogCapture log;
        EXPECT_EQ(nullptr, tv_icon_load("tessview.png"));
        std::string path = icons.dir.file("tessview.png");
        EXPECT_TRUE(log.contains("DEBUG: Using icon from TESSVIEW_ICON_DIR: " + path));
        EXPECT_TRUE(log.contains("ERROR: Could not open icon image: " + path));
    }
    {
        icons.dir.write("broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
        tvtest::LogCapture log;
        EXPECT_EQ(nullptr, tv_icon_load("broken.png"));
        EXPECT_TRUE(log.contains("ERROR: Could not"));
    }
}

TEST(Icon, WithoutTheVariableTheIconIsBesideTheExecutable) {
    tv_set_log_level(TV_LOG_LEVEL_DEBUG);
    unsetenv("TESSVIEW_ICON_DIR");
    tvtest::LogCapture log;
    EXPECT_EQ(nullptr, tv_icon_load("no-such-icon.png"));
    EXPECT_TRUE(log.contains("DEBUG: Using icon (portable): "));
    EXPECT_TRUE(log.contains("/no-such-icon.png"));
}

TEST(Icon, FormatTable) {
    const std::pair<enum AVPixelFormat, SDL_PixelFormatEnum> table[] = {
        {AV_PIX_FMT_RGB24, SDL_PIXELFORMAT_RGB24},     {AV_PIX_FMT_BGR24, SDL_PIXELFORMAT_BGR24},
        {AV_PIX_FMT_ARGB, SDL_PIXELFORMAT_ARGB32},     {AV_PIX_FMT_RGBA, SDL_PIXELFORMAT_RGBA32},
        {AV_PIX_FMT_ABGR, SDL_PIXELFORMAT_ABGR32},     {AV_PIX_FMT_BGRA, SDL_PIXELFORMAT_BGRA32},
        {AV_PIX_FMT_RGB565, SDL_PIXELFORMAT_RGB565},   {AV_PIX_FMT_RGB555, SDL_PIXELFORMAT_XRGB1555},
        {AV_PIX_FMT_BGR565, SDL_PIXELFORMAT_BGR565},   {AV_PIX_FMT_BGR555, SDL_PIXELFORMAT_XBGR1555},
        {AV_PIX_FMT_RGB444, SDL_PIXELFORMAT_XRGB4444}, {AV_PIX_FMT_BGR444, SDL_PIXELFORMAT_XBGR4444},
        {AV_PIX_FMT_PAL8, SDL_PIXELFORMAT_INDEX8},
        {AV_PIX_FMT_YUV420P, SDL_PIXELFORMAT_UNKNOWN}, {AV_PIX_FMT_RGB48BE, SDL_PIXELFORMAT_UNKNOWN},
    };
    for (const auto &[ff, sdl] : table) {
        EXPECT_EQ(sdl, tv_icon_sdl_format(ff)) << av_get_pix_fmt_name(ff);
    }
    // This machine's byte order: the foreign-endian 16-bit formats are not the same pixels.
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    EXPECT_EQ(SDL_PIXELFORMAT_UNKNOWN, tv_icon_sdl_format(AV_PIX_FMT_RGB565BE));
#endif
}

// Disconnection display

struct DisconnectRecord {
    std::mutex mutex;
    std::condition_variable cv;
    SDL_Surface *icon = nullptr;
    int icons = 0;
    int timeouts = 0;

    static void on_icon_loaded(struct tv_disconnect *, SDL_Surface *icon, void *userdata) {
        auto *r = (DisconnectRecord *) userdata;
        std::lock_guard<std::mutex> lock(r->mutex);
        r->icon = icon;
        ++r->icons;
        r->cv.notify_all();
    }
    static void on_timeout(struct tv_disconnect *, void *userdata) {
        auto *r = (DisconnectRecord *) userdata;
        std::lock_guard<std::mutex> lock(r->mutex);
        ++r->timeouts;
        r->cv.notify_all();
    }
    bool wait_icon() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return icons > 0; });
    }
};

const struct tv_disconnect_callbacks disconnect_cbs = {DisconnectRecord::on_icon_loaded,
                                                      DisconnectRecord::on_timeout};

TEST(Disconnect, ShowsTheIconThenTimesOutAtTheDeadline) {
    IconDir icons;
    ASSERT_TRUE(write_image(icons.dir.file("disconnected.png"), "png", AV_PIX_FMT_RGBA));
    DisconnectRecord record;
    struct tv_disconnect d;
    // A deadline already passed: the display ends as soon as the icon is loaded.
    ASSERT_TRUE(tv_disconnect_start(&d, tv_tick_now() - 1, &disconnect_cbs, &record));
    tv_disconnect_join(&d);
    tv_disconnect_destroy(&d);
    EXPECT_EQ(1, record.icons);
    EXPECT_EQ(1, record.timeouts);
    ASSERT_TRUE(record.icon);
    EXPECT_EQ(4, record.icon->w);
    tv_icon_destroy(record.icon);
}

TEST(Disconnect, QuittingDuringTheDisplayPostsNoTimeout) {
    IconDir icons;
    ASSERT_TRUE(write_image(icons.dir.file("disconnected.png"), "png", AV_PIX_FMT_RGBA));
    DisconnectRecord record;
    struct tv_disconnect d;
    ASSERT_TRUE(tv_disconnect_start(&d, tv_tick_now() + TV_TICK_FROM_SEC(3600), &disconnect_cbs,
                                    &record));
    ASSERT_TRUE(record.wait_icon());
    tv_disconnect_interrupt(&d);
    tv_disconnect_join(&d);
    tv_disconnect_destroy(&d);
    EXPECT_EQ(0, record.timeouts);
    tv_icon_destroy(record.icon);
}

TEST(Disconnect, WithoutTheIconTheDisplayStillEnds) {
    IconDir icons;
    tvtest::LogCapture log;
    DisconnectRecord record;
    struct tv_disconnect d;
    ASSERT_TRUE(tv_disconnect_start(&d, tv_tick_now() - 1, &disconnect_cbs, &record));
    tv_disconnect_join(&d);
    tv_disconnect_destroy(&d);
    EXPECT_EQ(0, record.icons);
    EXPECT_EQ(1, record.timeouts);
    EXPECT_TRUE(log.contains("ERROR: Could not load disconnected icon"));
}

}  // namespace
