/*
 * Checks the argument list that starts the server on a device through adb, and the character check
 * that text parameters must pass first. Tests copy the default parameter struct, change some
 * fields and hand it to a helper that turns the finished C argv into strings, so whole commands
 * are compared with their order. The first argument depends on the global adb_executable, which
 * the fixture pins and restores; tests that compare complete commands need that fixture. A refusal
 * shows in two places: the failed build and the logged error.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "server.h"
#include "tessview.h"
#include "test_support.h"

namespace {

// A refused build gives an empty vector, so a caller that must tell a refusal apart passes ok. The
// strings are copied out of the command before it is destroyed, which lets the result outlive it.
std::vector<std::string> build(const tv_server_params &params, bool forward = false,
                               bool *ok = nullptr) {
    struct tv_server_command cmd;
    bool built = tv_server_build_command(&params, "SERIAL 1", forward, &cmd);
    if (ok) {
        *ok = built;
    }
    std::vector<std::string> out;
    if (built) {
        for (unsigned i = 0; i < cmd.argc; ++i) {
            out.push_back(cmd.argv[i]);
        }
        // argc does not count the terminator: argv needs one more slot holding null, because
        // exec-style functions find the end of the list by it.
        EXPECT_EQ(cmd.argv[cmd.argc], nullptr);
        tv_server_command_destroy(&cmd);
    }
    return out;
}

// The serial contains a space on purpose. It has to stay one element, which shows that arguments
// are kept apart and not joined and split again. The key=value arguments start after these nine
// elements.
const std::vector<std::string> kPrefix = {
    "/opt/adb", "-s", "SERIAL 1", "shell", "CLASSPATH=/data/local/tmp/tessview-server.jar",
    "app_process", "/", "com.orbeline.tessview.Server", "5.0.1",
};

std::vector<std::string> with_prefix(std::vector<std::string> rest) {
    std::vector<std::string> v = kPrefix;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// adb_executable is shared by the whole process, so the old pointer is put back after each test,
// including one that sets it to null itself.
class ServerCommand : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = adb_executable;
        // The cast only satisfies the char * type. The target is a string literal, so nothing may
        // write through this pointer or free it.
        adb_executable = const_cast<char *>("/opt/adb");
    }
    void TearDown() override { adb_executable = saved_; }
    char *saved_;
};

// Parameters left at their defaults are not sent; scid and log_level are sent regardless. The scid
// is padded to eight lowercase hex digits: 0x1a2b3c becomes 001a2b3c.
TEST_F(ServerCommand, DefaultsSendOnlyIdentity) {
    tv_server_params p = tv_server_params_default;
    p.scid = 0x1a2b3c;
    EXPECT_EQ(build(p), with_prefix({"scid=001a2b3c", "log_level=info"}));

    // Without adb_executable the runner takes adb from PATH.
    adb_executable = nullptr;
    EXPECT_EQ(build(p).front(), "adb");
}

// Fields are moved off their defaults because a default value would be left out and its place in
// the order would go unchecked. A new parameter needs a line here and one at the matching position
// in the expected list.
TEST_F(ServerCommand, EveryParameterInItsOrder) {
    tv_server_params p = tv_server_params_default;
    p.scid = 0x7fffffff;
    p.log_level = TV_LOG_LEVEL_VERBOSE;
    p.video = false;
    p.video_bit_rate = 8000000;
    p.audio = false;
    p.audio_bit_rate = 128000;
    p.video_codec = TV_CODEC_AV1;
    p.audio_codec = TV_CODEC_FLAC;
    p.video_source = TV_VIDEO_SOURCE_CAMERA;
    p.audio_source = TV_AUDIO_SOURCE_MIC;  // audio off: not sent
    p.audio_dup = true;
    p.max_size = 1920;
    p.max_fps = "59.94";
    p.min_size_alignment = 16;
    p.angle = "12.5";
    p.capture_orientation = TV_ORIENTATION_FLIP_90;
    // With this lock the orientation is written after an @, so FLIP_90 arrives as @flip90.
    p.capture_orientation_lock = TV_ORIENTATION_LOCKED_VALUE;
    p.crop = "1200:800:10:20";
    p.control = false;
    p.display_id = 3;
    p.camera_id = "0";
    p.camera_size = "1920x1080";
    p.camera_facing = TV_CAMERA_FACING_EXTERNAL;
    p.camera_ar = "16:9";
    p.camera_fps = 120;
    p.camera_high_speed = true;
    p.camera_torch = true;
    p.camera_zoom = "2.5";
    p.show_touches = true;
    p.stay_awake = true;
    // The tick value is sent in milliseconds: 300 seconds become 300000.
    p.screen_off_timeout = TV_TICK_FROM_SEC(300);
    p.video_codec_options = "profile=1,level=2";
    p.audio_codec_options = "flac-compression-level=8";
    p.video_encoder = "c2.android.av1.encoder";
    p.audio_encoder = "c2.android.flac.encoder";
    p.power_off_on_close = true;
    p.clipboard_autosync = false;
    p.downsize_on_error = false;
    p.cleanup = false;
    p.power_on = false;
    p.new_display = "1920x1080/420";
    p.flex_display = true;
    p.ignore_video_encoder_constraints = true;
    p.display_ime_policy = TV_DISPLAY_IME_POLICY_FALLBACK;
    p.vd_destroy_content = false;
    p.vd_system_decorations = false;
    p.keep_active = true;
    // The flags are combined in one field, but each set bit becomes an argument of its own, placed
    // at the end of the command.
    p.list = TV_OPTION_LIST_ENCODERS | TV_OPTION_LIST_DISPLAYS | TV_OPTION_LIST_CAMERAS | TV_OPTION_LIST_CAMERA_SIZES |
             TV_OPTION_LIST_APPS;
    // tunnel_forward comes from the forward argument of build(), not from the struct, and sits
    // between capture_orientation and crop.
    EXPECT_EQ(build(p, true), with_prefix({
                                  "scid=7fffffff",
                                  "log_level=verbose",
                                  "video=false",
                                  "video_bit_rate=8000000",
                                  "audio=false",
                                  "audio_bit_rate=128000",
                                  "video_codec=av1",
                                  "audio_codec=flac",
                                  "video_source=camera",
                                  "audio_dup=true",
                                  "max_size=1920",
                                  "max_fps=59.94",
                                  "min_size_alignment=16",
                                  "angle=12.5",
                                  "capture_orientation=@flip90",
                                  "tunnel_forward=true",
                                  "crop=1200:800:10:20",
                                  "control=false",
                                  "display_id=3",
                                  "camera_id=0",
                                  "camera_size=1920x1080",
                                  "camera_facing=external",
                                  "camera_ar=16:9",
                                  "camera_fps=120",
                                  "camera_high_speed=true",
                                  "camera_torch=true",
                                  "camera_zoom=2.5",
                                  "show_touches=true",
                                  "stay_awake=true",
                                  "screen_off_timeout=300000",
                                  "video_codec_options=profile=1,level=2",
                                  "audio_codec_options=flac-compression-level=8",
                                  "video_encoder=c2.android.av1.encoder",
                                  "audio_encoder=c2.android.flac.encoder",
                                  "power_off_on_close=true",
                                  "clipboard_autosync=false",
                                  "downsize_on_error=false",
                                  "cleanup=false",
                                  "power_on=false",
                                  "new_display=1920x1080/420",
                                  "flex_display=true",
                                  "ignore_video_encoder_constraints=true",
                                  "display_ime_policy=fallback",
                                  "vd_destroy_content=false",
                                  "vd_system_decorations=false",
                                  "keep_active=true",
                                  "list_encoders=true",
                                  "list_displays=true",
                                  "list_cameras=true",
                                  "list_camera_sizes=true",
                                  "list_apps=true",
                              }));
}

// The arguments after the identity ones, for one changed setting.
std::vector<std::string> tail(const tv_server_params &p) {
    std::vector<std::string> v = build(p);
    // Skips the nine prefix elements plus scid and log_level, eleven in total. The size test keeps
    // begin() + 11 inside the vector when nothing follows or when the build was refused.
    return v.size() > kPrefix.size() + 2
               ? std::vector<std::string>(v.begin() + kPrefix.size() + 2, v.end())
               : std::vector<std::string>{};
}

TEST_F(ServerCommand, ValueForms) {
    // The lambdas capture nothing, so they convert to plain function pointers. Each case changes a
    // fresh copy of the defaults and cannot affect the next one.
    struct Case {
        void (*set)(tv_server_params *);
        std::vector<std::string> args;
    } cases[] = {
        {[](tv_server_params *p) { p->capture_orientation_lock = TV_ORIENTATION_LOCKED_INITIAL; },
         {"capture_orientation=@"}},
        {[](tv_server_params *p) { p->capture_orientation = TV_ORIENTATION_270; },
         {"capture_orientation=270"}},
        {[](tv_server_params *p) {
             // LOCKED_VALUE writes the number even when it is 0, giving @0, whereas LOCKED_INITIAL
             // in the first case writes the @ alone.
             p->capture_orientation = TV_ORIENTATION_0;
             p->capture_orientation_lock = TV_ORIENTATION_LOCKED_VALUE;
         },
         {"capture_orientation=@0"}},
        {[](tv_server_params *p) { p->audio_source = TV_AUDIO_SOURCE_MIC_VOICE_RECOGNITION; },
         {"audio_source=mic-voice-recognition"}},
        {[](tv_server_params *p) { p->audio_source = TV_AUDIO_SOURCE_PLAYBACK; p->audio_dup = true; },
         {"audio_source=playback", "audio_dup=true"}},
        {[](tv_server_params *p) { p->video_codec = TV_CODEC_H265; p->audio_codec = TV_CODEC_RAW; },
         {"video_codec=h265", "audio_codec=raw"}},
        {[](tv_server_params *p) { p->new_display = ""; }, {"new_display="}},
        {[](tv_server_params *p) { p->screen_off_timeout = 0; }, {"screen_off_timeout=0"}},
        {[](tv_server_params *p) { p->camera_facing = TV_CAMERA_FACING_FRONT; },
         {"camera_facing=front"}},
        {[](tv_server_params *p) { p->display_ime_policy = TV_DISPLAY_IME_POLICY_HIDE; },
         {"display_ime_policy=hide"}},
        {[](tv_server_params *p) { p->list = TV_OPTION_LIST_CAMERA_SIZES; }, {"list_camera_sizes=true"}},
        {[](tv_server_params *p) { p->log_level = TV_LOG_LEVEL_ERROR; }, {}},
    };
    for (const Case &c : cases) {
        tv_server_params p = tv_server_params_default;
        c.set(&p);
        // The first expected argument labels a failure. The log_level case expects none, since
        // log_level is among the skipped identity arguments, and front() on an empty vector is
        // undefined.
        EXPECT_EQ(tail(p), c.args) << (c.args.empty() ? "" : c.args.front());
    }
    tv_server_params p = tv_server_params_default;
    p.log_level = TV_LOG_LEVEL_WARN;
    // scid is at index kPrefix.size(), so log_level is one further.
    EXPECT_EQ(build(p)[kPrefix.size() + 1], "log_level=warn");
}

TEST(ServerValidate, ShellCharactersAndControlCharactersAreRefused) {
    // The accented text matters: its UTF-8 bytes are above 0x7f and negative where char is signed,
    // so a plain "less than space" comparison would wrongly take them for control characters.
    for (const char *ok : {"", "60", "59.94", "1920x1080/420", "profile=1,level=2", "16:9",
                           "c2.android.avc-encoder_x", "caméra", "@+%=^"}) {
        tvtest::LogCapture capture;
        EXPECT_TRUE(validate_string(ok)) << ok;
        EXPECT_TRUE(capture.lines().empty());
    }
    std::string bad_chars = " ;'\"*$?&`#\\|<>[]{}()!~\r\n\t\x01\x1b\x7f";
    for (char c : bad_chars) {
        // The character under test stands between accepted ones, for example 60;x, so the check
        // must look past the start of the text.
        std::string text = std::string("60") + c + "x";
        tvtest::LogCapture capture;
        EXPECT_FALSE(validate_string(text.c_str())) << (int) c;
        // Comparing the complete list demands exactly one log entry, with the refused text
        // unchanged in it, even when that text holds a line break.
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{"ERROR: Invalid server param: [" + text + "]"});
    }
}

// adb shell hands its arguments to a shell on the device, where the semicolon would end the server
// command and start a second one. The setters take a sample of text fields to show that their
// values go through the check.
TEST_F(ServerCommand, AnInvalidTextStopsTheBuild) {
    const char *bad = "60;reboot";
    void (*setters[])(tv_server_params *, const char *) = {
        [](tv_server_params *p, const char *s) { p->max_fps = s; },
        [](tv_server_params *p, const char *s) { p->crop = s; },
        [](tv_server_params *p, const char *s) { p->new_display = s; },
        [](tv_server_params *p, const char *s) { p->camera_zoom = s; },
        [](tv_server_params *p, const char *s) { p->audio_encoder = s; },
        [](tv_server_params *p, const char *s) { p->video_codec_options = s; },
    };
    for (auto set : setters) {
        tv_server_params p = tv_server_params_default;
        set(&p, bad);
        tvtest::LogCapture capture;
        // Starts as true so that the expectation below holds only if build() really wrote the
        // failure.
        bool ok = true;
        build(p, false, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(capture.contains("ERROR: Invalid server param: [60;reboot]"));
    }
}

}  // namespace
