// The whole program against a fake device: the fake adb launches a device server that sends an
// H.264 picture of four coloured quadrants (red, green / blue, white), and the test looks at the
// window (xdotool, xwininfo, ImageMagick's import), the exit status and the recording.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "colours.h"
#include "demuxer.h"
#include "../../../tools/devsim/tests/helpers.h"
#include "devsim/devsim.h"
#include "fake_adb.h"
#include "media_stream.h"
#include "test_support.h"
#include "xdnd_drop.h"

namespace {

using tvtest::Child;
using tvtest::FakeAdb;
using tvtest::ProcessResult;
using tvtest::run_process;

struct Rgb {
    int r, g, b;
};

const Rgb kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// BT.601 limited range, as a device encoder sends it.
void fill_quadrants(AVFrame *f, int) {
    for (int y = 0; y < f->height; y++) {
        for (int x = 0; x < f->width; x++) {
            const Rgb &c = kQuadrants[(y >= f->height / 2) * 2 + (x >= f->width / 2)];
            f->data[0][y * f->linesize[0] + x] =
                (uint8_t) (16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b);
            if (!(x & 1) && !(y & 1)) {
                f->data[1][(y / 2) * f->linesize[1] + x / 2] =
                    (uint8_t) (128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b);
                f->data[2][(y / 2) * f->linesize[2] + x / 2] =
                    (uint8_t) (128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b);
            }
        }
    }
}

// A session of the video socket: its header, then a new encoding (configuration first).
std::string video_session(int w, int h, int frames, int64_t start_us = 0) {
    tvtest::EncodedStream s =
        tvtest::encode_video("libx264", w, h, frames, 60, start_us, fill_quadrants);
    return tvtest::wire::session(w, h) + tvtest::wire::stream(s);
}

// What the device server sends on the video socket: codec id, session, packets.
std::string video_stream(int w, int h, int frames) {
    return tvtest::wire::codec_id(TV_CODEC_ID_H264) + video_session(w, h, frames);
}

std::string audio_stream(int ms) {
    tvtest::EncodedStream s = tvtest::encode_audio("libopus", ms);
    return tvtest::wire::codec_id(TV_CODEC_ID_OPUS) + tvtest::wire::stream(s);
}

struct Image {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> rgb;

    // The nearest of: R, G, B, W (the quadrants), K (black), X (the disconnected picture's red),
    // L (the light screen of the program's icon).
    char at(int x, int y) const {
        const uint8_t *p = &rgb[(size_t) (y * w + x) * 3];
        static const tvtest::NamedColour colours[] = {
            {'R', 255, 0, 0}, {'G', 0, 255, 0}, {'B', 0, 0, 255},
            {'W', 255, 255, 255}, {'K', 0, 0, 0}, {'X', 0xe5, 0x39, 0x35},
            {'L', 0x9f, 0xd3, 0xff}};
        return tvtest::nearest_colour(p, colours);
    }

    // The colours at the centres of the window's quadrants, in reading order.
    std::string quadrants() const {
        std::string s;
        for (int q = 0; q < 4; q++) {
            s += at(w * (1 + 2 * (q % 2)) / 4, h * (1 + 2 * (q / 2)) / 4);
        }
        return s;
    }
};

// An X server of the test's own: windows of tests running beside it cannot cover its window.
class Display {
public:
    Display() : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
                        "tcp"}) {
        // The display's number, on a line of the standard output.
        EXPECT_TRUE(server_.wait_output("\n", 20000, true)) << "Xvfb did not start";
    }
    // Ended by its signal, so that it removes its lock file and socket.
    ~Display() {
        server_.signal(SIGTERM);
        server_.wait(10000);
    }
    // ":N", once the server has said its number.
    std::string name() {
        const ProcessResult &r = server_.output();
        return ":" + r.out.substr(0, r.out.find('\n'));
    }

private:
    Child server_;
};

// A tool run on the given display.
ProcessResult run_on(const std::string &display, const std::vector<std::string> &argv) {
    tvtest::ProcessOptions opts;
    opts.env["DISPLAY"] = display;
    return run_process(argv, opts);
}

// The window's pixels as the X server has them.
bool screenshot(const std::string &display, const std::string &window, Image *img) {
    ProcessResult r =
        run_on(display, {"import", "-window", window, "-depth", "8", "ppm:-"});
    if (r.status != 0) {
        return false;
    }
    int maxval = 0;
    int consumed = 0;
    if (sscanf(r.out.c_str(), "P6 %d %d %d%n", &img->w, &img->h, &maxval, &consumed) != 3
            || maxval != 255) {
        return false;
    }
    size_t size = (size_t) img->w * img->h * 3;
    if (r.out.size() < (size_t) consumed + 1 + size) {
        return false;
    }
    img->rgb.assign(r.out.begin() + consumed + 1, r.out.begin() + consumed + 1 + (long) size);
    return true;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        adb_.one_usb_device();
        // A name of its own on the shared display, so that the test finds its window.
        name_ = "tv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())
                    .substr(0, 40) + "-" + std::to_string(getpid());
        adb_.device_server(name_);
        adb_.device_stream('C', "");  // no device message
        port_ = tunnel_port_.port();
    }

    // The program with the fake adb, on a port of its own. On a terminal, script(1) gives it a
    // pseudo-terminal for its output and copies what reached it to the pipe.
    std::unique_ptr<Child> launch(const std::vector<std::string> &args,
                                  std::map<std::string, std::string> env = {},
                                  bool on_terminal = false) {
        std::vector<std::string> argv = {TV_TESSVIEW_PATH, "--port=" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        if (on_terminal) {
            std::string command;
            for (const std::string &arg : argv) {
                EXPECT_EQ(arg.find('\''), std::string::npos) << arg;
                command += " '" + arg + "'";
            }
            argv = {"script", "-qec", command, "/dev/null"};
        }
        tvtest::ProcessOptions opts;
        opts.env = std::move(env);
        opts.env["DISPLAY"] = display_.name();
        opts.env.emplace("ADB", adb_.dir() + "/adb");
        opts.env["HOME"] = home_.path();
        tvtest::keep_modules_loaded(&opts);
        return std::make_unique<Child>(argv, opts);
    }

    // The X window of the given title, once it exists.
    std::string find_window(const std::string &title) {
        for (int i = 0; i < 200; i++) {
            ProcessResult r =
                run_on(display_.name(), {"xdotool", "search", "--name", "^" + title + "$"});
            if (r.status == 0 && !r.out.empty()) {
                return r.out.substr(0, r.out.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "no window named " << title << " on " << display_.name() << ":\n"
                      << run_on(display_.name(), {"xwininfo", "-root", "-tree"}).out;
        return "";
    }

    std::string window_size(const std::string &window) {
        ProcessResult r = run_on(display_.name(), {"xwininfo", "-id", window});
        int w = 0;
        int h = 0;
        size_t at = r.out.find("Width:");
        if (at != std::string::npos) {
            sscanf(r.out.c_str() + at, "Width: %d", &w);
        }
        at = r.out.find("Height:");
        if (at != std::string::npos) {
            sscanf(r.out.c_str() + at, "Height: %d", &h);
        }
        return std::to_string(w) + "x" + std::to_string(h);
    }

    // Screenshots until the quadrants read as expected (the picture may not be presented yet).
    std::string wait_quadrants(const std::string &window, const std::string &expected) {
        std::string seen;
        for (int i = 0; i < 100 && seen != expected; i++) {
            Image img;
            if (screenshot(display_.name(), window, &img)) {
                seen = img.quadrants();
            }
        }
        return seen;
    }

    Display display_;
    FakeAdb adb_;
    tvtest::TempDir home_;
    std::string name_;
    // The tunnel's port, held for the whole test.
    tvtest::ReservedPort tunnel_port_;
    uint16_t port_ = 0;
};

TEST_F(Session, TheWindowShowsThePictureTurnedAsAskedAndSigtermEndsWithZero) {
    adb_.device_stream('V', video_stream(320, 640, 10));
    struct Case {
        std::vector<std::string> args;
        const char *size;
        const char *quadrants;  // top-left, top-right, bottom-left, bottom-right
    } cases[] = {
        {{}, "320x640", "RGBW"},
        {{"--display-orientation=90"}, "640x320", "BRWG"},
        {{"--display-orientation=flip0"}, "320x640", "GRWB"},
        {{"--display-orientation=flip270", "--video-buffer=50"}, "640x320", "RBGW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        std::vector<std::string> args = {"--no-audio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto child = launch(args);
        ASSERT_TRUE(child->wait_output("INFO: Texture: 320x640", 20000));
        std::string window = find_window(name_);
        ASSERT_FALSE(window.empty());
        EXPECT_EQ(window_size(window), c.size);
        EXPECT_EQ(wait_quadrants(window, c.quadrants), c.quadrants);

        ASSERT_TRUE(child->signal(SIGTERM));
        ProcessResult r = child->wait(20000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("INFO: Video decoding: software"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
    }
}

TEST_F(Session, TheWindowFollowsTheDeviceVideoSizeAtTheSameScale) {
    // The device turns: its encoder starts again at the new size.
    adb_.device_stream('V', tvtest::wire::codec_id(TV_CODEC_ID_H264) + video_session(320, 640, 3)
                                + video_session(640, 320, 3, 50000));
    auto child = launch({"--no-audio", "--window-width=160"});
    ASSERT_TRUE(child->wait_output("INFO: Texture: 640x320", 20000));
    std::string window = find_window(name_);
    ASSERT_FALSE(window.empty());
    // Opened at half the first size (320x640 -> 160x320), then turned at that scale.
    std::string size;
    for (int i = 0; i < 200 && size != "320x160"; i++) {
        size = window_size(window);
    }
    EXPECT_EQ(size, "320x160");
    EXPECT_EQ(wait_quadrants(window, "RGBW"), "RGBW");
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(child->wait(20000).status, 0);
}

TEST_F(Session, AnUnpluggedDeviceShowsTheDisconnectedPictureThenExitsWithTwo) {
    adb_.device_stream('V', video_stream(320, 640, 4));
    adb_.device_disconnects_on_cue();
    auto child = launch({"--no-audio"});
    ASSERT_TRUE(child->wait_output("INFO: Texture: 320x640", 20000));
    std::string window = find_window(name_);
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(wait_quadrants(window, "RGBW"), "RGBW");

    ASSERT_TRUE(adb_.disconnect_device());
    ASSERT_TRUE(child->wait_output("WARN: Device disconnected", 10000));
    auto gone = std::chrono::steady_clock::now();
    // The picture: a red cross on a dark phone, unscaled in the middle of the black window.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        Image img;
        shown = screenshot(display_.name(), window, &img) && img.at(160, 320) == 'X'
                && img.at(10, 10) == 'K' && img.at(160, 320 - 70) == 'K';
    }
    EXPECT_TRUE(shown);

    ProcessResult r = child->wait(20000);
    auto shown_for = std::chrono::steady_clock::now() - gone;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_GE(shown_for, std::chrono::milliseconds(1500));
    EXPECT_LT(shown_for, std::chrono::seconds(10));
    EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
}

TEST_F(Session, ControlCharactersOfTheDeviceNameStayOutOfTheTitle) {
    name_ = "Bad\x07Phone\x1b]0;x";
    adb_.device_server(name_);
    adb_.device_stream('V', video_stream(320, 640, 2));
    auto child = launch({"--no-audio"});
    ASSERT_TRUE(child->wait_output("INFO: Texture: 320x640", 20000));
    EXPECT_FALSE(find_window("BadPhone\\]0;x").empty());
    ASSERT_TRUE(child->signal(SIGTERM));
    EXPECT_EQ(child->wait(20000).status, 0);
}

TEST_F(Session, TheTitleIsValidUtf8WhateverTheDeviceSends) {
    std::string e32;  // 32 two-byte characters fill the 64-byte name field
    for (int i = 0; i < 32; i++) {
        e32 += "\xc3\xa9";
    }
    struct Case {
        std::string name;
        std::string title;
    } cases[] = {
        {e32, e32.substr(0, 62)},
        {"Bad\xff\xfePhone", "Bad\xef\xbf\xbd\xef\xbf\xbdPhone"},
    };
    adb_.device_stream('V', video_stream(320, 640, 2));
    for (const Case &c : cases) {
        adb_.device_server(c.name);
        auto child = launch({"--no-audio"});
        ASSERT_TRUE(child->wait_output("INFO: Texture: 320x640", 20000));
        // Its only window; xdotool's name search takes no UTF-8 pattern.
        std::string window;
        for (int i = 0; i < 200 && window.empty(); i++) {
            ProcessResult w = run_on(display_.name(), {"xdotool", "search", "--class", "tessview"});
            window = w.out.substr(0, w.out.find('\n'));
        }
        ASSERT_FALSE(window.empty());
        ProcessResult title = run_on(display_.name(), {"xdotool", "getwindowname", window});
        EXPECT_EQ(title.out, c.title + "\n");
        ASSERT_TRUE(child->signal(SIGTERM));
        EXPECT_EQ(child->wait(20000).status, 0);

        // The terminal's title has the name's bytes as the program keeps them: SDL drops a lone
        // first byte of a cut character from a window's title, a terminal gets it.
        ProcessResult term = launch({"--no-audio", "--time-limit=1"}, {}, true)->wait(30000);
        EXPECT_EQ(term.status, 0) << term.out << term.err;
        EXPECT_NE(term.out.find("\033]0;tessview - " + c.title + "\007"), std::string::npos)
            << ::testing::PrintToString(term.out);
    }
}

// A computer without a sound output: without --require-audio the session mirrors and records,
// the audio in the file; with it the session fails. No driver at all, and a driver whose device
// cannot open (SDL's file output into a folder that does not exist).
TEST_F(Session, WithoutASoundDeviceMirroringAndRecordingGoOnUnlessAudioIsRequired) {
    adb_.device_stream('V', video_stream(320, 640, 30));
    adb_.device_stream('A', audio_stream(500));
    const std::map<std::string, std::string> envs[] = {
        {{"SDL_AUDIODRIVER", "no-such-driver"}},
        {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", home_.file("missing/audio.raw")}},
    };
    for (const auto &env : envs) {
        SCOPED_TRACE(env.at("SDL_AUDIODRIVER"));
        std::string file = home_.file("session.mkv");
        unlink(file.c_str());
        ProcessResult r = launch({"--record=" + file, "--time-limit=1"}, env)->wait(30000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("INFO: Texture: 320x640"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("WARN: Audio playback disabled"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
        ProcessResult probe =
            run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                         "csv=p=0", file});
        // In the order the streams' headers came.
        EXPECT_TRUE(probe.out == "h264\nopus\n" || probe.out == "opus\nh264\n")
            << probe.out << probe.err;

        r = launch({"--require-audio", "--time-limit=1"}, env)->wait(30000);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
    }
}

// However the threads race, an output file that cannot be written is the recorder's failure,
// with the path and the reason.
TEST_F(Session, AnUnwritableRecordingIsTheRecordersFailure) {
    adb_.device_stream('V', video_stream(320, 640, 30));
    adb_.device_stream('A', audio_stream(500));
    std::string file = home_.file("no-such-folder/session.mkv");
    for (int i = 0; i < 5; i++) {
        ProcessResult r = launch({"--no-window", "--no-audio-playback", "--record=" + file})
                              ->wait(20000);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("ERROR: Failed to open output file: " + file
                             + ": No such file or directory"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("ERROR: Recorder error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Demuxer error"), std::string::npos) << r.err;
    }
}

// A device server that connects its first socket, sends, closes it and keeps running.
TEST_F(Session, AHalfConnectedDeviceEndsTheStartWithOne) {
    adb_.device_server(name_, FakeAdb::Fault::HalfConnected);
    auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = launch({})->wait(30000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(11));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: The device closed the video socket before connecting the audio "
                         "socket"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: Server connection failed"), std::string::npos) << r.err;
}

TEST_F(Session, WithoutVideoTheWindowShowsTheIcon) {
    adb_.device_stream('A', audio_stream(300));
    // Audio alone: played (through SDL's file output, no sound card here), never recorded.
    auto child = launch({"--no-video"}, {{"SDL_AUDIODRIVER", "disk"},
                                         {"SDL_DISKAUDIOFILE", home_.file("audio.raw")}});
    std::string window = find_window(name_);
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(window_size(window), "256x256");
    // The 128x128 icon, unscaled in the middle.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; i++) {
        Image img;
        shown = screenshot(display_.name(), window, &img) && img.at(128, 128) == 'L'
                && img.at(20, 128) == 'K' && img.at(128, 20) == 'K';
    }
    EXPECT_TRUE(shown);
    ASSERT_TRUE(child->signal(SIGTERM));
    ProcessResult r = child->wait(20000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << r.err;
}

TEST_F(Session, AudioDisabledByTheDeviceEndsTheSessionOnlyWhenRequired) {
    adb_.device_stream('V', video_stream(320, 640, 2));
    adb_.device_stream('A', tvtest::wire::codec_id(TV_CODEC_ID_DISABLED));
    std::map<std::string, std::string> env = {{"SDL_AUDIODRIVER", "disk"},
                                              {"SDL_DISKAUDIOFILE", home_.file("audio.raw")}};
    {
        auto child = launch({}, env);
        ASSERT_TRUE(child->wait_output("INFO: Texture: 320x640", 20000));
        ASSERT_TRUE(child->signal(SIGTERM));
        EXPECT_EQ(child->wait(20000).status, 0);
    }
    ProcessResult r = launch({"--require-audio"}, env)->wait(20000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: Demuxer error"), std::string::npos) << r.err;
}

TEST_F(Session, SigtermWhileWaitingForTheDeviceEndsWithZero) {
    adb_.hang("devices");
    auto child = launch({"-V", "debug"});
    ASSERT_TRUE(child->wait_output("DEBUG: Using adb:", 20000));
    ASSERT_TRUE(child->signal(SIGTERM));
    ProcessResult r = child->wait(20000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("DEBUG: User requested to quit"), std::string::npos) << r.out;
}

TEST_F(Session, HardwareDecodingWithoutItsImportFailsTheStart) {
    adb_.device_stream('V', video_stream(320, 640, 2));
    ProcessResult r = launch({"--no-audio", "--hwdec=videotoolbox"})->wait(20000);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR: VideoToolbox interop unavailable"), std::string::npos) << r.err;
}

TEST_F(Session, TheTimeLimitEndsWithZeroAndAudioPlays) {
    adb_.device_stream('V', video_stream(320, 640, 2));
    adb_.device_stream('A', audio_stream(1000));
    std::string audio_file = home_.file("audio.raw");
    auto child = launch({"--time-limit=1"},
                        {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", audio_file}});
    ProcessResult r = child->wait(30000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("INFO: Time limit reached"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INFO: Texture: 320x640"), std::string::npos) << r.out;

    // SDL's disk output holds float samples: silence until the buffer filled, then the tone.
    std::string samples = tvtest::read_file(audio_file);
    ASSERT_GE(samples.size(), 4096u);
    float loudest = 0;
    for (size_t i = 0; i + 4 <= samples.size(); i += 4) {
        float v;
        memcpy(&v, &samples[i], 4);
        loudest = std::max(loudest, std::abs(v));
    }
    EXPECT_GT(loudest, 0.1f);
}

TEST_F(Session, WithoutAWindowTheRecordingIsPlayable) {
    adb_.device_stream('V', video_stream(320, 640, 30));
    adb_.device_stream('A', audio_stream(500));
    std::string file = home_.file("session.mkv");
    // A stop before both streams' headers came would fail the recording: a second is plenty.
    auto child = launch({"--no-window", "--no-audio-playback", "--record=" + file,
                         "--time-limit=1"});
    ProcessResult r = child->wait(20000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("INFO: Recording complete to matroska file: " + file), std::string::npos)
        << r.out << r.err;

    ProcessResult probe = run_process({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_name,width,height", "-of", "csv=p=0", file});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("h264,320,640"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("opus"), std::string::npos) << probe.out;
    ProcessResult decode = run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
}

using Strings = std::vector<std::string>;

// devsim's tests know whether their adb server is the one listening.
struct AdbProbe : dstest::AdbEnv {
    using dstest::AdbEnv::listens_on;
};

// Input through the window against devsim: xdotool types and clicks into the tessview window,
// and devsim's event log shows what reached the device. Each test has its own adb server, run as
// its child on a port it was seen listening on.
class InputDevsim : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        setenv("HOME", home_.path().c_str(), 1);
        for (int attempt = 0; attempt < 10 && !adb_server_; attempt++) {
            adb_port_ = std::to_string(tvtest::free_port());
            tvtest::ProcessOptions opts;
            opts.env["HOME"] = home_.path();
            auto server = std::make_unique<Child>(
                std::vector<std::string>{"/usr/bin/adb", "-P", adb_port_, "nodaemon", "server"},
                opts);
            for (int i = 0; i < 250; i++) {
                if (AdbProbe::listens_on(server->pid(), (uint16_t) std::stoi(adb_port_))) {
                    adb_server_ = std::move(server);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(adb_server_) << "no adb server of this test's own";
        log_ = home_.file("events.jsonl");
        std::string error;
        ASSERT_TRUE(devsim_.start(DEVSIM_PROGRAM,
                                  {"device", "--profile", "phone", "--adb", "/usr/bin/adb",
                                   "--adb-port", adb_port_, "--log", log_, "--root",
                                   home_.path()},
                                  1, std::chrono::seconds(60), &error))
            << error;
    }
    void TearDown() override {
        child_.reset();
        devsim_.stop();
        if (adb_server_) {
            adb_server_->signal(SIGTERM);
            adb_server_->wait(10000);
        }
    }

    // Mirrors the phone at 224x512 (its 1080x2400 fitted in 512) and focuses the window.
    void start(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-s", devsim_.ready()[0].serial, "--no-audio",
                                        "--max-size=512"};
        all.insert(all.end(), args.begin(), args.end());
        child_ = launch(all, {{"ADB", "/usr/bin/adb"}, {"ANDROID_ADB_SERVER_PORT", adb_port_}});
        ASSERT_TRUE(child_->wait_output("INFO: Texture: 224x512", 30000))
            << child_->wait(1000).out;
        window_ = find_window("Pixel 7");
        ASSERT_FALSE(window_.empty());
        ASSERT_EQ(xdotool({"windowfocus", "--sync", window_}), 0);
    }

    int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_on(display_.name(), args).status;
    }

    // The control messages the device read so far, from the n-th on.
    std::vector<nlohmann::json> controls(size_t from = 0) {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json &e : devsim::read_event_log(log_)) {
            if (e["event"] == "control") {
                out.push_back(e);
            }
        }
        out.erase(out.begin(), out.begin() + (long) std::min(from, out.size()));
        return out;
    }

    // Waits until the device read a message that matches, at or after the n-th; returns its
    // index, or -1.
    long wait_control(size_t from, const std::function<bool(const nlohmann::json &)> &match) {
        for (int i = 0; i < 500; i++) {
            std::vector<nlohmann::json> seen = controls();
            for (size_t j = from; j < seen.size(); j++) {
                if (match(seen[j])) {
                    return (long) j;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // Runs the xdotool commands, then presses Escape, which every keyboard mode sends: once its
    // press and release came through, everything before them has. Returns the messages before,
    // described, but for touch events (the pointer's hovers), or only the touches of a finger.
    Strings typed(const std::vector<std::vector<std::string>> &commands, bool touches = false) {
        size_t from = controls().size();
        for (const std::vector<std::string> &args : commands) {
            EXPECT_EQ(xdotool(args), 0);
        }
        EXPECT_EQ(xdotool({"key", "Escape"}), 0);
        long fence = wait_control(from, [](const nlohmann::json &e) {
            return (e["name"] == "inject_keycode" && e["keycode"] == 111)
                   || (e["name"] == "uhid_input" && e["data"] == "0000290000000000");
        });
        EXPECT_GE(fence, 0) << "the Escape key never reached the device";
        EXPECT_GE(wait_control((size_t) fence + 1, [](const nlohmann::json &) { return true; }),
                  0);
        Strings out;
        std::vector<nlohmann::json> seen = controls();
        for (long j = (long) from; j < fence; j++) {
            const nlohmann::json &e = seen[(size_t) j];
            bool touch = e["name"] == "inject_touch_event";
            // Touches down, up and move; hovers (7) and others are left out.
            if (touches ? touch && e["action"] <= 2 : !touch) {
                out.push_back(describe(e));
            }
        }
        return out;
    }

    static std::string describe(const nlohmann::json &e) {
        std::string name = e["name"];
        if (name == "inject_keycode") {
            return "key " + std::to_string((int) e["keycode"])
                   + (e["action"] == 0 ? " down" : " up");
        }
        if (name == "inject_text") {
            return "text " + e["text"].get<std::string>();
        }
        if (name == "set_display_power") {
            return name + (e["on"] == true ? " on" : " off");
        }
        if (name == "uhid_input") {
            return "hid " + e["data"].get<std::string>();
        }
        if (name == "inject_touch_event") {
            static const char *actions[] = {"down", "up", "move"};
            int action = e["action"];
            return std::string("touch ") + (action < 3 ? actions[action] : "other") + " "
                   + std::to_string((int) e["x"]) + "," + std::to_string((int) e["y"]) + " in "
                   + std::to_string((int) e["screen_width"]) + "x"
                   + std::to_string((int) e["screen_height"]);
        }
        return name;
    }

    std::unique_ptr<Child> adb_server_;
    std::string adb_port_;
    std::string log_;
    devsim::DevsimProcess devsim_;
    std::unique_ptr<Child> child_;
    std::string window_;
};

TEST_F(InputDevsim, KeysAndTextReachTheDeviceAsEachKeyboardModeSendsThem) {
    struct Case {
        std::vector<std::string> args;
        Strings expected;  // for: type "a1", key Return
    } cases[] = {
        // Letters as keys, the rest of the text as text.
        {{}, {"key 29 down", "key 29 up", "text 1", "key 66 down", "key 66 up"}},
        // All text as text; keys without text as keys.
        {{"--prefer-text"}, {"text a", "text 1", "key 66 down", "key 66 up"}},
        // Keys only.
        {{"--raw-key-events"},
         {"key 29 down", "key 29 up", "key 8 down", "key 8 up", "key 66 down", "key 66 up"}},
        // HID reports of the keys held: a (0x04), 1 (0x1e), Return (0x28).
        {{"--keyboard=uhid"},
         {"hid 0000040000000000", "hid 0000000000000000", "hid 00001e0000000000",
          "hid 0000000000000000", "hid 0000280000000000", "hid 0000000000000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "sdk mixed" : c.args[0]);
        start(c.args);
        EXPECT_EQ(typed({{"type", "a1"}, {"key", "Return"}}), c.expected);
        ASSERT_TRUE(child_->signal(SIGTERM));
        EXPECT_EQ(child_->wait(20000).status, 0);
    }
}

TEST_F(InputDevsim, AClickAndADragArriveAsTouchesAtDeviceCoordinates) {
    struct Case {
        std::vector<std::string> args;
        // Window points of the click, the drag's start and its end.
        int click_x, click_y, from_x, from_y, to_x, to_y;
        // The same points on the 224x512 device picture.
        const char *click, *from, *to;
    } cases[] = {
        // Half size: 112x256.
        {{"--window-width=112"}, 56, 64, 10, 20, 40, 100, "112,128", "20,40", "80,200"},
        // A quarter turn clockwise at half size: 256x112, the window's top right is the
        // picture's top left.
        {{"--display-orientation=90", "--window-width=256"}, 200, 25, 250, 5, 150, 100, "50,112",
         "10,12", "200,212"},
        // Upside down (the recording would be too).
        {{"--orientation=180"}, 24, 12, 200, 500, 100, 300, "200,500", "24,12", "124,212"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        start(c.args);
        auto at = [&](const char *point) { return std::string(point) + " in 224x512"; };
        auto move = [&](int x, int y) {
            return std::vector<std::string>{"mousemove", "--window", window_, std::to_string(x),
                                            std::to_string(y)};
        };
        EXPECT_EQ(typed({move(c.click_x, c.click_y), {"click", "1"}}, true),
                  (Strings{"touch down " + at(c.click), "touch up " + at(c.click)}));

        Strings drag = typed({move(c.from_x, c.from_y), {"mousedown", "1"},
                              move((c.from_x + c.to_x) / 2, (c.from_y + c.to_y) / 2),
                              move(c.to_x, c.to_y), {"mouseup", "1"}},
                             true);
        ASSERT_GE(drag.size(), 3u);
        EXPECT_EQ(drag.front(), "touch down " + at(c.from));
        EXPECT_EQ(drag[drag.size() - 2], "touch move " + at(c.to));
        EXPECT_EQ(drag.back(), "touch up " + at(c.to));
        for (size_t i = 1; i + 1 < drag.size(); i++) {
            EXPECT_EQ(drag[i].rfind("touch move ", 0), 0u) << drag[i];
        }
        ASSERT_TRUE(child_->signal(SIGTERM));
        EXPECT_EQ(child_->wait(20000).status, 0);
    }
}

// The second press of a double-click on a black border fits the window to the picture and
// never reaches the device: neither does its release, which then falls inside the picture.
TEST_F(InputDevsim, ADoubleClickOnABlackBorderFitsTheWindowAndKeepsTouchesPaired) {
    start({"--window-width=400", "--window-height=512"});
    EXPECT_EQ(window_size(window_), "400x512");
    Strings touches = typed({{"mousemove", "--window", window_, "20", "256"},
                             {"click", "--repeat", "2", "--delay", "80", "1"}},
                            true);
    ASSERT_EQ(touches.size() % 2, 0u) << ::testing::PrintToString(touches);
    for (size_t i = 0; i < touches.size(); i++) {
        EXPECT_EQ(touches[i].rfind(i % 2 ? "touch up " : "touch down ", 0), 0u)
            << ::testing::PrintToString(touches);
    }
    std::string size;
    for (int i = 0; i < 100 && size != "224x512"; i++) {
        size = window_size(window_);
    }
    EXPECT_EQ(size, "224x512");
    ASSERT_TRUE(child_->signal(SIGTERM));
    EXPECT_EQ(child_->wait(20000).status, 0);
}

TEST_F(InputDevsim, ShortcutsSendTheirDeviceKeysAndRequests) {
    start({});
    struct Case {
        std::vector<std::string> mods;  // held, in this order, around the key
        const char *key;
        Strings expected;
    } cases[] = {
        {{"alt"}, "h", {"key 3 down", "key 3 up"}},     // HOME
        {{"super"}, "b", {"key 4 down", "key 4 up"}},   // BACK, with the other default modifier
        {{"alt"}, "BackSpace", {"key 4 down", "key 4 up"}},
        {{"alt"}, "p", {"key 26 down", "key 26 up"}},   // POWER
        {{"alt"}, "r", {"rotate_device"}},
        {{"alt"}, "o", {"set_display_power off"}},  // mirroring goes on
        {{"alt", "shift"}, "o", {"set_display_power on"}},
        // Not a shortcut modifier: the keys reach the device as they are.
        {{"ctrl"}, "h", {"key 113 down", "key 36 down", "key 36 up", "key 113 up"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // Released in the reverse order, as fingers do (xdotool's "key a+b" lets the modifiers
        // go first).
        std::vector<std::string> keys;
        for (const std::string &m : c.mods) {
            keys.insert(keys.end(), {"keydown", m});
        }
        keys.insert(keys.end(), {"keydown", c.key, "keyup", c.key});
        for (auto m = c.mods.rbegin(); m != c.mods.rend(); ++m) {
            keys.insert(keys.end(), {"keyup", *m});
        }
        EXPECT_EQ(typed({keys}), c.expected);
    }
    ASSERT_TRUE(child_->signal(SIGTERM));
    EXPECT_EQ(child_->wait(20000).status, 0);
}

TEST_F(InputDevsim, ADroppedFileIsPushedAndScannedAndADroppedApkInstalled) {
    std::string photo = home_.file("photo one.jpg");
    std::string apk = home_.file("app.apk");
    std::ofstream(photo) << "a picture";
    std::string error;
    ASSERT_TRUE(devsim::write_apk(apk, "com.example.dropped", 3, "1.3", &error)) << error;
    start({"--push-target=/sdcard/Movies/"});

    ASSERT_TRUE(tvtest::xdnd_drop(display_.name(), std::stoul(window_), 100, 200, {photo}, &error))
        << error;
    EXPECT_GE(wait_control(0, [](const nlohmann::json &e) {
                  return e["name"] == "scan_file" && e["path"] == "/sdcard/Movies/";
              }), 0);
    std::string tree;
    for (const nlohmann::json &e : devsim::read_event_log(log_)) {
        if (e["event"] == "plug" && e.contains("tree")) {
            tree = e["tree"];
        }
    }
    EXPECT_EQ(tvtest::read_file(tree + "/storage/emulated/0/Movies/photo one.jpg"), "a picture");

    ASSERT_TRUE(tvtest::xdnd_drop(display_.name(), std::stoul(window_), 100, 200, {apk}, &error))
        << error;
    EXPECT_TRUE(child_->wait_output("INFO: " + apk + " successfully installed", 20000))
        << child_->output().out;
    bool installed = false;
    for (const nlohmann::json &e : devsim::read_event_log(log_)) {
        installed = installed
                    || (e["event"] == "tool" && e["name"] == "pm" && e["args"][0] == "install");
    }
    EXPECT_TRUE(installed);
    ASSERT_TRUE(child_->signal(SIGTERM));
    EXPECT_EQ(child_->wait(20000).status, 0);
}

TEST_F(InputDevsim, MirrorsThePhoneFollowsItsResizeAndEndsWithTwoWhenItCloses) {
    // The phone's 1080x2400 fitted in 512, sides multiples of 8.
    start({});
    EXPECT_EQ(window_size(window_), "224x512");

    // The device turns: the window takes the new shape at the same scale.
    EXPECT_EQ(devsim_.command("resize 512 224"), "ok");
    ASSERT_TRUE(child_->wait_output("INFO: Texture: 512x224", 20000));
    std::string size;
    for (int i = 0; i < 200 && size != "512x224"; i++) {
        size = window_size(window_);
    }
    EXPECT_EQ(size, "512x224");

    EXPECT_EQ(devsim_.command("close"), "ok");
    ProcessResult r = child_->wait(20000);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("WARN: Device disconnected"), std::string::npos) << r.err;
}

}  // namespace
