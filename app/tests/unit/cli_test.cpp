/*
 * Checks how command lines turn into option values, log lines and failures. Most tests are tables
 * whose rows each go through a fresh Parse, which runs tessview_parse_args on the defaults and
 * keeps the return value, the filled options and the captured log. Accepted rows are inspected by
 * a lambda over the options, while rejected rows must log exactly one error with the exact text.
 * Rows therefore share no state through the fixture, only whatever getopt keeps between calls. The
 * last two tests skip Parse and work directly on the option table with its getopt form, and on the
 * small text helpers.
 */
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "test_support.h"

namespace {

// One parse of "tessview <args>" from the defaults, with the log lines it wrote. Not copyable:
// the options point into the argument texts held here.
class Parse {
public:
    // Builds argv in two steps: first texts_ gets its final content, then the pointers are taken.
    // Inserting the program name moves the strings, and a short std::string keeps its characters
    // inside the object, so a pointer taken before the insertion could dangle.
    explicit Parse(const std::vector<std::string> &args) : texts_(args) {
        // getopt starts reading at index 1, so a program name must occupy index 0 or the first
        // real argument would be skipped.
        texts_.insert(texts_.begin(), "tessview");
        for (std::string &t : texts_) {
            argv_.push_back(t.data());
        }
        // The conventional null after the last argument. It is left out of the count: argc below
        // comes from texts_, not from argv_.
        argv_.push_back(nullptr);
        // Every parse starts from a copy of the defaults with help and version off and the pause
        // mode unset, so a test can tell "not passed" from an explicit value.
        args_ = {tessview_options_default, false, false, TV_PAUSE_ON_EXIT_UNSET};
        // Must exist before the parse so that it sees the lines, and is read right after it. It
        // lives only inside the constructor, so log_ holds what this one parse wrote and nothing a
        // later parse logs.
        tvtest::LogCapture capture;
        ok_ = tessview_parse_args(&args_, (int) texts_.size(), argv_.data());
        log_ = capture.lines();
    }
    // Declaring these also suppresses the implicit move operations, so a Parse stays where it was
    // built and the pointers in argv_ keep matching texts_.
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;

    bool ok() const { return ok_; }
    const tessview_args &args() const { return args_; }
    const tessview_options &opts() const { return args_.opts; }
    const std::vector<std::string> &log() const { return log_; }
    // Compares whole lines, level prefix included: "INFO: x" is not found by asking for "x".
    bool logged(const std::string &line) const {
        for (const std::string &l : log_) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    // Failure text for assertions: each captured line indented on its own row, or an empty string
    // when nothing was logged.
    std::string dump() const {
        std::string s;
        for (const std::string &l : log_) {
            s += "  " + l + "\n";
        }
        return s;
    }

private:
    // Owns the characters that argv_ and the text options refer to, so it must not change after
    // construction. A const char * read from opts() is good only as long as this object lives.
    std::vector<std::string> texts_;
    std::vector<char *> argv_;
    tessview_args args_;
    bool ok_;
    std::vector<std::string> log_;
};

// Rebuilds the command line for failure traces. The row with no arguments gives an empty trace,
// which identifies the defaults case.
std::string join(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// "bhsn" notation of a binding set.
std::string bindings(const tv_mouse_binding_set &set) {
    // Without a default label the compiler can warn when a new binding is added but not mapped
    // here. An 'a' in a result means that an automatic binding was left unresolved.
    auto c = [](tv_mouse_binding b) {
        switch (b) {
            case TV_MOUSE_BINDING_AUTO: return 'a';
            case TV_MOUSE_BINDING_DISABLED: return '-';
            case TV_MOUSE_BINDING_CLICK: return '+';
            case TV_MOUSE_BINDING_BACK: return 'b';
            case TV_MOUSE_BINDING_HOME: return 'h';
            case TV_MOUSE_BINDING_APP_SWITCH: return 's';
            case TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL: return 'n';
        }
        // Reached only for a value outside the listed enumerators. No expectation contains '?', so
        // such a value makes the comparison fail.
        return '?';
    };
    // The braces build a four-character string in the order right, middle, fourth, fifth button.
    // "-bhs" thus means right disabled, middle back, fourth home, fifth app switch.
    return {c(set.right_click), c(set.middle_click), c(set.click4), c(set.click5)};
}

// Lets a possibly null option be compared as text. Building a std::string from null is undefined,
// and a plain == on const char * would compare addresses rather than characters.
std::string str(const char *s) {
    return s ? s : "<none>";
}

// One command line that must be accepted. The listed log lines have to appear, but others may
// appear too, as long as the loop that runs the rows does not reject them.
struct ValidCase {
    std::vector<std::string> args;
    std::vector<std::string> log;  // lines that must be logged (besides no error)
    // May be null in the codec warning table, where the loop tests it first. The table of valid
    // options calls it unconditionally, so each row there needs a lambda: calling an empty
    // std::function throws.
    std::function<void(const tessview_options &, const tessview_args &)> check;
};

using O = const tessview_options &;
using A = const tessview_args &;

// Each row combines options that are legal together, because the rules between options run in the
// same parse. An option that needs another one, such as a camera setting, brings it along in its
// row.
TEST(CliParse, EveryOptionWithAValidValue) {
    const ValidCase cases[] = {
        // Defaults, with the auto values resolved.
        {{}, {}, [](O o, A a) {
             EXPECT_FALSE(a.help);
             EXPECT_FALSE(a.version);
             EXPECT_EQ(a.pause_on_exit, TV_PAUSE_ON_EXIT_UNSET);
             // Conditions joined with && report one failure for the whole group, without saying
             // which flag was wrong.
             EXPECT_TRUE(o.video && o.audio && o.control && o.window);
             EXPECT_TRUE(o.video_playback && o.audio_playback && o.power_on && o.cleanup);
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_SDK);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_SDK);
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_DISABLED);
             // The resolved bindings for the SDK mouse: secondary actions on the plain buttons and
             // clicks in the second set. The two sets swap when the mouse is UHID, as the rows
             // further down check.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "bhsn");
             EXPECT_EQ(bindings(o.mouse_bindings.sec), "++++");
             // Buffers are given in milliseconds and stored in microseconds: 50000 is 50 ms, and
             // --audio-buffer=200 further down is stored as 200000.
             EXPECT_EQ(o.audio_buffer, 50000);
             EXPECT_EQ(o.audio_output_buffer, 10000);
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_OUTPUT);
             EXPECT_EQ(o.render_fit, TV_RENDER_FIT_LETTERBOX);
             EXPECT_EQ(o.hwdec, TV_HWDEC_MODE_AUTO);
             EXPECT_EQ(o.port_range.first, 27183);
             EXPECT_EQ(o.port_range.last, 27199);
             // A bit mask with two bits set, 16 + 4. The --shortcut-mod rows further down show how
             // named keys add up in it.
             EXPECT_EQ(o.shortcut_mods, 20);
             EXPECT_EQ(o.background_color, 0x222222u);
             EXPECT_EQ(o.min_size_alignment, 1);
             EXPECT_EQ(o.video_codec, TV_CODEC_H264);
             EXPECT_EQ(o.audio_codec, TV_CODEC_OPUS);
             // The same value that --window-y=auto produces, so an explicit "auto" and an omitted
             // position are equivalent.
             EXPECT_EQ(o.window_x, TV_WINDOW_POSITION_UNDEFINED);
             EXPECT_EQ(o.screen_off_timeout, -1);
             // list is a bit mask, zero when no listing is requested. Each --list option adds its
             // own bit: all five together give 31 = 16 + 8 + 4 + 2 + 1, and --list-camera-sizes
             // alone gives 8.
             EXPECT_FALSE(o.force_adb_forward || o.require_audio || o.list);
             EXPECT_EQ(o.log_level, TV_LOG_LEVEL_INFO);
             EXPECT_TRUE(o.terminal_title);
         }},

        // Device selection, connection and listings.
        {{"-s", "0123abc"}, {}, [](O o, A) { EXPECT_EQ(str(o.serial), "0123abc"); }},
        {{"--serial=dev:5555"}, {}, [](O o, A) { EXPECT_EQ(str(o.serial), "dev:5555"); }},
        {{"-d"}, {}, [](O o, A) { EXPECT_TRUE(o.select_usb); }},
        {{"--select-tcpip"}, {}, [](O o, A) { EXPECT_TRUE(o.select_tcpip); }},
        // Without an address --tcpip is no selector, so it goes with -d.
        {{"--tcpip", "-d"}, {}, [](O o, A) {
             // The value is optional, so the flag and the address are separate fields: the flag is
             // set either way and the address stays null when none is given.
             EXPECT_TRUE(o.tcpip);
             EXPECT_EQ(o.tcpip_dst, nullptr);
         }},
        {{"--tcpip=+192.168.1.2:5556"}, {}, [](O o, A) {
             EXPECT_TRUE(o.tcpip);
             EXPECT_EQ(str(o.tcpip_dst), "+192.168.1.2:5556");
         }},
        {{"-p", "27199:27183"}, {}, [](O o, A) {
             // The bounds are passed in descending order and come out ordered: 27199:27183 is
             // stored as first 27183, last 27199.
             EXPECT_EQ(o.port_range.first, 27183);
             EXPECT_EQ(o.port_range.last, 27199);
         }},
        {{"--port=0x10"}, {}, [](O o, A) {
             // Numbers accept a base prefix, so 0x10 is 16. A single port fills both ends of the
             // range.
             EXPECT_EQ(o.port_range.first, 16);
             EXPECT_EQ(o.port_range.last, 16);
         }},
        {{"--tunnel-host=192.168.1.10"},
         {"INFO: Tunnel host/port is set, --force-adb-forward automatically enabled."},
         [](O o, A) {
             // The first octet lands in the highest byte: 192 is C0, 168 is A8, 1 is 01 and 10 is
             // 0A. The value is thus in host order, not in the byte order of a network address.
             EXPECT_EQ(o.tunnel_host, 0xC0A8010Au);
             EXPECT_TRUE(o.force_adb_forward);
         }},
        {{"--tunnel-port=1"},
         {"INFO: Tunnel host/port is set, --force-adb-forward automatically enabled."},
         [](O o, A) {
             // The smallest port that counts as set and so switches forwarding on. The following
             // row passes 0, which is a legal value but means "not set" and leaves forwarding off.
             EXPECT_EQ(o.tunnel_port, 1);
             EXPECT_TRUE(o.force_adb_forward);
         }},
        {{"--tunnel-port=0"}, {}, [](O o, A) { EXPECT_FALSE(o.force_adb_forward); }},
        {{"--force-adb-forward", "--kill-adb-on-close", "--no-cleanup"}, {}, [](O o, A) {
             EXPECT_TRUE(o.force_adb_forward);
             EXPECT_TRUE(o.kill_adb_on_close);
             EXPECT_FALSE(o.cleanup);
         }},
        {{"--list-encoders", "--list-displays", "--list-cameras", "--list-camera-sizes",
          "--list-apps"}, {}, [](O o, A) { EXPECT_EQ(o.list, 31); }},
        {{"--list-camera-sizes"}, {}, [](O o, A) { EXPECT_EQ(o.list, 8); }},

        // Video capture and encoding.
        {{"--no-video"}, {}, [](O o, A) {
             // One flag has three effects: without a video stream there is nothing to play, and
             // the device is not powered on either. --no-video-playback further down also ends
             // with video off, yet keeps power_on.
             EXPECT_FALSE(o.video || o.video_playback || o.power_on);
             EXPECT_TRUE(o.require_audio) << "audio alone: its failure is fatal";
         }},
        {{"--video-codec=h265", "--video-encoder=OMX.enc", "--video-codec-options=profile=1",
          "-b", "8M", "-m", "1024", "--max-fps=29.97", "--angle=15", "--min-size-alignment=8",
          "--crop=100:200:10:20"}, {}, [](O o, A) {
             EXPECT_EQ(o.video_codec, TV_CODEC_H265);
             EXPECT_EQ(str(o.video_encoder), "OMX.enc");
             EXPECT_EQ(str(o.video_codec_options), "profile=1");
             // The M suffix is decimal: 8 * 1000000, not 8 * 1048576. K likewise multiplies by
             // 1000, as 128K becomes 128000 in the audio row.
             EXPECT_EQ(o.video_bit_rate, 8000000u);
             EXPECT_EQ(o.max_size, 1024);
             // Stays text rather than becoming a number, like the angle and the crop. The fraction
             // therefore reaches the consumer exactly as typed.
             EXPECT_EQ(str(o.max_fps), "29.97");
             EXPECT_EQ(str(o.angle), "15");
             EXPECT_EQ(o.min_size_alignment, 8);
             EXPECT_EQ(str(o.crop), "100:200:10:20");
         }},
        {{"--video-bit-rate=0x10"}, {}, [](O o, A) { EXPECT_EQ(o.video_bit_rate, 16u); }},
        {{"--max-size=0"}, {}, [](O o, A) { EXPECT_EQ(o.max_size, 0); }},
        {{"--capture-orientation=@90"}, {}, [](O o, A) {
             // A leading '@' asks for a lock and is stripped before the orientation is parsed:
             // "@90" gives orientation 90 plus a lock to that value.
             EXPECT_EQ(o.capture_orientation, TV_ORIENTATION_90);
             EXPECT_EQ(o.capture_orientation_lock, TV_ORIENTATION_LOCKED_VALUE);
         }},
        {{"--capture-orientation=@"}, {}, [](O o, A) {
             // A bare '@' names no orientation, so the lock applies to the initial one. Omitting
             // '@' leaves the capture unlocked, as the flip270 row checks.
             EXPECT_EQ(o.capture_orientation_lock, TV_ORIENTATION_LOCKED_INITIAL);
         }},
        {{"--capture-orientation=flip270"}, {}, [](O o, A) {
             EXPECT_EQ(o.capture_orientation, TV_ORIENTATION_FLIP_270);
             EXPECT_EQ(o.capture_orientation_lock, TV_ORIENTATION_UNLOCKED);
         }},
        {{"--display-id=2", "--display-ime-policy=fallback"}, {}, [](O o, A) {
             EXPECT_EQ(o.display_id, 2u);
             // An IME policy is accepted only for a secondary display, so this row also selects
             // display 2 and the next one creates a display.
             EXPECT_EQ(o.display_ime_policy, TV_DISPLAY_IME_POLICY_FALLBACK);
         }},
        {{"--new-display", "--display-ime-policy=hide"}, {}, [](O o, A) {
             EXPECT_EQ(str(o.new_display), "");
             EXPECT_EQ(o.display_ime_policy, TV_DISPLAY_IME_POLICY_HIDE);
             EXPECT_TRUE(o.window_aspect_ratio_lock);
         }},
        {{"--new-display=1920x1080/420", "-x"}, {}, [](O o, A) {
             EXPECT_EQ(str(o.new_display), "1920x1080/420");
             EXPECT_TRUE(o.flex_display);
             // -x changes two defaults that nobody passed: the rendering becomes unscaled and the
             // aspect ratio lock is dropped. The preceding row creates a display without -x and
             // keeps the lock.
             EXPECT_EQ(o.render_fit, TV_RENDER_FIT_UNSCALED);
             EXPECT_FALSE(o.window_aspect_ratio_lock);
         }},
        {{"--no-vd-destroy-content", "--no-vd-system-decorations", "--no-downsize-on-error",
          "--ignore-video-encoder-constraints"}, {}, [](O o, A) {
             EXPECT_FALSE(o.vd_destroy_content || o.vd_system_decorations
                          || o.downsize_on_error);
             EXPECT_TRUE(o.ignore_video_encoder_constraints);
         }},

        // Camera: no control of the inputs, the microphone by default.
        {{"--video-source=camera", "--camera-id=1", "--camera-size=1920x1080",
          "--camera-fps=240", "--camera-high-speed", "--camera-torch", "--camera-zoom=2.5"},
         {"INFO: Camera video source: microphone audio source selected"}, [](O o, A) {
             EXPECT_EQ(o.video_source, TV_VIDEO_SOURCE_CAMERA);
             EXPECT_EQ(str(o.camera_id), "1");
             EXPECT_EQ(str(o.camera_size), "1920x1080");
             EXPECT_EQ(o.camera_fps, 240);
             EXPECT_TRUE(o.camera_high_speed && o.camera_torch);
             EXPECT_EQ(str(o.camera_zoom), "2.5");
             // The audio source was not given, so the camera moves it from the device output to
             // the microphone and logs that. An explicit --audio-source is kept, as the
             // mic-camcorder row shows.
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_MIC);
             // A camera has no inputs to drive, so all three modes end up disabled, including the
             // keyboard and mouse, which otherwise resolve to the SDK modes.
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_DISABLED);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_DISABLED);
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_DISABLED);
         }},
        {{"--video-source=camera", "--camera-facing=external", "--camera-ar=4:3", "-G"}, {},
         [](O o, A) {
             EXPECT_EQ(o.camera_facing, TV_CAMERA_FACING_EXTERNAL);
             EXPECT_EQ(str(o.camera_ar), "4:3");
             // -G normally selects UHID, but the camera source overrides even this explicit
             // request, without an error.
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_DISABLED);
         }},
        {{"--video-source=camera", "--camera-facing=", "--audio-source=mic-camcorder"}, {},
         [](O o, A) {
             // A facing without a name means any camera instead of being rejected as an
             // unsupported name.
             EXPECT_EQ(o.camera_facing, TV_CAMERA_FACING_ANY);
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_MIC_CAMCORDER);
         }},

        // Audio.
        {{"--audio-source=voice-call-downlink", "--audio-codec=aac", "--audio-encoder=c2.aac",
          "--audio-codec-options=x=1", "--audio-bit-rate=128K", "--require-audio",
          "--audio-buffer=200", "--audio-output-buffer=5"}, {}, [](O o, A) {
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_VOICE_CALL_DOWNLINK);
             EXPECT_EQ(o.audio_codec, TV_CODEC_AAC);
             EXPECT_EQ(str(o.audio_encoder), "c2.aac");
             EXPECT_EQ(str(o.audio_codec_options), "x=1");
             EXPECT_EQ(o.audio_bit_rate, 128000u);
             EXPECT_TRUE(o.require_audio);
             // Milliseconds to microseconds: 200 becomes 200000, and the output buffer of 5
             // becomes 5000.
             EXPECT_EQ(o.audio_buffer, 200000);
             EXPECT_EQ(o.audio_output_buffer, 5000);
         }},
        {{"--audio-dup"},
         {"INFO: Audio duplication enabled: audio source switched to \"playback\""},
         [](O o, A) {
             EXPECT_TRUE(o.audio_dup);
             // Duplication works only with the playback source, so a source that was not chosen is
             // switched and the switch is logged. Choosing another source explicitly is an error,
             // as the --audio-source=mic row among the rejected cases shows.
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_PLAYBACK);
         }},
        {{"--audio-dup", "--audio-source=playback"}, {}, [](O o, A) {
             EXPECT_EQ(o.audio_source, TV_AUDIO_SOURCE_PLAYBACK);
         }},
        {{"--audio-codec=flac"},
         {"INFO: FLAC audio: audio buffer increased to 120 ms (use --audio-buffer to set a "
          "custom value)"}, [](O o, A) { EXPECT_EQ(o.audio_buffer, 120000); }},
        {{"--audio-codec=flac", "--audio-buffer=0"}, {}, [](O o, A) {
             // An explicit 0 must survive. Treating 0 as "not set" would replace it with the 120
             // ms that FLAC gets when no buffer is given.
             EXPECT_EQ(o.audio_buffer, 0);
         }},
        {{"--no-audio"}, {}, [](O o, A) { EXPECT_FALSE(o.audio || o.audio_playback); }},
        {{"--no-audio-playback"}, {"INFO: No audio playback, no recording: audio disabled"},
         [](O o, A) { EXPECT_FALSE(o.audio); }},
        {{"--no-audio-playback", "-r", "out.mkv"}, {}, [](O o, A) {
             // The recorder still consumes the stream, so switching playback off does not switch
             // audio off. In the row before, nothing consumes it and audio is disabled altogether.
             EXPECT_TRUE(o.audio);
             EXPECT_FALSE(o.audio_playback);
         }},

        // Playback, window and rendering.
        {{"-N", "-r", "out.mkv"}, {"INFO: No video mirroring, SDK mouse disabled"},
         [](O o, A) {
             EXPECT_FALSE(o.video_playback || o.audio_playback);
             // -N stops only the playback. Both streams stay on because the recording needs them.
             EXPECT_TRUE(o.video && o.audio);
             EXPECT_EQ(o.record_format, TV_RECORD_FORMAT_MKV);
             // The automatic mode resolves to disabled when nothing is decoded for display. Asking
             // for a specific decoder in this situation is an error instead.
             EXPECT_EQ(o.hwdec, TV_HWDEC_MODE_DISABLED);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_DISABLED);
             // With the SDK mouse disabled, the automatic bindings resolve to clicks first and
             // shortcuts second, the reverse of the SDK default.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "++++");
             EXPECT_EQ(bindings(o.mouse_bindings.sec), "bhsn");
         }},
        {{"--no-video-playback", "--hwdec=disabled"},
         {"INFO: No video playback, no recording, no V4L2 sink: video disabled"}, [](O o, A) {
             // No playback, recording or other sink is left for the video, so the stream itself is
             // dropped. --hwdec=disabled is accepted here because it asks for no decoder.
             EXPECT_FALSE(o.video);
             // With audio as the only stream left, its failure becomes fatal, just as with
             // --no-video.
             EXPECT_TRUE(o.audio && o.require_audio && o.power_on);
         }},
        {{"--no-window"},
         {"INFO: No video playback, no recording, no V4L2 sink: video disabled"}, [](O o, A) {
             // Video needs a window to be shown, so playback and then the stream go away. Audio
             // needs none and keeps playing.
             EXPECT_FALSE(o.window || o.video_playback || o.video);
             EXPECT_TRUE(o.audio && o.audio_playback);
         }},
        {{"--window-title=My phone", "--window-x=-10", "--window-y=auto",
          "--window-width=800", "--window-height=600", "--window-borderless",
          "--always-on-top", "-f", "--no-window-aspect-ratio-lock"}, {}, [](O o, A) {
             EXPECT_EQ(str(o.window_title), "My phone");
             // Negative positions are valid; -10 must not be mistaken for a marker of an undefined
             // position or for another option.
             EXPECT_EQ(o.window_x, -10);
             EXPECT_EQ(o.window_y, TV_WINDOW_POSITION_UNDEFINED);
             EXPECT_EQ(o.window_width, 800);
             EXPECT_EQ(o.window_height, 600);
             EXPECT_TRUE(o.window_borderless && o.always_on_top && o.fullscreen);
             EXPECT_FALSE(o.window_aspect_ratio_lock);
         }},
        {{"--render-driver=opengl", "--render-fit=stretched", "--no-mipmaps",
          "--background-color=#abc"}, {}, [](O o, A) {
             EXPECT_EQ(str(o.render_driver), "opengl");
             EXPECT_EQ(o.render_fit, TV_RENDER_FIT_STRETCHED);
             EXPECT_FALSE(o.mipmaps);
             // The short form doubles each digit: a, b, c become AA, BB, CC.
             EXPECT_EQ(o.background_color, 0xAABBCCu);
         }},
        {{"--background-color=12Ab3F"}, {}, [](O o, A) {
             // The '#' is optional and the digits may mix upper and lower case.
             EXPECT_EQ(o.background_color, 0x12AB3Fu);
         }},
        {{"--display-orientation=flip90"}, {}, [](O o, A) {
             // Only the display turns; the recording keeps its own orientation. --orientation, in
             // the next row, sets both, which is why a flip passed that way is refused while
             // recording.
             EXPECT_EQ(o.display_orientation, TV_ORIENTATION_FLIP_90);
             EXPECT_EQ(o.record_orientation, TV_ORIENTATION_0);
         }},
        {{"--orientation=270"}, {}, [](O o, A) {
             EXPECT_EQ(o.display_orientation, TV_ORIENTATION_270);
             EXPECT_EQ(o.record_orientation, TV_ORIENTATION_270);
         }},
        {{"--video-buffer=300", "--hwdec=videotoolbox", "--disable-screensaver", "--print-fps"},
         {}, [](O o, A) {
             // Milliseconds to microseconds, as for the audio buffers: 300 becomes 300000.
             EXPECT_EQ(o.video_buffer, 300000);
             EXPECT_EQ(o.hwdec, TV_HWDEC_MODE_VIDEOTOOLBOX);
             EXPECT_TRUE(o.disable_screensaver && o.start_fps_counter);
         }},
        {{"--hwdec=auto"}, {}, [](O o, A) { EXPECT_EQ(o.hwdec, TV_HWDEC_MODE_AUTO); }},

        // Recording.
        {{"-r", "out.mp4", "--record-format=mkv", "--record-orientation=180",
          "--time-limit=5"}, {}, [](O o, A) {
             EXPECT_EQ(str(o.record_filename), "out.mp4");
             // An explicit format wins over the file extension: out.mp4 is written as MKV. The
             // extension is consulted only when no format is given.
             EXPECT_EQ(o.record_format, TV_RECORD_FORMAT_MKV);
             EXPECT_EQ(o.record_orientation, TV_ORIENTATION_180);
             // The limit is given in seconds and stored in microseconds: 5 * 1000000.
             EXPECT_EQ(o.time_limit, 5000000);
         }},
        {{"--record=x.opus", "--no-video"}, {}, [](O o, A) {
             // The format is derived from ".opus". --no-video is required because an audio
             // container refuses a video stream, and the default audio codec already matches.
             EXPECT_EQ(o.record_format, TV_RECORD_FORMAT_OPUS);
         }},
        {{"--record=x.wav", "--no-video", "--audio-codec=raw"}, {}, [](O o, A) {
             // WAV holds only raw audio, so the codec has to be changed along with the extension;
             // the default codec would be refused.
             EXPECT_EQ(o.record_format, TV_RECORD_FORMAT_WAV);
         }},

        // Control and input.
        {{"-n"}, {}, [](O o, A) {
             EXPECT_FALSE(o.control);
             // Without control no shortcut action could reach the device, and the automatic
             // bindings resolve to plain clicks.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "++++");
         }},
        {{"--keyboard=uhid", "--mouse=uhid", "--gamepad=uhid"}, {}, [](O o, A) {
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_UHID);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_UHID);
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_UHID);
             // With UHID the clicks go to the device first and the shortcut actions move to the
             // second set.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "++++");
             EXPECT_EQ(bindings(o.mouse_bindings.sec), "bhsn");
         }},
        {{"-K", "-M", "-G"}, {}, [](O o, A) {
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_UHID);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_UHID);
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_UHID);
         }},
        {{"--keyboard=disabled", "--mouse=disabled", "--gamepad=disabled"}, {}, [](O o, A) {
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_DISABLED);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_DISABLED);
             EXPECT_EQ(o.gamepad_input_mode, TV_GAMEPAD_INPUT_MODE_DISABLED);
         }},
        {{"--keyboard=sdk", "--mouse=sdk", "--no-key-repeat", "--no-mouse-hover",
          "--prefer-text"}, {}, [](O o, A) {
             EXPECT_EQ(o.keyboard_input_mode, TV_KEYBOARD_INPUT_MODE_SDK);
             EXPECT_EQ(o.mouse_input_mode, TV_MOUSE_INPUT_MODE_SDK);
             // These three settings apply only to SDK input, so the row names the SDK modes
             // explicitly. The same flags next to UHID or disabled input are errors.
             EXPECT_FALSE(o.forward_key_repeat || o.mouse_hover);
             EXPECT_EQ(o.key_inject_mode, TV_KEY_INJECT_MODE_TEXT);
         }},
        {{"--raw-key-events", "--raw-key-events"}, {}, [](O o, A) {
             // Repeating the option is harmless. Only a different injection mode already chosen,
             // as with --prefer-text, is a conflict.
             EXPECT_EQ(o.key_inject_mode, TV_KEY_INJECT_MODE_RAW);
         }},
        {{"--mouse-bind=++++"}, {}, [](O o, A) {
             // A single group of four applies to both sets.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "++++");
             EXPECT_EQ(bindings(o.mouse_bindings.sec), "++++");
         }},
        {{"--mouse-bind=-bhs:n+-b", "--mouse=uhid"}, {}, [](O o, A) {
             // The group before ':' fills the first set and the one after it the second. Explicit
             // bindings replace the automatic ones, so --mouse=uhid does not turn them into
             // clicks.
             EXPECT_EQ(bindings(o.mouse_bindings.pri), "-bhs");
             EXPECT_EQ(bindings(o.mouse_bindings.sec), "n+-b");
         }},
        {{"--legacy-paste", "--no-clipboard-autosync", "--shortcut-mod=lalt,rsuper",
          "--push-target=/sdcard/Movies", "--start-app=org.example.app"}, {}, [](O o, A) {
             EXPECT_TRUE(o.legacy_paste);
             EXPECT_FALSE(o.clipboard_autosync);
             // One bit per named key, combined with OR: two keys give 36 = 32 + 4, and the three
             // keys of the next row give 11 = 8 + 2 + 1. Spelling the list in another order would
             // not change the mask.
             EXPECT_EQ(o.shortcut_mods, 36);
             EXPECT_EQ(str(o.push_target), "/sdcard/Movies");
             EXPECT_EQ(str(o.start_app), "org.example.app");
         }},
        {{"--shortcut-mod=lctrl,rctrl,ralt"}, {}, [](O o, A) { EXPECT_EQ(o.shortcut_mods, 11); }},

        // Device state.
        {{"-S", "-w", "-t", "--power-off-on-close", "--keep-active", "--no-power-on",
          "--screen-off-timeout=300"}, {}, [](O o, A) {
             EXPECT_TRUE(o.turn_screen_off && o.stay_awake && o.show_touches);
             EXPECT_TRUE(o.power_off_on_close && o.keep_active);
             EXPECT_FALSE(o.power_on);
             // Seconds to microseconds: 300 * 1000000. The unset default is -1, which leaves 0
             // usable as a real timeout.
             EXPECT_EQ(o.screen_off_timeout, 300000000);
         }},
        {{"--turn-screen-off", "--stay-awake", "--show-touches"}, {}, [](O o, A) {
             EXPECT_TRUE(o.turn_screen_off && o.stay_awake && o.show_touches);
         }},

        // Program.
        {{"-h", "-v", "-V", "debug", "--no-terminal-title"}, {}, [](O o, A a) {
             // Both requests are merely recorded and the parse runs on, so the options after them
             // still take effect.
             EXPECT_TRUE(a.help && a.version);
             EXPECT_EQ(o.log_level, TV_LOG_LEVEL_DEBUG);
             EXPECT_FALSE(o.terminal_title);
         }},
        {{"--help", "--version", "--verbosity=error"}, {}, [](O o, A a) {
             EXPECT_TRUE(a.help && a.version);
             EXPECT_EQ(o.log_level, TV_LOG_LEVEL_ERROR);
         }},
        {{"--pause-on-exit"}, {}, [](O, A a) {
             // The value is optional and counts as true when left out. It must be attached with
             // '='; a separate "true" is a stray argument, as a rejected case shows.
             EXPECT_EQ(a.pause_on_exit, TV_PAUSE_ON_EXIT_TRUE);
         }},
        {{"--pause-on-exit=if-error"}, {}, [](O, A a) {
             EXPECT_EQ(a.pause_on_exit, TV_PAUSE_ON_EXIT_IF_ERROR);
         }},
        {{"--pause-on-exit=true", "--pause-on-exit=false"}, {}, [](O, A a) {
             // The last occurrence wins.
             EXPECT_EQ(a.pause_on_exit, TV_PAUSE_ON_EXIT_FALSE);
         }},
    };
    for (const ValidCase &c : cases) {
        SCOPED_TRACE(join(c.args));
        Parse p(c.args);
        // ASSERT leaves the whole test, so a rejected row also stops the rows after it. The values
        // of a failed parse would be partial and their checks misleading.
        ASSERT_TRUE(p.ok()) << p.dump();
        for (const std::string &line : p.log()) {
            // rfind with position 0 can match only at the start, so this tests for a prefix. A
            // parse that succeeds must not have logged an error on the way; infos and warnings
            // pass.
            EXPECT_NE(line.rfind("ERROR: ", 0), 0u) << line;
        }
        for (const std::string &line : c.log) {
            EXPECT_TRUE(p.logged(line)) << line << "\n" << p.dump();
        }
        c.check(p.opts(), p.args());
    }
}

// Every value of each enumerated option reaches its own enumeration value.
TEST(CliParse, EnumeratedValues) {
    // A row covers a whole enumeration: the name at index i must parse to first + i. That works
    // only while the enumerators are consecutive and listed here in the same order.
    struct Case {
        const char *option;
        std::vector<const char *> values;  // in the order of the enumeration, from first
        int first;
        // Each lambda returns its own enumeration type, which converts to int here, so one field
        // type serves every option.
        std::function<int(O)> field;
        // Options that make the value legal, such as a camera source for --camera-facing or a
        // secondary display for the IME policy.
        std::vector<std::string> extra;
    };
    // Record formats take two rows because the audio containers are accepted only with --no-video.
    // In the second row "opus" has index 2 and must equal TV_RECORD_FORMAT_M4A + 2.
    const Case cases[] = {
        {"--video-codec", {"h264", "h265", "av1", "vp8", "vp9"}, TV_CODEC_H264,
         [](O o) { return o.video_codec; }, {}},
        {"--audio-codec", {"opus", "aac", "flac", "raw"}, TV_CODEC_OPUS,
         [](O o) { return o.audio_codec; }, {}},
        {"--audio-source", {"output", "mic", "playback", "mic-unprocessed", "mic-camcorder",
                            "mic-voice-recognition", "mic-voice-communication", "voice-call",
                            "voice-call-uplink", "voice-call-downlink", "voice-performance"},
         TV_AUDIO_SOURCE_OUTPUT, [](O o) { return o.audio_source; }, {}},
        {"--video-source", {"display", "camera"}, TV_VIDEO_SOURCE_DISPLAY,
         [](O o) { return o.video_source; }, {}},
        {"--camera-facing", {"front", "back", "external"}, TV_CAMERA_FACING_FRONT,
         [](O o) { return o.camera_facing; }, {"--video-source=camera"}},
        {"--display-orientation", {"0", "90", "180", "270", "flip0", "flip90", "flip180",
                                   "flip270"},
         TV_ORIENTATION_0, [](O o) { return o.display_orientation; }, {}},
        {"--record-format", {"mp4", "mkv"}, TV_RECORD_FORMAT_MP4,
         [](O o) { return o.record_format; }, {"-r", "file"}},
        {"--record-format", {"m4a", "mka", "opus"}, TV_RECORD_FORMAT_M4A,
         [](O o) { return o.record_format; }, {"-r", "file", "--no-video"}},
        {"--render-fit", {"letterbox", "stretched", "unscaled"}, TV_RENDER_FIT_LETTERBOX,
         [](O o) { return o.render_fit; }, {}},
        {"--display-ime-policy", {"local", "fallback", "hide"}, TV_DISPLAY_IME_POLICY_LOCAL,
         [](O o) { return o.display_ime_policy; }, {"--display-id=1"}},
        {"--verbosity", {"verbose", "debug", "info", "warn", "error"}, TV_LOG_LEVEL_VERBOSE,
         [](O o) { return o.log_level; }, {}},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.values.size(); ++i) {
            // A fresh copy for each value: only one value may be tested per parse, and the row
            // must keep its extra arguments for the next one.
            std::vector<std::string> args = c.extra;
            args.push_back(std::string(c.option) + "=" + c.values[i]);
            SCOPED_TRACE(join(args));
            Parse p(args);
            ASSERT_TRUE(p.ok()) << p.dump();
            // For --video-codec=av1 the index is 2, so the field must be TV_CODEC_H264 + 2. A name
            // mapped to its neighbour fails here even though the parse succeeds.
            EXPECT_EQ(c.field(p.opts()), c.first + (int) i);
        }
    }
    // Each of these formats demands its own audio codec, which the shared extra arguments of a row
    // above could not vary, so they are tested separately and by file extension.
    const std::pair<const char *, tv_record_format> audio_files[] = {
        {"x.aac", TV_RECORD_FORMAT_AAC}, {"x.flac", TV_RECORD_FORMAT_FLAC},
    };
    for (const auto &[file, format] : audio_files) {
        Parse p({"--no-video", "-r", file,
                 format == TV_RECORD_FORMAT_AAC ? "--audio-codec=aac" : "--audio-codec=flac"});
        ASSERT_TRUE(p.ok()) << p.dump();
        EXPECT_EQ(p.opts().record_format, format);
    }
}

// A command line that must be refused. One array element may hold several options, and their order
// can matter, since parsing stops at the first bad one.
struct ErrorCase {
    std::vector<std::string> args;
    const char *error;  // the one error line, without "ERROR: "
};

// A single message with embedded newlines. It is compared as a whole, so the capture must deliver
// it as one entry rather than one per row of text.
const char *const kSelectors =
    "At most one device selector option may be passed, among:\n"
    "  --serial (-s)\n"
    "  --select-usb (-d)\n"
    "  --select-tcpip (-e)\n"
    "  --tcpip=<addr> (with an argument)";

// Rows come in two kinds: values refused while the options are read, and combinations refused by
// the rules that run afterwards. The second kind needs every single value in the row to be valid,
// or the earlier error would hide the rule.
TEST(CliParse, InvalidValuesAreRejectedWithTheirMessage) {
    // Unreadable text is quoted as typed, whereas a readable number outside the limits is reported
    // with its value after the suffix is applied: 3000M appears as 3000000000. The screen-off
    // limit leaves room for a conversion to milliseconds in 32 bits: 2147483 * 1000 fits, 2147484
    // * 1000 does not. --tunnel-port admits 0, unlike --port. For colors, the message shows the
    // text without its '#'.
    const ErrorCase cases[] = {
        // Numbers.
        {{"-p", "1:2:3"}, "Could not parse port: 1:2:3"},
        {{"-p", "1::2"}, "Could not parse port: 1::2"},
        {{"-p", "70000"}, "Could not parse port: value (70000) out-of-range (1; 65535)"},
        {{"-p", "10:-1"}, "Could not parse port: value (-1) out-of-range (1; 65535)"},
        // Port 0 lets adb choose: the engine would connect to 0 and leave the mapping behind.
        {{"-p", "0"}, "Could not parse port: value (0) out-of-range (1; 65535)"},
        {{"--port=0:27199"}, "Could not parse port: value (0) out-of-range (1; 65535)"},
        {{"-b", "8MB"}, "Could not parse bit-rate: 8MB"},
        {{"-b", "M"}, "Could not parse bit-rate: M"},
        {{"-b", "3G"}, "Could not parse bit-rate: 3G"},
        {{"-b", "3000M"},
         "Could not parse bit-rate: value (3000000000) out-of-range (0; 2147483647)"},
        {{"--audio-bit-rate=-1"}, "Could not parse bit-rate: value (-1) out-of-range (0; "
                                  "2147483647)"},
        {{"--tunnel-port=65536"}, "Could not parse port: value (65536) out-of-range (0; 65535)"},
        {{"-m", "65536"}, "Could not parse max size: value (65536) out-of-range (0; 65535)"},
        {{"--max-size="}, "Could not parse max size: "},
        {{"--min-size-alignment=32"},
         "Could not parse min size alignment: value (32) out-of-range (1; 16)"},
        {{"--min-size-alignment=0"},
         "Could not parse min size alignment: value (0) out-of-range (1; 16)"},
        {{"--min-size-alignment=6"}, "The minimum size alignment (6) must be a power-of-2"},
        {{"--display-id=-1"},
         "Could not parse display id: value (-1) out-of-range (0; 2147483647)"},
        {{"--camera-fps=x"}, "Could not parse camera fps: x"},
        {{"--audio-buffer=3600001"},
         "Could not parse buffering time: value (3600001) out-of-range (0; 3600000)"},
        {{"--video-buffer=1s"}, "Could not parse buffering time: 1s"},
        {{"--audio-output-buffer=1001"},
         "Could not parse audio output buffer: value (1001) out-of-range (0; 1000)"},
        {{"--window-x=32768"},
         "Could not parse window position: value (32768) out-of-range (-32767; 32767)"},
        {{"--window-y=-32768"},
         "Could not parse window position: value (-32768) out-of-range (-32767; 32767)"},
        {{"--window-width=-1"},
         "Could not parse window dimension: value (-1) out-of-range (0; 65535)"},
        {{"--window-height=big"}, "Could not parse window dimension: big"},
        {{"--time-limit=-5"}, "Could not parse time limit: value (-5) out-of-range (0; "
                              "2147483647)"},
        {{"--screen-off-timeout=2147484"},
         "Could not parse screen off timeout: value (2147484) out-of-range (0; 2147483)"},

        // Texts and names.
        {{"--tunnel-host=1.2.3"}, "Invalid IPv4 address: 1.2.3"},
        {{"--tunnel-host=localhost"}, "Invalid IPv4 address: localhost"},
        {{"--otg"}, "OTG mode (--otg) is disabled."},
        {{"--video-source=screen"}, "Unsupported video source: screen (expected display or "
                                    "camera)"},
        {{"--video-codec=mpeg2"},
         "Unsupported video codec: mpeg2 (expected h264, h265, av1, vp8 or vp9)"},
        {{"--video-codec=opus"},
         "Unsupported video codec: opus (expected h264, h265, av1, vp8 or vp9)"},
        {{"--audio-codec=h264"}, "Unsupported audio codec: h264 (expected opus, aac, flac or "
                                 "raw)"},
        {{"--audio-source=auto"},
         "Unsupported audio source: auto (expected output, mic, playback, mic-unprocessed, "
         "mic-camcorder, mic-voice-recognition, mic-voice-communication, voice-call, "
         "voice-call-uplink, voice-call-downlink, voice-performance)"},
        {{"--capture-orientation="},
         "Capture orientation may not be empty (expected 0, 90, 180, 270, flip0, flip90, "
         "flip180 or flip270, possibly prefixed by '@')"},
        {{"--capture-orientation=@45"}, "Unsupported orientation: 45 (expected 0, 90, 180, "
                                        "270, flip0, flip90, flip180 or flip270)"},
        {{"--display-orientation=90@"}, "Unsupported orientation: 90@ (expected 0, 90, 180, "
                                        "270, flip0, flip90, flip180 or flip270)"},
        {{"--orientation=flip"}, "Unsupported orientation: flip (expected 0, 90, 180, 270, "
                                 "flip0, flip90, flip180 or flip270)"},
        {{"--display-ime-policy=show"},
         "Unsupported display IME policy: show (expected local, fallback or hide)"},
        {{"--camera-facing=side"},
         "Unsupported camera facing: side (expected front, back or external)"},
        {{"--render-fit=auto"},
         "Unsupported render-fit: auto (expected letterbox, stretched or unscaled)"},
        {{"--background-color=#abcde"},
         "Invalid hexadecimal color code (expected #RGB or #RRGGBB): abcde"},
        {{"--background-color=#"},
         "Invalid hexadecimal color code (expected #RGB or #RRGGBB): "},
        {{"--background-color=abg"}, "Invalid hexadecimal color code: abg"},
        {{"--hwdec=vaapi"}, "VA-API support is disabled on this platform."},
        {{"--hwdec=d3d11va"}, "D3D11VA support is disabled on this platform."},
        {{"--hwdec=cuda"}, "Unsupported hwdec mode: cuda (expected auto, disabled, vaapi, "
                           "d3d11va or videotoolbox)"},
        {{"--v4l2-sink=/dev/video2"},
         "V4L2 (--v4l2-sink) is disabled (or unsupported on this platform)."},
        {{"--v4l2-buffer=50"},
         "V4L2 (--v4l2-buffer) is disabled (or unsupported on this platform)."},
        {{"--record-format=avi"}, "Unsupported record format: avi (expected mp4, mkv, m4a, "
                                  "mka, opus, aac, flac or wav)"},
        {{"--record-format=MP4"}, "Unsupported record format: MP4 (expected mp4, mkv, m4a, "
                                  "mka, opus, aac, flac or wav)"},
        {{"--keyboard=aoa"}, "--keyboard=aoa is disabled."},
        {{"--keyboard=hid"}, "Unsupported keyboard: hid (expected disabled, sdk, uhid or aoa)"},
        {{"--mouse=aoa"}, "--mouse=aoa is disabled."},
        {{"--mouse=touch"}, "Unsupported mouse: touch (expected disabled, sdk, uhid or aoa)"},
        {{"--gamepad=aoa"}, "--gamepad=aoa is disabled."},
        {{"--gamepad=sdk"}, "Unsupported gamepad: sdk (expected disabled, uhid or aoa)"},
        {{"--mouse-bind=++"},
         "Invalid mouse bindings: '++' (expected 'xxxx' or 'xxxx:xxxx', with each 'x' being in "
         "{'+', '-', 'b', 'h', 's', 'n'})"},
        {{"--mouse-bind=++++-++++"},
         "Invalid mouse bindings: '++++-++++' (expected 'xxxx' or 'xxxx:xxxx', with each 'x' "
         "being in {'+', '-', 'b', 'h', 's', 'n'})"},
        {{"--mouse-bind=++++:"},
         "Invalid mouse bindings: '++++:' (expected 'xxxx' or 'xxxx:xxxx', with each 'x' being "
         "in {'+', '-', 'b', 'h', 's', 'n'})"},
        {{"--mouse-bind=+x++"},
         "Invalid mouse binding: 'x' (expected '+', '-', 'b', 'h', 's' or 'n')"},
        {{"--mouse-bind=++++:+++B"},
         "Invalid mouse binding: 'B' (expected '+', '-', 'b', 'h', 's' or 'n')"},
        {{"--prefer-text", "--raw-key-events"},
         "--prefer-text is incompatible with --raw-key-events"},
        {{"--raw-key-events", "--prefer-text"},
         "--prefer-text is incompatible with --raw-key-events"},
        {{"--shortcut-mod=lalt+lsuper"},
         "Shortcut mod combination with '+' is not supported anymore: 'lalt+lsuper' (see "
         "#4741)"},
        {{"--shortcut-mod=rctrl,lalt+x"},
         "Shortcut mod combination with '+' is not supported anymore: 'lalt+x' (see #4741)"},
        {{"--shortcut-mod=lalt,ctrl"},
         "Unknown modifier key: ctrl (must be one of: lctrl, rctrl, lalt, ralt, lsuper, "
         "rsuper)"},
        {{"--shortcut-mod=lsuperx"},
         "Unknown modifier key: lsuperx (must be one of: lctrl, rctrl, lalt, ralt, lsuper, "
         "rsuper)"},
        {{"-V", "trace"}, "Could not parse log level: trace"},
        {{"--pause-on-exit=maybe"},
         "Unsupported pause on exit mode: maybe (expected true, false or if-error)"},
        {{"-n", "extra"}, "Unexpected additional argument: extra"},
        {{"--pause-on-exit", "true"}, "Unexpected additional argument: true"},

        // Rules between options.
        {{"-s", "x", "-d"}, kSelectors},
        {{"-e", "--tcpip=10.0.0.2"}, kSelectors},
        {{"-d", "--select-tcpip"}, kSelectors},
        {{"--no-window", "--no-audio", "-n"},
         "No video, no audio, no control, no OTG: nothing to do"},
        {{"--no-video", "--no-audio", "-n"},
         "No video, no audio, no control, no OTG: nothing to do"},
        {{"-N", "--hwdec=videotoolbox"}, "Hardware decoding requires video playback"},
        {{"-N", "-r", "x.mkv", "--mouse=sdk"},
         "SDK mouse mode requires video playback. Try --mouse=uhid."},
        {{"--new-display", "--video-source=camera"},
         "--new-display is only available with --video-source=display"},
        {{"--new-display", "--no-video"}, "--new-display is incompatible with --no-video"},
        {{"--keyboard=uhid", "--raw-key-events"},
         "--raw-key-events is specific to --keyboard=sdk"},
        {{"-K", "--prefer-text"}, "--prefer-text is specific to --keyboard=sdk"},
        {{"--keyboard=disabled", "--no-key-repeat"},
         "--no-key-repeat is specific to --keyboard=sdk"},
        {{"--mouse=uhid", "--no-mouse-hover"}, "--no-mouse-hover is specific to --mouse=sdk"},
        {{"--video-source=camera", "--display-id=1"},
         "--display-id is only available with --video-source=display"},
        {{"--video-source=camera", "--display-ime-policy=local"},
         "--display-ime-policy is only available with --video-source=display"},
        {{"--video-source=camera", "--camera-id=0", "--camera-facing=back"},
         "Cannot specify both --camera-id and --camera-facing"},
        {{"--video-source=camera", "--camera-size=640x480", "-m", "1024"},
         "Cannot specify both --camera-size and -m/--max-size"},
        {{"--video-source=camera", "--camera-size=640x480", "--camera-ar=4:3"},
         "Cannot specify both --camera-size and --camera-ar"},
        {{"--video-source=camera", "--camera-high-speed"},
         "--camera-high-speed requires an explicit --camera-fps value"},
        {{"--video-source=camera", "-x"},
         "-x/--flex-display can only be applied to displays created with --new-display"},
        {{"--camera-fps=30"}, "Camera options are only available with --video-source=camera"},
        {{"--camera-facing=front"},
         "Camera options are only available with --video-source=camera"},
        {{"--camera-size=1x1"}, "Camera options are only available with --video-source=camera"},
        {{"--display-id=1", "--new-display"},
         "Cannot specify both --display-id and --new-display"},
        {{"-x"}, "-x/--flex-display can only be applied to displays created with --new-display"},
        {{"--new-display", "-x", "-n"},
         "-n/--no-control is not compatible with -x/--flex-display"},
        {{"--new-display", "-x", "--crop=10:10:0:0"},
         "--crop is not compatible with -x/--flex-display"},
        {{"--new-display", "-x", "--window-height=100"},
         "--window-width and --window-height are disabled when using -x/--flex-display; "
         "configure the display size with --new-display=WxH instead"},
        {{"--display-ime-policy=local"},
         "--display-ime-policy is only supported on a secondary display"},
        {{"--audio-dup", "--no-audio"}, "--audio-dup not supported if audio is disabled"},
        {{"--audio-dup", "--audio-source=mic"},
         "--audio-dup is specific to --audio-source=playback"},
        {{"--record-format=mp4"}, "Record format specified without recording"},
        {{"--no-video", "--no-audio", "-r", "x.mp4"},
         "Video and audio disabled, nothing to record"},
        {{"-r", "recording"}, "No format specified for \"recording\" (try with "
                              "--record-format=mkv)"},
        {{"-r", "x.avi"}, "No format specified for \"x.avi\" (try with --record-format=mkv)"},
        {{"-r", "x.mp4", "--record-orientation=flip0"},
         "Record orientation only supports rotation, not flipping: flip0"},
        {{"-r", "x.mkv", "--orientation=flip180"},
         "Record orientation only supports rotation, not flipping: flip180"},
        {{"--record=x.opus"}, "Audio container does not support video stream"},
        {{"-r", "x.mka"}, "Audio container does not support video stream"},
        {{"-r", "x.mp4", "--audio-codec=raw"},
         "Recording to MP4 container does not support RAW audio"},
        {{"--no-video", "-r", "x.m4a", "--audio-codec=raw"},
         "Recording to MP4 container does not support RAW audio"},
        {{"-r", "x.mp4", "--video-codec=vp8"},
         "Recording to MP4 container does not support VP8 video"},
        {{"--no-video", "-r", "x.opus", "--audio-codec=aac"},
         "Recording to OPUS file requires an OPUS audio stream (try with --audio-codec=opus)"},
        {{"--no-video", "-r", "x.aac"},
         "Recording to AAC file requires an AAC audio stream (try with --audio-codec=aac)"},
        {{"--no-video", "-r", "x.flac"},
         "Recording to FLAC file requires a FLAC audio stream (try with --audio-codec=flac)"},
        {{"--no-video", "-r", "x.wav"},
         "Recording to WAV file requires a RAW audio stream (try with --audio-codec=raw)"},
        {{"-n", "-S"}, "Cannot request to turn screen off if control is disabled"},
        {{"-n", "-w"}, "Cannot request to stay awake if control is disabled"},
        {{"-n", "-t"}, "Cannot request to show touches if control is disabled"},
        {{"-n", "--power-off-on-close"},
         "Cannot request power off on close if control is disabled"},
        {{"-n", "--start-app=org.example"}, "Cannot start an Android app if control is disabled"},
        {{"-n", "--keep-active"}, "Cannot keep device active if control is disabled"},
        // Validation runs before help is considered.
        {{"-h", "-n", "-S"}, "Cannot request to turn screen off if control is disabled"},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(join(c.args));
        Parse p(c.args);
        EXPECT_FALSE(p.ok());
        // Only error lines are collected, so informational lines logged before the failure do not
        // count.
        std::vector<std::string> errors;
        for (const std::string &line : p.log()) {
            if (line.rfind("ERROR: ", 0) == 0) {
                errors.push_back(line);
            }
        }
        // Exactly one: an empty list would make errors[0] below invalid, and two would mean that a
        // failure is reported again on its way out or that validation went on after it.
        ASSERT_EQ(errors.size(), 1u) << p.dump();
        // Full equality, so any change to a message, its ranges or its list of accepted names has
        // to be made here too.
        EXPECT_EQ(errors[0], std::string("ERROR: ") + c.error);
    }
}

// getopt itself refuses these command lines, so the parse fails without adding anything to the
// program log.
TEST(CliParse, UnknownOptionsAndMissingArgumentsFailThroughGetopt) {
    // An unknown long name, an unknown letter, a required argument left out after a letter and
    // after a long name, and a value attached to a flag that takes none.
    const std::vector<std::string> cases[] = {
        {"--bogus"}, {"-Z"}, {"-s"}, {"--record"}, {"--no-audio=1"},
    };
    for (const auto &args : cases) {
        Parse p(args);
        EXPECT_FALSE(p.ok()) << join(args);
        EXPECT_TRUE(p.log().empty()) << p.dump();
    }
}

// Settings that have no effect for the chosen codec or playback mode are reported as warnings, and
// the parse still succeeds.
TEST(CliParse, CodecWarningsDoNotFail) {
    // The raw codec row expects three separate warnings, one per ignored setting. In the last row
    // the counter is also switched off, so its lambda looks at the resulting value.
    const ValidCase cases[] = {
        {{"--audio-codec=flac", "--audio-bit-rate=100K"},
         {"WARN: --audio-bit-rate is ignored for FLAC audio codec"}, nullptr},
        {{"--audio-codec=raw", "--audio-bit-rate=1", "--audio-codec-options=a=1",
          "--audio-encoder=e"},
         {"WARN: --audio-bit-rate is ignored for raw audio codec",
          "WARN: --audio-codec-options is ignored for raw audio codec",
          "WARN: --audio-encoder is ignored for raw audio codec"}, nullptr},
        {{"-N", "-r", "x.mkv", "--print-fps"},
         {"WARN: --print-fps has no effect without video playback"},
         [](O o, A) { EXPECT_FALSE(o.start_fps_counter); }},
    };
    for (const ValidCase &c : cases) {
        SCOPED_TRACE(join(c.args));
        Parse p(c.args);
        ASSERT_TRUE(p.ok()) << p.dump();
        for (const std::string &line : c.log) {
            EXPECT_TRUE(p.logged(line)) << line << "\n" << p.dump();
        }
        // Rows that are only about the log carry no lambda, and an empty std::function must not be
        // called.
        if (c.check) {
            c.check(p.opts(), p.args());
        }
    }
    // The counterpart: a bit rate is meaningful for Opus, so nothing at all may be logged. Without
    // this a warning issued for every codec would go unnoticed.
    Parse quiet({"--audio-codec=opus", "--audio-bit-rate=100K"});
    ASSERT_TRUE(quiet.ok());
    EXPECT_TRUE(quiet.log().empty()) << quiet.dump();
}

// Values are written into the arguments as they are read and are not rolled back. A caller can
// therefore honour the pause mode even when the parse fails.
TEST(CliParse, ValuesParsedBeforeAFailureStay) {
    // The order is the point of the test: two good options, then the bad decoder name, then a good
    // option that must never be reached.
    Parse p({"-s", "serial1", "--pause-on-exit=if-error", "--hwdec=cuda", "-m", "100"});
    EXPECT_FALSE(p.ok());
    EXPECT_EQ(str(p.opts().serial), "serial1");
    EXPECT_EQ(p.args().pause_on_exit, TV_PAUSE_ON_EXIT_IF_ERROR);
    EXPECT_EQ(p.opts().max_size, 0) << "nothing after the failing option is parsed";
}

TEST(CliParse, RepeatedParsesStartFromTheFirstArgument) {
    // getopt keeps its position between calls unless it is reset.
    for (int i = 0; i < 3; ++i) {
        Parse p({"-m", "640", "-V", "warn"});
        ASSERT_TRUE(p.ok()) << p.dump();
        // The values are checked besides the result because a parse that resumed past the last
        // argument could find nothing to do, succeed, and leave max_size at its default of 0.
        EXPECT_EQ(p.opts().max_size, 640);
        EXPECT_EQ(p.opts().log_level, TV_LOG_LEVEL_WARN);
    }
}

// Guards the table that parsing relies on: rows must be unambiguous, and their conversion to
// getopt's short string and long array must keep letters, ids and argument kinds.
TEST(CliOptionTable, RowsAndGetoptForm) {
    size_t count;
    const tv_option *table = tessview_get_option_table(&count);
    // ASSERT, since the totals below all follow from this number. Adding an option means updating
    // it together with the id range, the letter list and the long name count.
    ASSERT_EQ(count, 112u);

    std::set<std::string> names;
    std::set<int> ids;
    std::string shorts;
    for (size_t i = 0; i < count; ++i) {
        const tv_option &o = table[i];
        // A row has a long name, a letter or both; the trace falls back to the letter when there
        // is no long name.
        SCOPED_TRACE(o.longopt ? o.longopt : std::string(1, o.shortopt));
        EXPECT_TRUE(o.text && *o.text);
        // Exactly one of the two is nonzero, which makes it the unique value by which a parsed
        // option is recognised.
        EXPECT_NE(o.shortopt != 0, o.longopt_id != 0) << "a letter or a long id, not both";
        if (o.longopt_id) {
            // The ids start above every char value, so they cannot collide with a letter. 1000 to
            // 1091 is 92 values; with the uniqueness check and the total of 92 below, each one is
            // used exactly once, without gaps.
            EXPECT_GE(o.longopt_id, 1000);
            EXPECT_LE(o.longopt_id, 1091);
            EXPECT_TRUE(ids.insert(o.longopt_id).second);
        }
        if (o.longopt) {
            // insert reports false for a name that is already in the set, which exposes a
            // duplicate.
            EXPECT_TRUE(names.insert(o.longopt).second);
        }
        if (o.shortopt) {
            shorts += o.shortopt;
        }
        // An implication: an argument can be optional only if the row describes one. Rows without
        // an optional argument pass regardless.
        EXPECT_TRUE(!o.optional_arg || o.argdesc);
    }
    // 92 ids plus 20 letters make up the 112 rows, since no row has both.
    EXPECT_EQ(ids.size(), 92u);
    EXPECT_EQ(shorts.size(), 20u);
    // A set drops duplicates, so equal sizes prove that no letter is used twice.
    EXPECT_EQ(std::set<char>(shorts.begin(), shorts.end()).size(), 20u);
    for (const char *letterless : {"G", "K", "M"}) {
        bool found = false;
        for (size_t i = 0; i < count; ++i) {
            // The letter must be present and the long name absent in the same row.
            found |= table[i].shortopt == letterless[0] && !table[i].longopt;
        }
        EXPECT_TRUE(found) << letterless;
    }

    tv_getopt_adapter adapter;
    // ASSERT, because everything below reads the adapter that this call fills.
    ASSERT_TRUE(tv_getopt_adapter_init(&adapter, table, count));
    std::string optstring = adapter.optstring;
    // Each letter once, with ':' after those that take an argument.
    for (const char *with_arg : {"s:", "p:", "b:", "m:", "r:", "V:"}) {
        // The colon right after the letter tells getopt that the option takes a required argument.
        EXPECT_NE(optstring.find(with_arg), std::string::npos) << with_arg;
    }
    for (char flag : std::string("dexNfnKMGSwthv")) {
        size_t at = optstring.find(flag);
        // ASSERT protects the index in the next check: at would be npos if the letter were absent.
        ASSERT_NE(at, std::string::npos) << flag;
        // Reading one past the last letter is allowed: std::string yields a null character there,
        // which simply is not ':'.
        EXPECT_NE(optstring[at + 1], ':') << flag;
    }
    // Twenty letters plus one colon for each of the six that take an argument. The exact length
    // also rules out extra letters, double colons and a leading mode character.
    EXPECT_EQ(optstring.size(), 20u + 6u);

    size_t n = 0;
    // The array carries no count; it ends with an entry whose name is null, as getopt_long
    // requires.
    for (const struct option *o = adapter.longopts; o->name; ++o, ++n) {
        if (!strcmp(o->name, "pause-on-exit") || !strcmp(o->name, "tcpip")
                || !strcmp(o->name, "new-display")) {
            // An optional argument is recognised only when attached with '=', so "--tcpip -d"
            // leaves -d as an option of its own.
            EXPECT_EQ(o->has_arg, optional_argument) << o->name;
        }
        if (!strcmp(o->name, "serial")) {
            // A row with a letter returns that letter for its long name as well, so -s and
            // --serial are handled by the same code.
            EXPECT_EQ(o->val, 's');
            EXPECT_EQ(o->has_arg, required_argument);
        }
        if (!strcmp(o->name, "no-audio")) {
            // A row without a letter returns its long id, which is what tells it apart from every
            // short option.
            EXPECT_GE(o->val, 1000);
            EXPECT_EQ(o->has_arg, no_argument);
        }
        // With a null flag getopt_long returns val; with any other pointer it would store val
        // there and return 0.
        EXPECT_EQ(o->flag, nullptr);
    }
    // 112 rows less the three that have only a letter. A wrong terminator or a dropped row changes
    // this count.
    EXPECT_EQ(n, 109u) << "every row but -G, -K and -M has a long name";
    // Comes after the loop, which reads the long options in place; the short string was copied
    // earlier.
    tv_getopt_adapter_destroy(&adapter);
}

TEST(CliOptions, OrientationRecordFormatAndMouseBindingHelpers) {
    tv_orientation o;
    EXPECT_TRUE(parse_orientation("flip180", &o));
    EXPECT_EQ(o, TV_ORIENTATION_FLIP_180);
    // Names match exactly, case included.
    EXPECT_FALSE(parse_orientation("FLIP180", &o));
    EXPECT_FALSE(parse_orientation("", &o));

    EXPECT_EQ(get_record_format("mka"), TV_RECORD_FORMAT_MKA);
    // An unknown name gives the automatic format instead of a failure, so the caller has to treat
    // that value as "not recognised".
    EXPECT_EQ(get_record_format("Mp4"), TV_RECORD_FORMAT_AUTO);
    // Only the last dot counts: the one in the directory "a.b" must not be taken for the
    // extension, and "archive.tar.mkv" below is MKV.
    EXPECT_EQ(guess_record_format("/tmp/a.b/movie.wav"), TV_RECORD_FORMAT_WAV);
    EXPECT_EQ(guess_record_format("archive.tar.mkv"), TV_RECORD_FORMAT_MKV);
    // No dot, and a dot with nothing after it, both give no format; parsing then asks for
    // --record-format.
    EXPECT_EQ(guess_record_format("noext"), TV_RECORD_FORMAT_AUTO);
    EXPECT_EQ(guess_record_format("trailing."), TV_RECORD_FORMAT_AUTO);

    tv_mouse_binding_set set = {};
    // The helper does not look at the length, so its caller must make sure of four characters. The
    // rejected "--mouse-bind=++" shows that the option parser checks this first.
    EXPECT_TRUE(parse_mouse_binding_set("-bhsXYZ", &set)) << "reads four characters only";
    EXPECT_EQ(bindings(set), "-bhs");
    tvtest::LogCapture capture;
    // A copy holding known bindings, so that any partial write by the failing call becomes
    // visible.
    tv_mouse_binding_set untouched = set;
    // The first two characters are valid and the third is not. Storing each binding as it is read
    // would leave "+n" at the front, so the set may be written only once all four are known.
    EXPECT_FALSE(parse_mouse_binding_set("+n?+", &untouched));
    EXPECT_EQ(bindings(untouched), "-bhs") << "a failed parse leaves the set alone";
    EXPECT_TRUE(capture.contains(
        "ERROR: Invalid mouse binding: '?' (expected '+', '-', 'b', 'h', 's' or 'n')"));
}

}  // namespace
