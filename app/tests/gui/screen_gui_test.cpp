// The screen under Xvfb: decoded frames of a known pattern go in through the frame sink, and the
// renderer's pixels come back out. The pattern has four coloured quadrants (red, green / blue,
// white), so that both the aspect ratio and the orientation show in the picture.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "colours.h"
#include "events.h"
#include "screen.h"
#include "test_support.h"
#include "video_regulator.h"

#include <SDL2/SDL_syswm.h>  // last: it brings Xlib's macros

namespace {

class SdlEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_TRUE(tv_register_events());
    }
    // SDL_Quit unloads the GL driver, whose own leaks would then go unnamed.
    void TearDown() override {}
};

[[maybe_unused]] auto *const sdl_environment =
    ::testing::AddGlobalTestEnvironment(new SdlEnvironment);

struct Rgb {
    uint8_t r, g, b;
};

// The quadrants of the frame, in reading order; the background is grey.
const Rgb kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255}, kWhite = {255, 255, 255};
const uint32_t kBackground = 0x808080;

char pattern_at(int x, int y, int w, int h) {
    static const char quadrants[] = "RGBW";
    return quadrants[(y >= h / 2) * 2 + (x >= w / 2)];
}

void put_yuv(AVFrame *f, int x, int y, Rgb c) {
    // BT.601 limited range.
    f->data[0][y * f->linesize[0] + x] = (uint8_t) (16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b);
    if (!(x & 1) && !(y & 1)) {
        f->data[1][(y / 2) * f->linesize[1] + x / 2] =
            (uint8_t) (128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b);
        f->data[2][(y / 2) * f->linesize[2] + x / 2] =
            (uint8_t) (128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b);
    }
}

// A YUV 4:2:0 frame of the quadrant pattern, or of one colour.
AVFrame *make_frame(int w, int h, const Rgb *solid = nullptr) {
    AVFrame *f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            Rgb c;
            if (solid) {
                c = *solid;
            } else {
                switch (pattern_at(x, y, w, h)) {
                    case 'R': c = kRed; break;
                    case 'G': c = kGreen; break;
                    case 'B': c = kBlue; break;
                    default: c = kWhite; break;
                }
            }
            put_yuv(f, x, y, c);
        }
    }
    return f;
}

struct Image {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgb;

    // The nearest of the pattern's colours: R, G, B, W, or K for the background.
    char at(int x, int y) const {
        if (x < 0 || y < 0 || x >= w || y >= h) {
            return '?';
        }
        const uint8_t *p = &rgb[(size_t) (y * w + x) * 3];
        static const tvtest::NamedColour colours[] = {
            {'R', 255, 0, 0},     {'G', 0, 255, 0},          {'B', 0, 0, 255},
            {'W', 255, 255, 255}, {'K', 0x80, 0x80, 0x80}, {'Y', 255, 255, 0}};
        return tvtest::nearest_colour(p, colours);
    }

    // The colours at the centres of the four quadrants of a rectangle, in reading order.
    std::string quadrants(tv_frect r) const {
        std::string s;
        for (int qy = 0; qy < 2; qy++) {
            for (int qx = 0; qx < 2; qx++) {
                s += at((int) (r.x + r.w * (1 + 2 * qx) / 4), (int) (r.y + r.h * (1 + 2 * qy) / 4));
            }
        }
        return s;
    }
};

// A yellow 64x64 picture with a red top-right corner, written as a PNG for the icon loader.
void write_yellow_icon(const std::string &path) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    ASSERT_TRUE(codec);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->width = 64;
    ctx->height = 64;
    ctx->pix_fmt = AV_PIX_FMT_RGBA;
    ctx->time_base = AVRational{1, 25};
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_RGBA;
    f->width = 64;
    f->height = 64;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            uint8_t *p = f->data[0] + y * f->linesize[0] + 4 * x;
            bool corner = x >= 56 && y < 8;
            p[0] = 255, p[1] = corner ? 0 : 255, p[2] = 0, p[3] = 255;
        }
    }
    AVPacket *pkt = av_packet_alloc();
    ASSERT_EQ(avcodec_send_frame(ctx, f), 0);
    ASSERT_EQ(avcodec_receive_packet(ctx, pkt), 0);
    std::ofstream(path, std::ios::binary).write((const char *) pkt->data, pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
}

// The screen's pictures come from the icon loader, pointed at a folder of the test's own.
class IconDir {
public:
    IconDir() {
        write_yellow_icon(dir.file("tessview.png"));
        write_yellow_icon(dir.file("disconnected.png"));
        setenv("TESSVIEW_ICON_DIR", dir.path().c_str(), 1);
    }
    ~IconDir() { unsetenv("TESSVIEW_ICON_DIR"); }
    tvtest::TempDir dir;
};

// The frame-rate counter's clock, moved by the tests only.
std::atomic<tv_tick> fps_now{TV_TICK_FROM_SEC(1000)};
tv_tick get_fps_now(void) {
    return fps_now;
}

struct ResizeLog {
    std::vector<tv_size> requests;
};

void record_resize(void *userdata, tv_size size) {
    static_cast<ResizeLog *>(userdata)->requests.push_back(size);
}

class ScreenGui : public ::testing::Test {
protected:
    void SetUp() override {
        params_.video = true;
        params_.window_title = "screen test";
        params_.window_x = TV_WINDOW_POSITION_UNDEFINED;
        params_.window_y = TV_WINDOW_POSITION_UNDEFINED;
        params_.background_color = kBackground;
        params_.aspect_ratio_lock = false;
        params_.render_fit = TV_RENDER_FIT_LETTERBOX;
        params_.orientation = TV_ORIENTATION_0;
        params_.mipmaps = true;
        params_.hwdec = TV_HWDEC_MODE_AUTO;
        params_.hooks.userdata = &resizes_;
        params_.hooks.resize_display = record_resize;
    }

    void TearDown() override { stop(); }

    bool init() {
        if (!tv_screen_init(&screen_, &params_)) {
            return false;
        }
        started_ = true;
        screen_.fps_counter.now = get_fps_now;
        return true;
    }

    // Creates the screen and opens it for a video of the given size; the window shows.
    void start(int w, int h) {
        ASSERT_TRUE(init());
        ctx_ = avcodec_alloc_context3(nullptr);
        ctx_->width = w;
        ctx_->height = h;
        tv_stream_session session = {(uint32_t) w, (uint32_t) h, false};
        ASSERT_TRUE(screen_.frame_sink.ops->open(&screen_.frame_sink, ctx_, &session));
        pump_until([&] { return screen_.window_shown; });
    }

    void stop() {
        if (started_) {
            screen_.frame_sink.ops->close(&screen_.frame_sink);
            tv_screen_interrupt(&screen_);
            tv_screen_hide_window(&screen_);
            tv_screen_join(&screen_);
            tv_screen_destroy(&screen_);
            started_ = false;
        }
        avcodec_free_context(&ctx_);
    }

    int push(AVFrame *frame) {
        int status = screen_.frame_sink.ops->push(&screen_.frame_sink, frame);
        av_frame_free(&frame);
        return status;
    }

    void push_and_show(AVFrame *frame) {
        ASSERT_EQ(push(frame), TV_PUSH_OK);
        pump_until([&] { return screen_.interop->texture != nullptr; });
        pump_pending();
    }

    void pump_pending() {
        SDL_Event event;
        for (int round = 0; round < 3; round++) {
            SDL_PumpEvents();
            while (SDL_PollEvent(&event)) {
                tv_screen_handle_event(&screen_, &event);
            }
            SDL_Delay(1);
        }
    }

    void pump_until(const std::function<bool()> &done) {
        SDL_Event event;
        for (int i = 0; i < 2000 && !done(); i++) {
            if (SDL_WaitEventTimeout(&event, 5)) {
                tv_screen_handle_event(&screen_, &event);
            }
        }
        ASSERT_TRUE(done()) << "timed out";
    }

    // A resize from outside, as the user (or a window manager) would do it.
    void user_resize(int w, int h) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(screen_.window, &info)) << SDL_GetError();
        ASSERT_EQ(info.subsystem, SDL_SYSWM_X11);
        tvtest::ProcessResult r = tvtest::run_process(
            {"xdotool", "windowsize", std::to_string((unsigned long) info.info.x11.window),
             std::to_string(w), std::to_string(h)});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    tv_size window_size() {
        int w, h;
        SDL_GetWindowSize(screen_.window, &w, &h);
        return {(uint16_t) w, (uint16_t) h};
    }

    void wait_window_size(tv_size expected) {
        pump_until([&] { return tv_size_equals(window_size(), expected); });
        pump_pending();
    }

    // What the renderer draws now.
    Image snapshot() {
        Image img;
        tv_screen_draw(&screen_, true);
        EXPECT_EQ(SDL_GetRendererOutputSize(screen_.renderer, &img.w, &img.h), 0);
        img.rgb.resize((size_t) img.w * img.h * 3);
        EXPECT_EQ(SDL_RenderReadPixels(screen_.renderer, nullptr, SDL_PIXELFORMAT_RGB24,
                                       img.rgb.data(), img.w * 3),
                  0)
            << SDL_GetError();
        SDL_RenderPresent(screen_.renderer);
        return img;
    }

    tv_screen_params params_{};
    tv_screen screen_{};
    AVCodecContext *ctx_ = nullptr;
    bool started_ = false;
    ResizeLog resizes_;
    IconDir icons_;
};

std::string str(tv_size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

TEST_F(ScreenGui, EveryOrientationShowsTheTurnedPictureAndMapsPointsBack) {
    struct Case {
        tv_orientation orientation;
        const char *quadrants;  // as seen: top-left, top-right, bottom-left, bottom-right
    } cases[] = {
        {TV_ORIENTATION_0, "RGBW"},      {TV_ORIENTATION_90, "BRWG"},
        {TV_ORIENTATION_180, "WBGR"},    {TV_ORIENTATION_270, "GWRB"},
        {TV_ORIENTATION_FLIP_0, "GRWB"}, {TV_ORIENTATION_FLIP_90, "WGBR"},
        {TV_ORIENTATION_FLIP_180, "BWRG"}, {TV_ORIENTATION_FLIP_270, "RBGW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(tv_orientation_get_name(c.orientation));
        params_.orientation = c.orientation;
        start(320, 640);
        push_and_show(make_frame(320, 640));

        // A portrait device: a 1:2 window, or 2:1 once turned by a quarter.
        EXPECT_EQ(str(window_size()), tv_orientation_is_swap(c.orientation) ? "640x320"
                                                                             : "320x640");
        Image img = snapshot();
        EXPECT_EQ(img.quadrants(screen_.rect), c.quadrants);

        // A point of each quadrant of the window lands in the frame quadrant of its colour.
        for (int q = 0; q < 4; q++) {
            tv_frect r = screen_.rect;
            int x = (int) (r.x + r.w * (1 + 2 * (q % 2)) / 4);
            int y = (int) (r.y + r.h * (1 + 2 * (q / 2)) / 4);
            tv_point p = tv_screen_convert_window_to_frame_coords(&screen_, x, y);
            EXPECT_EQ(pattern_at(p.x, p.y, 320, 640), c.quadrants[q]) << "quadrant " << q;
        }
        stop();
    }
}

TEST_F(ScreenGui, RotationShortcutsResizeTheWindowAndComeBack) {
    start(320, 640);
    push_and_show(make_frame(320, 640));
    apply_orientation_transform(&screen_, TV_ORIENTATION_90);  // MOD+Right
    wait_window_size({640, 320});
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "BRWG");

    apply_orientation_transform(&screen_, TV_ORIENTATION_FLIP_0);  // MOD+Shift+Left
    EXPECT_EQ(screen_.orientation, TV_ORIENTATION_FLIP_270);
    pump_pending();
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RBGW");

    apply_orientation_transform(&screen_, TV_ORIENTATION_FLIP_0);
    apply_orientation_transform(&screen_, TV_ORIENTATION_270);  // MOD+Left
    wait_window_size({320, 640});
    EXPECT_EQ(screen_.orientation, TV_ORIENTATION_0);
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");
}

TEST_F(ScreenGui, LetterboxStretchAndResizeToFit) {
    start(320, 640);
    push_and_show(make_frame(320, 640));
    SDL_SetWindowSize(screen_.window, 800, 400);  // as the user would
    wait_window_size({800, 400});

    // Letterbox: a 200x400 picture centred, grey bars on both sides.
    Image img = snapshot();
    EXPECT_EQ(screen_.rect.x, 300);
    EXPECT_EQ(screen_.rect.w, 200);
    EXPECT_EQ(img.quadrants(screen_.rect), "RGBW");
    EXPECT_EQ(img.at(150, 200), 'K');
    EXPECT_EQ(img.at(650, 200), 'K');

    // A click on the left bar is outside the frame.
    EXPECT_LT(tv_screen_convert_window_to_frame_coords(&screen_, 150, 200).x, 0);

    // MOD+w: the window shrinks around the picture.
    tv_screen_resize_to_fit(&screen_);
    wait_window_size({200, 400});
    img = snapshot();
    EXPECT_EQ(img.quadrants({0, 0, 200, 400}), "RGBW");

    // Stretched fills the whole window whatever its shape; MOD+w does nothing then.
    screen_.render_fit = TV_RENDER_FIT_STRETCHED;
    SDL_SetWindowSize(screen_.window, 600, 300);
    wait_window_size({600, 300});
    img = snapshot();
    EXPECT_EQ(img.quadrants({0, 0, 600, 300}), "RGBW");
    EXPECT_NE(img.at(5, 5), 'K');
    tv_screen_resize_to_fit(&screen_);
    pump_pending();
    EXPECT_EQ(str(window_size()), "600x300");

    // MOD+g: one frame pixel per screen pixel.
    tv_screen_resize_to_pixel_perfect(&screen_);
    wait_window_size({320, 640});
}

TEST_F(ScreenGui, UnscaledPictureLargerThanTheWindowStartsTopLeft) {
    params_.render_fit = TV_RENDER_FIT_UNSCALED;
    params_.window_width = 200;
    params_.window_height = 200;
    start(320, 640);
    push_and_show(make_frame(320, 640));
    EXPECT_EQ(str(window_size()), "200x200");
    Image img = snapshot();
    // Only the top-left quarter-and-more of the picture is in view, at its own scale.
    EXPECT_EQ(screen_.rect.x, 0);
    EXPECT_EQ(screen_.rect.y, 0);
    EXPECT_EQ(img.at(50, 50), 'R');
    EXPECT_EQ(img.at(190, 50), 'G');
    EXPECT_EQ(img.at(150, 190), 'R');

    // MOD+w gives the window the picture's own size.
    tv_screen_resize_to_fit(&screen_);
    wait_window_size({320, 640});
}

TEST_F(ScreenGui, AspectRatioLockBringsAUserResizeBackToTheRatio) {
    params_.aspect_ratio_lock = true;
    start(320, 640);
    push_and_show(make_frame(320, 640));
    user_resize(800, 400);
    wait_window_size({200, 400});
}

TEST_F(ScreenGui, DeviceResizeResizesTheWindowUnlessAskedToKeepIt) {
    // Widths that are no multiple of the planes' alignment: the lines have padding.
    start(330, 660);
    push_and_show(make_frame(330, 660));
    EXPECT_EQ(str(window_size()), "330x660");

    // The device turned: its video is now landscape, and the window follows at the same scale.
    tv_stream_session landscape = {660, 330, false};
    ASSERT_EQ(screen_.frame_sink.ops->push_session(&screen_.frame_sink, &landscape), 0);
    ASSERT_EQ(push(make_frame(660, 330)), TV_PUSH_OK);
    wait_window_size({660, 330});
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");

    // A size the engine asked of the device keeps the window: the picture is letterboxed.
    tv_stream_session kept = {330, 660, true};
    ASSERT_EQ(screen_.frame_sink.ops->push_session(&screen_.frame_sink, &kept), 0);
    ASSERT_EQ(push(make_frame(330, 660)), TV_PUSH_OK);
    pump_until([&] { return screen_.frame_size.width == 330; });
    pump_pending();
    EXPECT_EQ(str(window_size()), "660x330");
    EXPECT_EQ(str(screen_.content_size), "330x660");
    Image img = snapshot();
    EXPECT_EQ(screen_.rect.w, 165);
    EXPECT_EQ(img.quadrants(screen_.rect), "RGBW");
    EXPECT_EQ(img.at(20, 160), 'K');
}

TEST_F(ScreenGui, FlexDisplayIgnoresItsOwnResizeAndSendsTheUsers) {
    params_.flex_display = true;
    start(320, 640);
    push_and_show(make_frame(320, 640));
    // The window took the device size itself: nothing to send back.
    EXPECT_TRUE(resizes_.requests.empty());

    user_resize(500, 300);
    wait_window_size({500, 300});
    ASSERT_FALSE(resizes_.requests.empty());
    EXPECT_EQ(str(resizes_.requests.back()), "500x300");

    // Turned by a quarter, the device gets the window's sides exchanged.
    apply_orientation_transform(&screen_, TV_ORIENTATION_90);
    pump_pending();
    size_t before = resizes_.requests.size();
    user_resize(400, 300);
    wait_window_size({400, 300});
    ASSERT_GT(resizes_.requests.size(), before);
    EXPECT_EQ(str(resizes_.requests.back()), "300x400");
}

TEST_F(ScreenGui, LateFramesReplaceEachOtherAndPauseHoldsThePicture) {
    tvtest::LogCapture logs;
    params_.start_fps_counter = true;
    start(320, 640);
    EXPECT_TRUE(logs.contains("INFO: FPS counter started"));
    auto counts = [&] {
        tv_mutex_lock(&screen_.fps_counter.mutex);
        std::string s = std::to_string(screen_.fps_counter.nr_rendered) + "+"
                      + std::to_string(screen_.fps_counter.nr_skipped);
        tv_mutex_unlock(&screen_.fps_counter.mutex);
        return s;
    };
    // Three frames before the main thread looks: one event, the last frame shown, two skipped.
    ASSERT_EQ(push(make_frame(320, 640, &kBlue)), TV_PUSH_OK);
    ASSERT_EQ(push(make_frame(320, 640, &kGreen)), TV_PUSH_OK);
    ASSERT_EQ(push(make_frame(320, 640)), TV_PUSH_OK);
    pump_until([&] { return screen_.interop->texture != nullptr; });
    pump_pending();
    EXPECT_EQ(counts(), "1+2");
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");

    // Paused (MOD+z): a new frame is kept aside.
    tv_screen_set_paused(&screen_, true);
    ASSERT_EQ(push(make_frame(320, 640, &kWhite)), TV_PUSH_OK);
    pump_until([&] { return screen_.resume_frame && screen_.resume_frame->width; });
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");

    // MOD+z again shows it and stays paused.
    tv_screen_set_paused(&screen_, true);
    EXPECT_TRUE(screen_.paused);
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "WWWW");

    // MOD+Shift+z resumes: frames flow again.
    ASSERT_EQ(push(make_frame(320, 640, &kBlue)), TV_PUSH_OK);
    pump_until([&] { return screen_.resume_frame->width != 0; });
    tv_screen_set_paused(&screen_, false);
    EXPECT_FALSE(screen_.paused);
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "BBBB");
    ASSERT_EQ(push(make_frame(320, 640)), TV_PUSH_OK);
    pump_until([&] { return counts() == "4+2"; });
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");

    // A second later the counter's thread reports the second's frames.
    tv_mutex_lock(&screen_.fps_counter.mutex);
    fps_now = fps_now + TV_TICK_FROM_SEC(1);
    tv_cond_signal(&screen_.fps_counter.cond);
    tv_mutex_unlock(&screen_.fps_counter.mutex);
    for (int i = 0; i < 5000 && !logs.contains("INFO: 4 fps (+2 frames skipped)"); i++) {
        SDL_Delay(2);
    }
    EXPECT_TRUE(logs.contains("INFO: 4 fps (+2 frames skipped)"));
    EXPECT_EQ(counts(), "0+0");
}

// Memory a session keeps per window: what the decoder pool and the OpenGL framebuffer hold.
TEST_F(ScreenGui, AShownFrameGoesBackToTheDecoderAndTheWindowHasNoDepthBuffer) {
    start(320, 640);
    AVFrame *frame = make_frame(320, 640);
    AVBufferRef *held = av_buffer_ref(frame->buf[0]);
    ASSERT_NE(held, nullptr);
    push_and_show(frame);
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");
    // Uploaded: only this test still refers to the buffer.
    EXPECT_EQ(av_buffer_get_ref_count(held), 1);
    av_buffer_unref(&held);
    // Exposed again, it is drawn from the texture.
    SDL_Event expose = {};
    expose.type = SDL_WINDOWEVENT;
    expose.window.event = SDL_WINDOWEVENT_EXPOSED;
    expose.window.windowID = SDL_GetWindowID(screen_.window);
    tv_screen_handle_event(&screen_, &expose);
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");

    ASSERT_TRUE(screen_.renderer_is_opengl);
    ASSERT_NE(screen_.gl.GetIntegerv, nullptr);
    GLint depth = -1;
    screen_.gl.GetIntegerv(GL_DEPTH_BITS, &depth);
    EXPECT_EQ(screen_.gl.GetError(), (GLenum) GL_NO_ERROR);
    EXPECT_EQ(depth, 0);
}

// Processors that record what the input manager hands them.
struct InputLog {
    tv_key_processor kp;
    tv_mouse_processor mp;
    std::vector<int32_t> keys;
    std::vector<tv_position> motions;
};

const tv_key_processor_ops kRecordKeys = {
    .process_key = [](tv_key_processor *kp, const tv_key_event *event, uint64_t) {
        reinterpret_cast<InputLog *>(kp)->keys.push_back(event->keycode);
    },
    .process_text = nullptr,
};

const tv_mouse_processor_ops kRecordMotions = {
    .process_mouse_motion = [](tv_mouse_processor *mp, const tv_mouse_motion_event *event) {
        auto *log = reinterpret_cast<InputLog *>(reinterpret_cast<char *>(mp)
                                                 - offsetof(InputLog, mp));
        log->motions.push_back(event->position);
    },
    .process_mouse_click = [](tv_mouse_processor *, const tv_mouse_click_event *) {},
    .process_mouse_scroll = nullptr,
    .process_touch = nullptr,
};

TEST_F(ScreenGui, WindowOptionsAndEventsForTheInputManager) {
    InputLog input = {};
    input.kp.ops = &kRecordKeys;
    input.mp.ops = &kRecordMotions;
    params_.window_x = 40;
    params_.window_y = 30;
    params_.borderless = true;
    params_.always_on_top = true;
    params_.kp = &input.kp;
    params_.mp = &input.mp;
    params_.orientation = TV_ORIENTATION_90;
    start(320, 640);
    int x, y;
    SDL_GetWindowPosition(screen_.window, &x, &y);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    uint32_t flags = SDL_GetWindowFlags(screen_.window);
    EXPECT_TRUE(flags & SDL_WINDOW_BORDERLESS);
    EXPECT_TRUE(flags & SDL_WINDOW_ALWAYS_ON_TOP);
    EXPECT_TRUE(flags & SDL_WINDOW_RESIZABLE);
    EXPECT_STREQ(SDL_GetWindowTitle(screen_.window), "screen test");
    EXPECT_FALSE(screen_.mouse_relative_mode);

    // Keys reach the key processor through the input manager.
    SDL_Event key = {};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_a;
    key.key.keysym.scancode = SDL_SCANCODE_A;
    tv_screen_handle_event(&screen_, &key);
    EXPECT_EQ(input.keys, std::vector<int32_t>{SDLK_a});

    // A window point comes out in frame coordinates, through the screen's turn (a quarter
    // clockwise: the window is 640x320, its top-right corner is the frame's top-left).
    tv_screen_update_content_rect(&screen_);
    SDL_Event motion = {};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 600;
    motion.motion.y = 40;
    tv_screen_handle_event(&screen_, &motion);
    ASSERT_EQ(input.motions.size(), 1u);
    EXPECT_EQ(input.motions[0].screen_size.width, 320);
    EXPECT_EQ(input.motions[0].screen_size.height, 640);
    EXPECT_EQ(input.motions[0].point.x, 40);
    EXPECT_EQ(input.motions[0].point.y, 40);

    // In relative mode the mouse capture comes first: an uncaptured pointer's moves stop there.
    screen_.mouse_relative_mode = true;
    tv_screen_handle_event(&screen_, &motion);
    EXPECT_EQ(input.motions.size(), 1u);
    screen_.mouse_relative_mode = false;

    // The disconnection reaches the input manager too: it stops taking input.
    SDL_Event gone = {};
    gone.type = TV_EVENT_DEVICE_DISCONNECTED;
    tv_screen_handle_event(&screen_, &gone);
    EXPECT_TRUE(screen_.im.disconnected);
    tv_screen_handle_event(&screen_, &motion);
    EXPECT_EQ(input.motions.size(), 1u);
    tv_disconnect_interrupt(&screen_.disconnect);  // no display wanted: let its thread go
}

TEST_F(ScreenGui, WithoutVideoTheIconIsCentred) {
    params_.video = false;
    ASSERT_TRUE(init());
    EXPECT_TRUE(screen_.window_shown);
    pump_pending();
    EXPECT_EQ(str(window_size()), "256x256");
    Image img = snapshot();
    EXPECT_EQ(img.at(128, 128), 'Y');
    EXPECT_EQ(img.at(128 - 31, 128 - 31), 'Y');
    EXPECT_EQ(img.at(128 - 34, 128), 'K');  // unscaled: 64 pixels wide
    EXPECT_EQ(img.at(10, 10), 'K');
}

TEST_F(ScreenGui, DisconnectionShowsThePictureUntilTheUserQuits) {
    params_.orientation = TV_ORIENTATION_90;  // turns the device's picture, not the icon
    start(640, 320);
    push_and_show(make_frame(640, 320));

    tvtest::LogCapture logs;
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
    SDL_Event event = {};
    event.type = TV_EVENT_DEVICE_DISCONNECTED;
    tv_screen_handle_event(&screen_, &event);
    EXPECT_TRUE(screen_.disconnected);
    EXPECT_EQ(screen_.interop->texture, nullptr);  // the video is gone at once

    // The user closes the window once the picture is there.
    SDL_Event loaded;
    for (int i = 0; i < 5000 && SDL_PeepEvents(&loaded, 1, SDL_PEEKEVENT,
                                                TV_EVENT_DISCONNECTED_ICON_LOADED,
                                                TV_EVENT_DISCONNECTED_ICON_LOADED) < 1; i++) {
        SDL_Delay(2);
    }
    SDL_Event quit = {};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);

    tv_tick start = tv_tick_now();
    tv_screen_handle_disconnection(&screen_);
    tv_screen_join(&screen_);
    SDL_LogResetPriorities();
    // Closing during the two seconds ends at once, without the time-out.
    EXPECT_LT(tv_tick_now() - start, TV_TICK_FROM_MS(1500));
    EXPECT_TRUE(logs.contains("User requested to quit"));
    EXPECT_FALSE(logs.contains("Closing after device disconnection"));

    // The window shows the picture, centred at its size, upright.
    EXPECT_TRUE(screen_.overlay_active);
    EXPECT_EQ(str(screen_.content_size), "64x64");
    Image img = snapshot();
    EXPECT_EQ(img.at(160, 320), 'Y');
    EXPECT_EQ(img.at(160, 320 - 40), 'K');
    EXPECT_EQ(img.at(160 - 31, 320 - 31), 'Y');
    EXPECT_EQ(img.at(160 + 31, 320 - 31), 'R');  // the icon's top-right corner
    EXPECT_TRUE(logs.contains("Using icon from TESSVIEW_ICON_DIR: "
                              + icons_.dir.file("disconnected.png")));
}

TEST_F(ScreenGui, DisconnectionDisplayEndsWithItsTimeout) {
    start(320, 640);
    push_and_show(make_frame(320, 640));
    screen_.disconnected_display_duration = TV_TICK_FROM_MS(50);  // two seconds, in the program
    tvtest::LogCapture logs;
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
    SDL_Event event = {};
    event.type = TV_EVENT_DEVICE_DISCONNECTED;
    tv_screen_handle_event(&screen_, &event);
    tv_screen_handle_disconnection(&screen_);
    SDL_LogResetPriorities();
    EXPECT_TRUE(logs.contains("Closing after device disconnection"));
    EXPECT_TRUE(screen_.overlay_active);
    EXPECT_EQ(snapshot().at(160, 320), 'Y');
}

TEST_F(ScreenGui, RefusedSizesFormatsAndInterops) {
    tvtest::LogCapture logs;
    params_.hwdec = TV_HWDEC_MODE_VIDEOTOOLBOX;  // no Metal renderer here
    EXPECT_FALSE(tv_screen_init(&screen_, &params_));
    EXPECT_TRUE(logs.contains("ERROR: VideoToolbox interop unavailable"));

    params_.hwdec = TV_HWDEC_MODE_DISABLED;
    ASSERT_TRUE(init());
    ctx_ = avcodec_alloc_context3(nullptr);
    tv_stream_session session = {320, 640, false};
    ctx_->width = 0;
    ctx_->height = 640;
    EXPECT_FALSE(screen_.frame_sink.ops->open(&screen_.frame_sink, ctx_, &session));
    EXPECT_TRUE(logs.contains("Invalid video size: 0x640"));
    ctx_->width = 320;
    tv_stream_session huge = {70000, 640, false};
    EXPECT_FALSE(screen_.frame_sink.ops->open(&screen_.frame_sink, ctx_, &huge));
    EXPECT_TRUE(logs.contains("Size too large: 70000x640"));

    ASSERT_TRUE(screen_.frame_sink.ops->open(&screen_.frame_sink, ctx_, &session));
    pump_until([&] { return screen_.window_shown; });
    // A frame the upload does not know is dropped; the next one shows.
    AVFrame *rgb = av_frame_alloc();
    rgb->width = 320;
    rgb->height = 640;
    rgb->format = AV_PIX_FMT_RGB24;
    ASSERT_EQ(av_frame_get_buffer(rgb, 0), 0);
    ASSERT_EQ(push(rgb), TV_PUSH_OK);
    pump_until([&] { return logs.contains("Frame update failed"); });
    EXPECT_TRUE(logs.contains("Unsupported frames format: rgb24"));
    push_and_show(make_frame(320, 640));
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RGBW");
}

// A clock that only moves when the test says so.
struct DrivenClock {
    std::atomic<tv_tick> now{TV_TICK_FROM_SEC(100)};
    tv_video_regulator *vr = nullptr;

    static tv_tick get(void *userdata) { return static_cast<DrivenClock *>(userdata)->now; }
    static bool wait(void *userdata, tv_cond *cond, tv_mutex *mutex, tv_tick deadline) {
        tv_cond_wait(cond, mutex);
        return deadline < 0 || static_cast<DrivenClock *>(userdata)->now < deadline;
    }
    void advance_to(tv_tick t) {
        tv_mutex_lock(&vr->mutex);
        now = t;
        tv_cond_broadcast(&vr->wait_cond);
        tv_mutex_unlock(&vr->mutex);
    }
};

TEST_F(ScreenGui, BehindTheVideoRegulatorFramesAndSessionsKeepTheirOrder) {
    ASSERT_TRUE(init());
    tv_video_regulator vr;
    ASSERT_TRUE(tv_video_regulator_init(&vr, TV_TICK_FROM_MS(100)));
    DrivenClock clock;
    clock.vr = &vr;
    tv_video_regulator_clock c = {DrivenClock::get, DrivenClock::wait, &clock};
    tv_video_regulator_set_clock(&vr, &c);
    tv_video_regulator_add_sink(&vr, &screen_.frame_sink);

    // The regulator opens the screen: the window opens for the session's size.
    ctx_ = avcodec_alloc_context3(nullptr);
    ctx_->width = 330;
    ctx_->height = 660;
    tv_stream_session portrait = {330, 660, false};
    tv_frame_sink *sink = &vr.frame_sink;
    ASSERT_TRUE(sink->ops->open(sink, ctx_, &portrait));
    pump_until([&] { return screen_.window_shown; });

    auto push_at = [&](AVFrame *frame, int64_t pts) {
        frame->pts = pts;
        EXPECT_TRUE(tv_frame_set_receive_tick(frame, clock.now + pts));
        EXPECT_EQ(sink->ops->push(sink, frame), TV_PUSH_OK);
        av_frame_free(&frame);
    };
    // The first frame is shown at once.
    push_at(make_frame(330, 660, &kRed), 0);
    pump_until([&] { return screen_.interop->texture != nullptr; });
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RRRR");

    // The device turns: the new session and its first frame wait for the frame's time.
    tv_stream_session landscape = {660, 330, false};
    ASSERT_EQ(sink->ops->push_session(sink, &landscape), TV_PUSH_OK);
    push_at(make_frame(660, 330, &kBlue), 16667);
    pump_pending();
    EXPECT_EQ(str(window_size()), "330x660");
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "RRRR");

    clock.advance_to(clock.now + 16667 + TV_TICK_FROM_MS(100));
    wait_window_size({660, 330});
    EXPECT_EQ(snapshot().quadrants(screen_.rect), "BBBB");

    sink->ops->close(sink);  // closes the screen's sink too
    tv_video_regulator_destroy(&vr);
}

// Without a window manager (Xvfb) the X window keeps its size in fullscreen while SDL reports
// the display's: only the screen's bookkeeping is checked here, not the pixels.
TEST_F(ScreenGui, ContentChangeInFullscreenWaitsForTheWindowedMode) {
    start(320, 640);
    push_and_show(make_frame(320, 640));
    tvtest::LogCapture logs;
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_DEBUG);
    tv_screen_toggle_fullscreen(&screen_);  // MOD+f
    wait_window_size({1920, 1080});
    EXPECT_TRUE(logs.contains("Switched to fullscreen mode"));
    EXPECT_EQ(screen_.rect.h, 1080);

    // The device turns meanwhile: the picture follows, the window size waits.
    tv_stream_session landscape = {640, 320, false};
    ASSERT_EQ(screen_.frame_sink.ops->push_session(&screen_.frame_sink, &landscape), 0);
    ASSERT_EQ(push(make_frame(640, 320)), TV_PUSH_OK);
    pump_until([&] { return screen_.frame_size.width == 640; });
    EXPECT_TRUE(screen_.resize_pending);
    EXPECT_EQ(str(window_size()), "1920x1080");
    EXPECT_EQ(screen_.rect.w, 1920);
    EXPECT_EQ(screen_.rect.h, 960);

    // Back to the window: the waiting change gives it the new shape.
    tv_screen_toggle_fullscreen(&screen_);
    pump_until([&] { return !screen_.resize_pending; });
    pump_pending();
    SDL_LogResetPriorities();
    EXPECT_TRUE(logs.contains("Switched to windowed mode"));
    tv_size size = window_size();
    EXPECT_EQ(size.width, 2 * size.height) << str(size);
}

}  // namespace
