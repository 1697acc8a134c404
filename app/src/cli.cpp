/*
 * Turns the command line into a filled options structure, driven by one table that also feeds the
 * help. tessview_parse_args builds getopt's two arrays from the table, parse_args_with_getopt
 * passes each option found to parse_option, and validate_options then settles the defaults that
 * depend on other options and refuses contradictions. The caller's structure must already hold its
 * defaults, since parsing writes only what was given or derived. Text values are kept as pointers
 * into argv, so argv must outlive the options. Failures travel up as false, usually with the error
 * logged where it was found.
 */
#include "cli.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "help.h"
#include "util/str.h"

// Identities of the long-only options, in table order.
enum {
    // Numbering starts at 1000, above the code of any single character, so one int can carry
    // either a short letter or one of these identities through getopt_long and the switch in
    // parse_option. An option that has both a letter and a long name needs no entry here, because
    // it is reported by its letter: --serial arrives as 's'.
    OPT_ALWAYS_ON_TOP = 1000,
    OPT_ANGLE,
    OPT_AUDIO_BIT_RATE,
    OPT_AUDIO_BUFFER,
    OPT_AUDIO_CODEC,
    OPT_AUDIO_CODEC_OPTIONS,
    OPT_AUDIO_DUP,
    OPT_AUDIO_ENCODER,
    OPT_AUDIO_OUTPUT_BUFFER,
    OPT_AUDIO_SOURCE,
    OPT_BACKGROUND_COLOR,
    OPT_CAMERA_AR,
    OPT_CAMERA_FACING,
    OPT_CAMERA_FPS,
    OPT_CAMERA_HIGH_SPEED,
    OPT_CAMERA_ID,
    OPT_CAMERA_SIZE,
    OPT_CAMERA_TORCH,
    OPT_CAMERA_ZOOM,
    OPT_CAPTURE_ORIENTATION,
    OPT_CROP,
    OPT_DISABLE_SCREENSAVER,
    OPT_DISPLAY_ID,
    OPT_DISPLAY_IME_POLICY,
    OPT_DISPLAY_ORIENTATION,
    OPT_FORCE_ADB_FORWARD,
    OPT_GAMEPAD,
    OPT_HWDEC,
    OPT_IGNORE_VIDEO_ENCODER_CONSTRAINTS,
    OPT_KEEP_ACTIVE,
    OPT_KEYBOARD,
    OPT_KILL_ADB_ON_CLOSE,
    OPT_LEGACY_PASTE,
    OPT_LIST_APPS,
    OPT_LIST_CAMERA_SIZES,
    OPT_LIST_CAMERAS,
    OPT_LIST_DISPLAYS,
    OPT_LIST_ENCODERS,
    OPT_MAX_FPS,
    OPT_MIN_SIZE_ALIGNMENT,
    OPT_MOUSE,
    OPT_MOUSE_BIND,
    OPT_NEW_DISPLAY,
    OPT_NO_AUDIO,
    OPT_NO_AUDIO_PLAYBACK,
    OPT_NO_CLEANUP,
    OPT_NO_CLIPBOARD_AUTOSYNC,
    OPT_NO_DOWNSIZE_ON_ERROR,
    OPT_NO_KEY_REPEAT,
    OPT_NO_MIPMAPS,
    OPT_NO_MOUSE_HOVER,
    OPT_NO_POWER_ON,
    OPT_NO_TERMINAL_TITLE,
    OPT_NO_VD_DESTROY_CONTENT,
    OPT_NO_VD_SYSTEM_DECORATIONS,
    OPT_NO_VIDEO,
    OPT_NO_VIDEO_PLAYBACK,
    OPT_NO_WINDOW,
    OPT_NO_WINDOW_ASPECT_RATIO_LOCK,
    OPT_ORIENTATION,
    OPT_OTG,
    OPT_PAUSE_ON_EXIT,
    OPT_POWER_OFF_ON_CLOSE,
    OPT_PREFER_TEXT,
    OPT_PRINT_FPS,
    OPT_PUSH_TARGET,
    OPT_RAW_KEY_EVENTS,
    OPT_RECORD_FORMAT,
    OPT_RECORD_ORIENTATION,
    OPT_RENDER_DRIVER,
    OPT_RENDER_FIT,
    OPT_REQUIRE_AUDIO,
    OPT_SCREEN_OFF_TIMEOUT,
    OPT_SHORTCUT_MOD,
    OPT_START_APP,
    OPT_TCPIP,
    OPT_TIME_LIMIT,
    OPT_TUNNEL_HOST,
    OPT_TUNNEL_PORT,
    OPT_V4L2_BUFFER,
    OPT_V4L2_SINK,
    OPT_VIDEO_BUFFER,
    OPT_VIDEO_CODEC,
    OPT_VIDEO_CODEC_OPTIONS,
    OPT_VIDEO_ENCODER,
    OPT_VIDEO_SOURCE,
    OPT_WINDOW_BORDERLESS,
    OPT_WINDOW_HEIGHT,
    OPT_WINDOW_TITLE,
    OPT_WINDOW_WIDTH,
    OPT_WINDOW_X,
    OPT_WINDOW_Y,
};

// A long-only option; L_ARG takes an argument, L_OPT takes an optional one.
#define L(id, name, text) {0, id, name, nullptr, false, text}
// The argument's description doubles as the marker that an argument is expected: a row whose
// description is null becomes a plain flag in both getopt arrays.
#define L_ARG(id, name, arg, text) {0, id, name, arg, false, text}
// getopt_long takes an optional value only when it is attached, as in --tcpip=value. In "--tcpip
// value" the option arrives with a null argument and the second word is left over as a positional
// argument, which parse_args_with_getopt refuses.
#define L_OPT(id, name, arg, text) {0, id, name, arg, true, text}
// An option with a short letter (and usually a long name).
#define S(c, name, text) {c, 0, name, nullptr, false, text}
// The identity stays 0 for rows with a letter, since the letter is what getopt reports for them,
// whichever form the user typed.
#define S_ARG(c, name, arg, text) {c, 0, name, arg, false, text}

// In the order of the help: by long name, each short-only form after its long counterpart.
static const struct tv_option options[] = {
    L(OPT_ALWAYS_ON_TOP, "always-on-top",
      "Make the window stay above other windows."),
    L_ARG(OPT_ANGLE, "angle", "degrees",
          "Rotate the captured video by a custom angle, in degrees. The value is passed to the "
          "device as given."),
    L_ARG(OPT_AUDIO_BIT_RATE, "audio-bit-rate", "value",
          "Encode the audio at the given bit rate, in bits per second. The suffixes 'K' "
          "(x1000) and 'M' (x1000000) are accepted.\n"
          "Default is 128K (128000), the device's default."),
    L_ARG(OPT_AUDIO_BUFFER, "audio-buffer", "ms",
          "Configure the audio buffering delay, in milliseconds (0 to 3600000).\n"
          "Lower values decrease the latency, but increase the risk of glitches when the audio "
          "arrives irregularly.\n"
          "Default is 50 (120 for the FLAC codec)."),
    L_ARG(OPT_AUDIO_CODEC, "audio-codec", "name",
          "Select the audio codec: opus, aac, flac or raw (uncompressed PCM 16-bit LE).\n"
          "Default is opus."),
    L_ARG(OPT_AUDIO_CODEC_OPTIONS, "audio-codec-options", "key[:type]=value[,...]",
          "Set a list of comma-separated options for the device's audio encoder, passed to the "
          "device as given. Ignored for the raw codec."),
    L(OPT_AUDIO_DUP, "audio-dup",
      "Duplicate the audio: capture the device's playback while keeping it playing on the "
      "device. Needs the playback audio source, which this option selects when no "
      "--audio-source is given."),
    L_ARG(OPT_AUDIO_ENCODER, "audio-encoder", "name",
          "Use a specific audio encoder of the device (depending on the codec, see "
          "--list-encoders). Ignored for the raw codec."),
    L_ARG(OPT_AUDIO_OUTPUT_BUFFER, "audio-output-buffer", "ms",
          "Configure the size of the audio output buffer of the computer, in milliseconds "
          "(0 to 1000).\n"
          "Change it only if you hear crackling at the default value.\n"
          "Default is 10."),
    L_ARG(OPT_AUDIO_SOURCE, "audio-source", "source",
          "Select the audio source: output (the device's audio output), playback (the audio "
          "playback of apps, see --audio-dup), mic (the microphone), mic-unprocessed, "
          "mic-camcorder, "
          "mic-voice-recognition, mic-voice-communication, voice-call, voice-call-uplink, "
          "voice-call-downlink or voice-performance.\n"
          "Default is output, or mic with --video-source=camera, or playback with "
          "--audio-dup."),
    S_ARG('b', "video-bit-rate", "value",
          "Encode the video at the given bit rate, in bits per second. The suffixes 'K' "
          "(x1000) and 'M' (x1000000) are accepted.\n"
          "Default is 8M (8000000), the device's default."),
    L_ARG(OPT_BACKGROUND_COLOR, "background-color", "color",
          "Set the color of the window around the video, as #RGB or #RRGGBB in hexadecimal "
          "(the '#' may be left out).\n"
          "Default is #222222."),
    L_ARG(OPT_CAMERA_AR, "camera-ar", "ar",
          "Select the camera size by its aspect ratio, among the sizes the camera offers, for "
          "example \"4:3\" or \"1.6\"; passed to the device as given. Cannot be combined with "
          "--camera-size."),
    L_ARG(OPT_CAMERA_FACING, "camera-facing", "facing",
          "Select the device camera by its facing direction: front, back or external."),
    L_ARG(OPT_CAMERA_FPS, "camera-fps", "value",
          "Specify the camera capture frame rate (0 to 65535).\n"
          "Default is 0 (the camera's default frame rate)."),
    L(OPT_CAMERA_HIGH_SPEED, "camera-high-speed",
      "Enable high-speed camera capture mode, for high frame rates at lower resolutions. "
      "Requires an explicit --camera-fps."),
    L_ARG(OPT_CAMERA_ID, "camera-id", "id",
          "Select the device camera by its id (see --list-cameras). Cannot be combined with "
          "--camera-facing."),
    L_ARG(OPT_CAMERA_SIZE, "camera-size", "<width>x<height>",
          "Select an explicit camera capture size (see --list-camera-sizes), for example "
          "1920x1080. Cannot be combined with -m/--max-size or --camera-ar."),
    L(OPT_CAMERA_TORCH, "camera-torch",
      "Turn the camera torch on when the camera starts."),
    L_ARG(OPT_CAMERA_ZOOM, "camera-zoom", "value",
          "Set the initial camera zoom ratio, passed to the device as given (for example "
          "1.5)."),
    L_ARG(OPT_CAPTURE_ORIENTATION, "capture-orientation", "value",
          "Set the orientation of the captured video: 0, 90, 180, 270 (a rotation in degrees), "
          "or flip0, flip90, flip180, flip270 (the same after a horizontal flip).\n"
          "With a '@' prefix (for example \"@90\") the capture orientation is locked and does "
          "not follow the device's rotation; \"@\" alone locks the initial orientation.\n"
          "Default is 0, unlocked."),
    L_ARG(OPT_CROP, "crop", "width:height:x:y",
          "Crop the device screen on the device to the given size and offset in pixels, for "
          "example \"1224:1440:0:0\"."),
    S('d', "select-usb",
      "Use the USB device (if there is exactly one device connected over USB)."),
    L(OPT_DISABLE_SCREENSAVER, "disable-screensaver",
      "Disable the computer's screensaver while the engine runs."),
    L_ARG(OPT_DISPLAY_ID, "display-id", "id",
          "Specify the device display to mirror (see --list-displays).\n"
          "Default is 0 (the main display)."),
    L_ARG(OPT_DISPLAY_IME_POLICY, "display-ime-policy", "value",
          "Set the policy for showing the on-screen keyboard (IME) of a secondary display: "
          "local (on the mirrored display), fallback (on the main display) or hide (not at "
          "all). Requires --display-id or --new-display."),
    L_ARG(OPT_DISPLAY_ORIENTATION, "display-orientation", "value",
          "Set the initial orientation of the picture in the window: 0, 90, 180, 270, flip0, "
          "flip90, flip180 or flip270 (a rotation in degrees, optionally after a horizontal "
          "flip). The shortcuts MOD+Left and MOD+Right change it later.\n"
          "Default is 0."),
    S('e', "select-tcpip",
      "Use the TCP/IP device (if there is exactly one device connected over TCP/IP)."),
    S('f', "fullscreen",
      "Start in fullscreen."),
    L(OPT_FORCE_ADB_FORWARD, "force-adb-forward",
      "Do not try \"adb reverse\" to connect to the device: always use \"adb forward\"."),
    L_ARG(OPT_GAMEPAD, "gamepad", "mode",
          "Select how to send gamepad inputs to the device: disabled or uhid (gamepads are "
          "simulated on the device through the kernel's HID support). \"aoa\" is not "
          "available in this build.\n"
          "Default is disabled."),
    S('G', nullptr,
      "Same as --gamepad=uhid."),
    S('h', "help",
      "Print this help."),
    L_ARG(OPT_HWDEC, "hwdec", "mode",
          "Select the video decoding: auto (hardware decoding when available, else software), "
          "disabled (software only) or videotoolbox. VA-API and D3D11VA are not available in "
          "this build.\n"
          "Default is auto."),
    L(OPT_IGNORE_VIDEO_ENCODER_CONSTRAINTS, "ignore-video-encoder-constraints",
      "Do not adapt the capture size to the size and alignment constraints that the device's "
      "video encoder reports."),
    L(OPT_KEEP_ACTIVE, "keep-active",
      "Keep the device active (as if a user were using it) while mirroring, so that it does "
      "not go to sleep."),
    L_ARG(OPT_KEYBOARD, "keyboard", "mode",
          "Select how to send keyboard inputs to the device: disabled, sdk (key events and "
          "text injected through the Android API) or uhid (a physical keyboard is simulated on "
          "the device through the kernel's HID support; configure its layout on the device with "
          "MOD+k). \"aoa\" is not available in this build.\n"
          "Default is sdk (uhid with -K)."),
    S('K', nullptr,
      "Same as --keyboard=uhid."),
    L(OPT_KILL_ADB_ON_CLOSE, "kill-adb-on-close",
      "Stop the adb server when the engine ends."),
    L(OPT_LEGACY_PASTE, "legacy-paste",
      "Inject the computer clipboard text as a sequence of key events on MOD+v (like "
      "MOD+Shift+v) instead of setting the device clipboard. Useful for devices that do not "
      "synchronise the clipboard as expected."),
    L(OPT_LIST_APPS, "list-apps",
      "List the apps installed on the device and exit."),
    L(OPT_LIST_CAMERA_SIZES, "list-camera-sizes",
      "List the valid camera capture sizes and exit."),
    L(OPT_LIST_CAMERAS, "list-cameras",
      "List the device cameras and exit."),
    L(OPT_LIST_DISPLAYS, "list-displays",
      "List the device displays and exit."),
    L(OPT_LIST_ENCODERS, "list-encoders",
      "List the video and audio encoders of the device and exit."),
    S_ARG('m', "max-size", "value",
          "Limit both the width and the height of the video to the given value (0 to 65535), "
          "keeping the aspect ratio.\n"
          "Default is 0 (unlimited)."),
    S('M', nullptr,
      "Same as --mouse=uhid."),
    L_ARG(OPT_MAX_FPS, "max-fps", "value",
          "Limit the frame rate of the capture, passed to the device as given (for example 60 "
          "or 29.97)."),
    L_ARG(OPT_MIN_SIZE_ALIGNMENT, "min-size-alignment", "value",
          "Make the video width and height multiples of the given value, a power of 2 from 1 "
          "to 16. Some encoders need it.\n"
          "Default is 1."),
    L_ARG(OPT_MOUSE, "mouse", "mode",
          "Select how to send mouse inputs to the device: disabled, sdk (touch and mouse events "
          "injected through the Android API) or uhid (a physical mouse is simulated on the "
          "device through the kernel's HID support, and the computer's mouse is captured: "
          "release it with MOD). \"aoa\" is not available in this build.\n"
          "Default is sdk with video playback (uhid with -M)."),
    L_ARG(OPT_MOUSE_BIND, "mouse-bind", "xxxx[:xxxx]",
          "Configure the bindings of the secondary mouse buttons, in the order right click, "
          "middle click, 4th click, 5th click. The first four characters apply without Shift, "
          "the four after ':' with Shift; four characters alone apply to both.\n"
          "Each character is one of:\n"
          "'+': forward the click to the device\n"
          "'-': ignore the click\n"
          "'b': trigger shortcut BACK (or turn the screen on if it is off)\n"
          "'h': trigger shortcut HOME\n"
          "'s': trigger shortcut APP_SWITCH\n"
          "'n': trigger shortcut \"expand notification panel\"\n"
          "Default is 'bhsn:++++' with the sdk mouse, else '++++:bhsn'."),
    S('n', "no-control",
      "Disable device control: mirror the device in read-only."),
    S('N', "no-playback",
      "Disable video and audio playback on the computer (for example to only record)."),
    L_OPT(OPT_NEW_DISPLAY, "new-display", "[<width>x<height>][/<dpi>]",
          "Create a new virtual display on the device and mirror it, with the given size and "
          "density, for example \"1920x1080\", \"1920x1080/420\" or \"/240\". Without a value, "
          "the device's defaults are used."),
    L(OPT_NO_AUDIO, "no-audio",
      "Disable audio forwarding."),
    L(OPT_NO_AUDIO_PLAYBACK, "no-audio-playback",
      "Disable audio playback on the computer (the audio can still be recorded)."),
    L(OPT_NO_CLEANUP, "no-cleanup",
      "By default, the device server cleans up after itself when mirroring ends: it removes "
      "its file from the device and restores the device settings it changed. This option "
      "disables that clean-up."),
    L(OPT_NO_CLIPBOARD_AUTOSYNC, "no-clipboard-autosync",
      "Disable the automatic synchronisation of the clipboards in both directions: the "
      "computer clipboard then reaches the device only on MOD+v, and the device clipboard "
      "reaches the computer only on MOD+c and MOD+x."),
    L(OPT_NO_DOWNSIZE_ON_ERROR, "no-downsize-on-error",
      "By default, when the device's encoder fails at the requested size, the device retries "
      "with a lower size. This option disables that retry."),
    L(OPT_NO_KEY_REPEAT, "no-key-repeat",
      "Do not forward repeated key events when a key is held down (sdk keyboard only)."),
    L(OPT_NO_MIPMAPS, "no-mipmaps",
      "Do not generate mipmaps of the video texture. Mipmaps improve the quality of a video "
      "shown smaller than its size."),
    L(OPT_NO_MOUSE_HOVER, "no-mouse-hover",
      "Do not forward mouse motion while no button is pressed (sdk mouse only)."),
    L(OPT_NO_POWER_ON, "no-power-on",
      "Do not power the device on at start."),
    L(OPT_NO_TERMINAL_TITLE, "no-terminal-title",
      "Leave the terminal's title alone. By default it shows the device name while "
      "mirroring and is restored at the end."),
    L(OPT_NO_VD_DESTROY_CONTENT, "no-vd-destroy-content",
      "When a virtual display created by --new-display closes, move its apps to the main "
      "display instead of closing them."),
    L(OPT_NO_VD_SYSTEM_DECORATIONS, "no-vd-system-decorations",
      "Do not show the system decorations (launcher, status and navigation bars) on a virtual "
      "display created by --new-display."),
    L(OPT_NO_VIDEO, "no-video",
      "Disable video forwarding."),
    L(OPT_NO_VIDEO_PLAYBACK, "no-video-playback",
      "Disable video playback on the computer (the video can still be recorded)."),
    L(OPT_NO_WINDOW, "no-window",
      "Do not open a window (implies --no-video-playback). Without a recording the video is "
      "then disabled."),
    L(OPT_NO_WINDOW_ASPECT_RATIO_LOCK, "no-window-aspect-ratio-lock",
      "Do not keep the window's aspect ratio equal to the video's when it is resized."),
    L_ARG(OPT_ORIENTATION, "orientation", "value",
          "Same as --display-orientation=value --record-orientation=value."),
    L(OPT_OTG, "otg",
      "OTG mode (controlling the device as a USB keyboard and mouse without mirroring) is not "
      "available in this build."),
    S_ARG('p', "port", "port[:port]",
          "Set the computer's TCP port for the adb tunnel to the device, or a range of ports "
          "(first:last) to choose from.\n"
          "Default is 27183:27199."),
    L_OPT(OPT_PAUSE_ON_EXIT, "pause-on-exit", "mode",
          "Wait for Enter before the engine ends: true (always, also when the option is given "
          "without a value), if-error (only when it ends with a non-zero exit status) or "
          "false.\n"
          "Default is false."),
    L(OPT_POWER_OFF_ON_CLOSE, "power-off-on-close",
      "Turn the device screen off when the engine ends."),
    L(OPT_PREFER_TEXT, "prefer-text",
      "Inject letters and space characters as text instead of key events (sdk keyboard "
      "only). This helps with some input methods, but games that read key events no longer "
      "see those keys."),
    L(OPT_PRINT_FPS, "print-fps",
      "Start the FPS counter when mirroring starts, printing the frames per second in the "
      "logs. "
      "MOD+i turns it on and off while mirroring."),
    L_ARG(OPT_PUSH_TARGET, "push-target", "path",
          "Set the device folder where files dropped on the window are pushed (files ending in "
          ".apk are installed instead).\n"
          "Default is /sdcard/Download/."),
    S_ARG('r', "record", "file.mp4",
          "Record the video and audio to a file. The format is deduced from the extension (mp4, "
          "mkv, m4a, mka, opus, aac, flac or wav), or given by --record-format."),
    L(OPT_RAW_KEY_EVENTS, "raw-key-events",
      "Inject letters as key events, never as text (sdk keyboard only)."),
    L_ARG(OPT_RECORD_FORMAT, "record-format", "format",
          "Force the recording format: mp4, mkv, m4a, mka, opus, aac, flac or wav."),
    L_ARG(OPT_RECORD_ORIENTATION, "record-orientation", "value",
          "Set the orientation stored in the recording: 0, 90, 180 or 270 (a rotation in "
          "degrees). Flipping is not supported.\n"
          "Default is 0."),
    L_ARG(OPT_RENDER_DRIVER, "render-driver", "name",
          "Request an SDL render driver, for example \"opengl\", \"opengles2\" or "
          "\"software\" (given to SDL as a hint)."),
    L_ARG(OPT_RENDER_FIT, "render-fit", "mode",
          "Select how the video is fitted into the window: letterbox (scaled to fit, with "
          "borders), stretched (scaled to fill the window) or unscaled (shown at its size, "
          "centred).\n"
          "Default is letterbox (unscaled with -x)."),
    L(OPT_REQUIRE_AUDIO, "require-audio",
      "Make the engine fail when the audio cannot be captured, instead of mirroring the "
      "video alone."),
    S_ARG('s', "serial", "serial",
          "The serial of the device to use (the host:port address for a device over TCP/IP, "
          "as listed by \"adb devices\"). Needed only when several devices are connected."),
    S('S', "turn-screen-off",
      "Turn the device screen off at start, while mirroring goes on."),
    L_ARG(OPT_SCREEN_OFF_TIMEOUT, "screen-off-timeout", "seconds",
          "Set the device's screen-off timeout while mirroring (0 to 2147483 seconds)."),
    L_ARG(OPT_SHORTCUT_MOD, "shortcut-mod", "key[,...]",
          "Select the modifiers that form MOD in the shortcuts, among lctrl, rctrl, lalt, ralt, "
          "lsuper and rsuper, as a comma-separated list: each of them acts as MOD alone (for "
          "example \"lctrl,lsuper\").\n"
          "Default is lalt,lsuper (left Alt or left Super)."),
    L_ARG(OPT_START_APP, "start-app", "name",
          "Start an Android app, by its package name (for example \"org.mozilla.firefox\")."),
    S('t', "show-touches",
      "Show the touches on the device while mirroring."),
    L_OPT(OPT_TCPIP, "tcpip", "[+]ip[:port]",
          "Connect to the device over TCP/IP. With an address, connect to it (port 5555 when "
          "none is given); a '+' prefix first disconnects that address. Without an address, "
          "the USB device's TCP/IP mode is turned on and the engine connects to its Wi-Fi "
          "address."),
    L_ARG(OPT_TIME_LIMIT, "time-limit", "seconds",
          "End the mirroring after the given number of seconds (0 for no limit)."),
    L_ARG(OPT_TUNNEL_HOST, "tunnel-host", "ip",
          "Set the IPv4 address of the adb tunnel to reach the device (implies "
          "--force-adb-forward).\n"
          "Default is 127.0.0.1."),
    L_ARG(OPT_TUNNEL_PORT, "tunnel-port", "port",
          "Set the TCP port of the adb tunnel to reach the device (implies "
          "--force-adb-forward).\n"
          "Default is 0 (the first free port of -p/--port)."),
    S('v', "version",
      "Print the version of the engine and of its libraries."),
    S_ARG('V', "verbosity", "value",
          "Set the log level: verbose, debug, info, warn or error.\n"
          "Default is info."),
    L_ARG(OPT_V4L2_BUFFER, "v4l2-buffer", "ms",
          "Not available in this build (it needs a V4L2 sink)."),
    L_ARG(OPT_V4L2_SINK, "v4l2-sink", "/dev/videoN",
          "Not available in this build (V4L2 output is not supported)."),
    L_ARG(OPT_VIDEO_BUFFER, "video-buffer", "ms",
          "Add a buffering delay before showing the video, in milliseconds (0 to 3600000). "
          "It trades latency for smoothness.\n"
          "Default is 0 (no buffering)."),
    L_ARG(OPT_VIDEO_CODEC, "video-codec", "name",
          "Select the video codec: h264, h265, av1, vp8 or vp9.\n"
          "Default is h264."),
    L_ARG(OPT_VIDEO_CODEC_OPTIONS, "video-codec-options", "key[:type]=value[,...]",
          "Set a list of comma-separated options for the device's video encoder, passed to the "
          "device as given (for example \"profile=1,level=2\")."),
    L_ARG(OPT_VIDEO_ENCODER, "video-encoder", "name",
          "Use a specific video encoder of the device (depending on the codec, see "
          "--list-encoders)."),
    L_ARG(OPT_VIDEO_SOURCE, "video-source", "source",
          "Select the video source: display or camera. With the camera, keyboard, mouse and "
          "gamepad input are disabled and the audio source defaults to the microphone.\n"
          "Default is display."),
    S('w', "stay-awake",
      "Keep the device awake while mirroring."),
    L(OPT_WINDOW_BORDERLESS, "window-borderless",
      "Open the window without decorations."),
    L_ARG(OPT_WINDOW_HEIGHT, "window-height", "value",
          "Set the initial window height (0 to 65535).\n"
          "Default is 0 (automatic)."),
    L_ARG(OPT_WINDOW_TITLE, "window-title", "text",
          "Set a custom window title.\n"
          "Default is the device name."),
    L_ARG(OPT_WINDOW_WIDTH, "window-width", "value",
          "Set the initial window width (0 to 65535).\n"
          "Default is 0 (automatic)."),
    L_ARG(OPT_WINDOW_X, "window-x", "value",
          "Set the initial window horizontal position (-32767 to 32767).\n"
          "Default is \"auto\" (centred)."),
    L_ARG(OPT_WINDOW_Y, "window-y", "value",
          "Set the initial window vertical position (-32767 to 32767).\n"
          "Default is \"auto\" (centred)."),
    S('x', "flex-display",
      "Resize the virtual display created by --new-display to follow the window's size "
      "(the window then shows the video unscaled by default)."),
};

#undef L
#undef L_ARG
#undef L_OPT
#undef S
#undef S_ARG

// Lends out the static table: the caller must neither free nor change it. The count covers all
// rows, including those without a long name.
const struct tv_option *tessview_get_option_table(size_t *count) {
    *count = sizeof(options) / sizeof(options[0]);
    return options;
}

// Builds the array for getopt_long in two passes, first counting the rows with a long name and
// then filling one entry for each; rows such as -K, which have only a letter, are left out. The
// names still point into opts, which must therefore outlive the result. The caller releases the
// array with free; nullptr means that memory ran out.
struct option *tv_getopt_adapter_create_longopts(const struct tv_option *opts, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        n += opts[i].longopt != nullptr;
    }
    // One entry more than needed: getopt_long gets no count and stops at the first all-zero entry.
    auto *longopts = static_cast<struct option *>(calloc(n + 1, sizeof(struct option)));
    if (!longopts) {
        LOG_OOM();
        return nullptr;
    }
    struct option *o = longopts;
    for (size_t i = 0; i < count; ++i) {
        const struct tv_option *opt = &opts[i];
        if (!opt->longopt) {
            continue;
        }
        o->name = opt->longopt;
        // The description decides first; whether the argument is optional matters only for a row
        // that has one.
        o->has_arg = !opt->argdesc ? no_argument
                     : opt->optional_arg ? optional_argument : required_argument;
        // A null flag makes getopt_long return val instead of storing it in a variable and
        // returning 0.
        o->flag = nullptr;
        // The letter wins over the identity, so -b and --video-bit-rate both come back as 'b' and
        // share one case in parse_option. An identity on a row that also has a letter would never
        // be reported.
        o->val = opt->shortopt ? opt->shortopt : opt->longopt_id;
        ++o;
    }
    // The terminator was zeroed by calloc.
    return longopts;
}

// Builds getopt's string of short options: the row for -s, which takes an argument, adds "s:", the
// row for -f adds just "f", and long-only rows add nothing. The caller releases the string with
// free.
static char *create_optstring(const struct tv_option *opts, size_t count) {
    // At most three characters per row ("x::") and the terminator.
    char *optstring = static_cast<char *>(malloc(count * 3 + 1));
    if (!optstring) {
        LOG_OOM();
        return nullptr;
    }
    char *p = optstring;
    for (size_t i = 0; i < count; ++i) {
        const struct tv_option *opt = &opts[i];
        if (!opt->shortopt) {
            continue;
        }
        *p++ = opt->shortopt;
        if (opt->argdesc) {
            *p++ = ':';
            // Two colons mean an optional argument, one colon a required one.
            if (opt->optional_arg) {
                *p++ = ':';
            }
        }
    }
    *p = '\0';
    return optstring;
}

// Prepares both getopt arrays or neither: if the second allocation fails, the first is released
// and its pointer cleared. After false there is nothing to destroy. The table must stay alive as
// long as the adapter, because the long names are not copied.
bool tv_getopt_adapter_init(struct tv_getopt_adapter *adapter, const struct tv_option *opts,
                            size_t count) {
    adapter->optstring = create_optstring(opts, count);
    if (!adapter->optstring) {
        return false;
    }
    adapter->longopts = tv_getopt_adapter_create_longopts(opts, count);
    if (!adapter->longopts) {
        free(adapter->optstring);
        adapter->optstring = nullptr;
        return false;
    }
    return true;
}

// Frees the two arrays alone; the names they refer to belong to the option table. Values already
// stored in the options are unaffected, as they point into argv and not into the adapter.
void tv_getopt_adapter_destroy(struct tv_getopt_adapter *adapter) {
    free(adapter->optstring);
    free(adapter->longopts);
}

// Integer argument within [min, max]; the name is the label of the messages.
static bool parse_integer_arg(const char *s, long *out, bool accept_suffix, long min, long max,
                              const char *name) {
    long value;
    // The suffix form is used for bit rates, where 8M stands for 8000000; elsewhere a suffix makes
    // the text unparsable and ends in the error below.
    bool ok = accept_suffix ? tv_str_parse_integer_with_suffix(s, &value)
                            : tv_str_parse_integer(s, &value);
    if (!ok) {
        LOGE("Could not parse %s: %s", name, s);
        return false;
    }
    // Both bounds are themselves accepted. The output is written only after this test, so a
    // refused value leaves the option as it was.
    if (value < min || value > max) {
        LOGE("Could not parse %s: value (%ld) out-of-range (%ld; %ld)", name, value, min, max);
        return false;
    }
    *out = value;
    return true;
}

// The value whose name is s (a null name matches nothing), else the error logged with s.
template <typename E, size_t N>
static bool parse_name(const char *s, const char *const (&names)[N], E *out, const char *error) {
    // The position in the array is the enumeration's value: "camera" is found at index 1 of
    // video_source_names, so the result is the value 1. The comparison is exact, upper and lower
    // case included.
    for (size_t i = 0; i < N; ++i) {
        if (names[i] && !strcmp(s, names[i])) {
            *out = (E) i;
            return true;
        }
    }
    // The message is used as a format string, so a caller must pass one with a single %s, which
    // receives the refused text.
    LOGE(error, s);
    return false;
}

// Option values in the order of their enumerations; null for values that only a default takes.
static const char *const log_level_names[] = {"verbose", "debug", "info", "warn", "error"};
// parse_name casts the index, so a value inserted into the enumeration needs its name inserted at
// the same place here; otherwise the later names select the wrong values without any compile
// error.
static const char *const video_source_names[] = {"display", "camera"};
// Index 0 has no name, so it cannot be requested on the command line; validate_options chooses a
// source when none was given. The order follows the enumeration and differs from the help text:
// "mic" is at 2 and "playback" at 3.
static const char *const audio_source_names[] = {
    nullptr, "output", "mic", "playback", "mic-unprocessed", "mic-camcorder",
    "mic-voice-recognition", "mic-voice-communication", "voice-call", "voice-call-uplink",
    "voice-call-downlink", "voice-performance",
};
// The null entry keeps "local" at index 1. Dropping it would move each name onto the value before
// its own.
static const char *const display_ime_policy_names[] = {nullptr, "local", "fallback", "hide"};
static const char *const camera_facing_names[] = {"", "front", "back", "external"};
// The unnamed first value is the one validate_options replaces by unscaled or letterbox, depending
// on --flex-display.
static const char *const render_fit_names[] = {nullptr, "letterbox", "stretched", "unscaled"};

// Accepts 0 to 2147483647 bits per second, with the K and M suffixes. 2147M is 2147000000 and
// passes, while 2148M is 2148000000 and is refused. The upper bound also keeps the cast to 32 bits
// lossless.
static bool parse_bit_rate(const char *s, uint32_t *out) {
    long value;
    if (!parse_integer_arg(s, &value, true, 0, 0x7FFFFFFF, "bit-rate")) {
        return false;
    }
    *out = (uint32_t) value;
    return true;
}

// Takes whole milliseconds up to one hour and stores ticks. An explicit 0 is a real value here:
// validate_options recognises an audio buffer that was not given by -1, so a 0 from the user is
// kept.
static bool parse_buffering_time(const char *s, tv_tick *out) {
    long ms;
    if (!parse_integer_arg(s, &ms, false, 0, 3600000, "buffering time")) {
        return false;
    }
    *out = TV_TICK_FROM_MS(ms);
    return true;
}

// Shared by sizes, frame rates and the tunnel port. The range check comes before the cast, so
// 65536 is refused instead of becoming 0. The name only labels the error messages.
static bool parse_u16(const char *s, uint16_t *out, const char *name) {
    long value;
    if (!parse_integer_arg(s, &value, false, 0, 0xFFFF, name)) {
        return false;
    }
    *out = (uint16_t) value;
    return true;
}

// Accepts "auto" or a number. The numeric range is symmetric, from -32767 to 32767, which leaves
// out -32768, the one remaining value that the 16-bit result could hold.
static bool parse_window_position(const char *s, int16_t *out) {
    if (!strcmp(s, "auto")) {
        *out = TV_WINDOW_POSITION_UNDEFINED;
        return true;
    }
    long value;
    if (!parse_integer_arg(s, &value, false, -0x7FFF, 0x7FFF, "window position")) {
        return false;
    }
    *out = (int16_t) value;
    return true;
}

// Accepts a single port or two joined by a colon. One port gives a range with equal ends; two may
// come in either order, so 27199:27183 becomes 27183 to 27199. The tunnel code counts upwards from
// first to last and depends on this ordering.
static bool parse_port_range(const char *s, struct tv_port_range *range) {
    long values[2];
    size_t count = tv_str_parse_integers(s, ':', 2, values);
    // Zero numbers stands for text that could not be parsed; otherwise one or two entries of the
    // array are filled.
    if (!count) {
        LOGE("Could not parse %s: %s", "port", s);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // Port 0 would let adb pick a port the engine does not know (and could not remove).
        if (values[i] < 1 || values[i] > 0xFFFF) {
            LOGE("Could not parse %s: value (%ld) out-of-range (%ld; %ld)", "port", values[i],
                 1L, 0xFFFFL);
            return false;
        }
    }
    long first = values[0];
    // With a single number the second entry was not written, so it must not be read.
    long last = count == 2 ? values[1] : values[0];
    range->first = (uint16_t) (first < last ? first : last);
    range->last = (uint16_t) (first < last ? last : first);
    return true;
}

static bool parse_ipv4(const char *s, uint32_t *out) {
    struct in_addr addr;
    if (inet_pton(AF_INET, s, &addr) != 1) {
        LOGE("Invalid IPv4 address: %s", s);
        return false;
    }
    *out = ntohl(addr.s_addr);
    return true;
}

// The argument is optional, so s is null when the option stands alone, which means the same as
// "true". That test has to come first, because strcmp must not be given a null pointer.
static bool parse_pause_on_exit(const char *s, enum tessview_pause_on_exit *mode) {
    if (!s || !strcmp(s, "true")) {
        *mode = TV_PAUSE_ON_EXIT_TRUE;
    } else if (!strcmp(s, "false")) {
        *mode = TV_PAUSE_ON_EXIT_FALSE;
    } else if (!strcmp(s, "if-error")) {
        *mode = TV_PAUSE_ON_EXIT_IF_ERROR;
    } else {
        LOGE("Unsupported pause on exit mode: %s (expected true, false or if-error)", s);
        return false;
    }
    return true;
}

// Uses pairs of name and value instead of parse_name, so the order of the rows is free and need
// not follow the codec enumeration, whose values cover audio codecs too.
static bool parse_video_codec(const char *s, enum tv_codec *codec) {
    static const struct {
        const char *name;
        enum tv_codec codec;
    } codecs[] = {
        {"h264", TV_CODEC_H264}, {"h265", TV_CODEC_H265}, {"av1", TV_CODEC_AV1},
        {"vp8", TV_CODEC_VP8}, {"vp9", TV_CODEC_VP9},
    };
    // Exact match: "H264" is refused. The output is untouched when no name matches.
    for (const auto &c : codecs) {
        if (!strcmp(s, c.name)) {
            *codec = c.codec;
            return true;
        }
    }
    LOGE("Unsupported video codec: %s (expected h264, h265, av1, vp8 or vp9)", s);
    return false;
}

// The audio counterpart of parse_video_codec. Separate tables make a video codec name given to
// --audio-codec an error, although both functions return the same enumeration type.
static bool parse_audio_codec(const char *s, enum tv_codec *codec) {
    static const struct {
        const char *name;
        enum tv_codec codec;
    } codecs[] = {
        {"opus", TV_CODEC_OPUS}, {"aac", TV_CODEC_AAC}, {"flac", TV_CODEC_FLAC},
        {"raw", TV_CODEC_RAW},
    };
    for (const auto &c : codecs) {
        if (!strcmp(s, c.name)) {
            *codec = c.codec;
            return true;
        }
    }
    LOGE("Unsupported audio codec: %s (expected opus, aac, flac or raw)", s);
    return false;
}

// Of the numbers from 1 to 16, the two tests together let through 1, 2, 4, 8 and 16.
static bool parse_min_size_alignment(const char *s, uint8_t *out) {
    long value;
    if (!parse_integer_arg(s, &value, false, 1, 16, "min size alignment")) {
        return false;
    }
    // A power of two has a single bit set, and subtracting 1 clears it: 8 & 7 is 0, while 12 & 11
    // is 8. Zero would also pass this test, but the range check has already refused it.
    if (value & (value - 1)) {
        LOGE("The minimum size alignment (%ld) must be a power-of-2", value);
        return false;
    }
    *out = (uint8_t) value;
    return true;
}

// Splits an optional '@' from the orientation that follows. "90" gives 90 unlocked, "@90" gives 90
// locked to that value, and "@" alone gives 0 locked to the initial orientation.
static bool parse_capture_orientation(const char *s, enum tv_orientation *orientation,
                                      enum tv_orientation_lock *lock) {
    if (!*s) {
        LOGE("Capture orientation may not be empty (expected 0, 90, 180, 270, flip0, flip90, "
             "flip180 or flip270, possibly prefixed by '@')");
        return false;
    }
    enum tv_orientation_lock new_lock = TV_ORIENTATION_UNLOCKED;
    if (*s == '@') {
        // Nothing follows the '@', so there is no orientation to parse; passing the empty rest on
        // to parse_orientation would lose this form.
        if (!s[1]) {
            *orientation = TV_ORIENTATION_0;
            *lock = TV_ORIENTATION_LOCKED_INITIAL;
            return true;
        }
        // Kept in a local variable until the orientation has been parsed, so a bad value such as
        // "@45" does not change the lock.
        new_lock = TV_ORIENTATION_LOCKED_VALUE;
        ++s;
    }
    if (!parse_orientation(s, orientation)) {
        return false;
    }
    *lock = new_lock;
    return true;
}

// Returns the value of a hexadecimal digit in either case, or -1 for any other character. The
// result is signed for that reason and must be checked before it is shifted into a color.
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Builds a 24-bit number with red in the highest byte. "#F80" grows from 0xFF to 0xFF88 to
// 0xFF8800, and "222222" gives 0x222222. The color is written only when all digits were valid.
static bool parse_background_color(const char *s, uint32_t *color) {
    const char *hex = *s == '#' ? s + 1 : s;
    size_t len = strlen(hex);
    // Measured after the optional '#' was skipped, so "#222" and "222" are treated alike.
    if (len != 3 && len != 6) {
        LOGE("Invalid hexadecimal color code (expected #RGB or #RRGGBB): %s", hex);
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        int d = hex_digit(hex[i]);
        if (d < 0) {
            LOGE("Invalid hexadecimal color code: %s", hex);
            return false;
        }
        // A digit of #RGB stands for itself twice (F is FF).
        value = len == 3 ? (value << 8) | (uint32_t) (d * 0x11) : (value << 4) | (uint32_t) d;
    }
    *color = value;
    return true;
}

// The two decoders of other platforms are recognised by name, so that the user gets a specific
// message for them instead of the general one for an unknown mode.
static bool parse_hwdec(const char *s, enum tv_hwdec_mode *mode) {
    if (!strcmp(s, "auto")) {
        *mode = TV_HWDEC_MODE_AUTO;
    } else if (!strcmp(s, "disabled")) {
        *mode = TV_HWDEC_MODE_DISABLED;
    } else if (!strcmp(s, "videotoolbox")) {
        *mode = TV_HWDEC_MODE_VIDEOTOOLBOX;
    } else if (!strcmp(s, "vaapi")) {
        // Returns false without touching the mode, like the other refused values.
        LOGE("VA-API support is disabled on this platform.");
        return false;
    } else if (!strcmp(s, "d3d11va")) {
        LOGE("D3D11VA support is disabled on this platform.");
        return false;
    } else {
        LOGE("Unsupported hwdec mode: %s (expected auto, disabled, vaapi, d3d11va or "
             "videotoolbox)", s);
        return false;
    }
    return true;
}

static bool parse_record_format(const char *s, enum tv_record_format *format) {
    enum tv_record_format f = get_record_format(s);
    // The automatic format is what get_record_format gives for a name it does not know, so it
    // serves as the error value here. The user therefore cannot ask for it explicitly; it is just
    // what remains when --record-format is not given.
    if (f == TV_RECORD_FORMAT_AUTO) {
        LOGE("Unsupported record format: %s (expected mp4, mkv, m4a, mka, opus, aac, flac or "
             "wav)", s);
        return false;
    }
    *format = f;
    return true;
}

// Keyboard and mouse modes share their values: disabled, sdk, uhid.
static bool parse_input_mode(const char *s, const char *device, int *mode) {
    // Writes the keyboard enumeration's values through a plain int, so that one function can serve
    // both devices; the callers cast back to their own type. The device name is used only in the
    // messages.
    if (!strcmp(s, "disabled")) {
        *mode = TV_KEYBOARD_INPUT_MODE_DISABLED;
    } else if (!strcmp(s, "sdk")) {
        *mode = TV_KEYBOARD_INPUT_MODE_SDK;
    } else if (!strcmp(s, "uhid")) {
        *mode = TV_KEYBOARD_INPUT_MODE_UHID;
    } else if (!strcmp(s, "aoa")) {
        LOGE("--%s=aoa is disabled.", device);
        return false;
    } else {
        LOGE("Unsupported %s: %s (expected disabled, sdk, uhid or aoa)", device, s);
        return false;
    }
    return true;
}

// parse_mouse casts a keyboard value to the mouse enumeration. Should the numbering of one
// enumeration change alone, this stops the build instead of letting --mouse select the wrong mode.
static_assert((int) TV_MOUSE_INPUT_MODE_DISABLED == (int) TV_KEYBOARD_INPUT_MODE_DISABLED
              && (int) TV_MOUSE_INPUT_MODE_SDK == (int) TV_KEYBOARD_INPUT_MODE_SDK
              && (int) TV_MOUSE_INPUT_MODE_UHID == (int) TV_KEYBOARD_INPUT_MODE_UHID);

// The int is read only after a successful parse, as it stays uninitialised otherwise.
static bool parse_keyboard(const char *s, enum tv_keyboard_input_mode *mode) {
    int m;
    if (!parse_input_mode(s, "keyboard", &m)) {
        return false;
    }
    *mode = (enum tv_keyboard_input_mode) m;
    return true;
}

// Casting the shared value is valid because of the assertion above.
static bool parse_mouse(const char *s, enum tv_mouse_input_mode *mode) {
    int m;
    if (!parse_input_mode(s, "mouse", &m)) {
        return false;
    }
    *mode = (enum tv_mouse_input_mode) m;
    return true;
}

// Gamepads have no sdk mode, so parse_input_mode cannot be shared: it would accept "sdk".
static bool parse_gamepad(const char *s, enum tv_gamepad_input_mode *mode) {
    if (!strcmp(s, "disabled")) {
        *mode = TV_GAMEPAD_INPUT_MODE_DISABLED;
    } else if (!strcmp(s, "uhid")) {
        *mode = TV_GAMEPAD_INPUT_MODE_UHID;
    } else if (!strcmp(s, "aoa")) {
        LOGE("--gamepad=aoa is disabled.");
        return false;
    } else {
        LOGE("Unsupported gamepad: %s (expected disabled, uhid or aoa)", s);
        return false;
    }
    return true;
}

// Reads one or two groups of four characters. "bhsn" applies to both cases, whereas "bhsn:++++"
// sets the plain buttons from index 0 and the Shift buttons from index 5.
static bool parse_mouse_bindings(const char *s, struct tv_mouse_bindings *bindings) {
    size_t len = strlen(s);
    // The valid lengths are 4 and 9, the latter with the colon at index 4. This test is what makes
    // the access at s + 5 below stay within the text.
    if (len != 4 && !(len == 9 && s[4] == ':')) {
        LOGE("Invalid mouse bindings: '%s' (expected 'xxxx' or 'xxxx:xxxx', with each 'x' "
             "being in {'+', '-', 'b', 'h', 's', 'n'})", s);
        return false;
    }
    // Filled first and copied at the end, so an error in the second group does not leave half of
    // the new bindings in the options.
    struct tv_mouse_bindings parsed;
    if (!parse_mouse_binding_set(s, &parsed.pri)) {
        return false;
    }
    if (len == 9) {
        if (!parse_mouse_binding_set(s + 5, &parsed.sec)) {
            return false;
        }
    } else {
        // A single group counts with and without Shift. validate_options later tests one button to
        // see whether bindings were given, which works because both groups are set together.
        parsed.sec = parsed.pri;
    }
    *bindings = parsed;
    return true;
}

// Combines a comma-separated list into a bit mask: "lctrl,lsuper" sets two bits. Naming a key
// twice changes nothing. An empty element, as in "lalt," or an empty list, matches no key and is
// refused, so a successful result has at least one bit set.
static bool parse_shortcut_mods(const char *s, uint8_t *mods) {
    static const struct {
        const char *name;
        uint8_t mod;
    } keys[] = {
        {"lctrl", TV_SHORTCUT_MOD_LCTRL}, {"rctrl", TV_SHORTCUT_MOD_RCTRL},
        {"lalt", TV_SHORTCUT_MOD_LALT}, {"ralt", TV_SHORTCUT_MOD_RALT},
        {"lsuper", TV_SHORTCUT_MOD_LSUPER}, {"rsuper", TV_SHORTCUT_MOD_RSUPER},
    };
    uint8_t result = 0;
    const char *token = s;
    for (;;) {
        // The text is not modified: each name is described by its start and length, because it
        // ends at a comma or at the end of the string.
        const char *comma = strchr(token, ',');
        size_t len = comma ? (size_t) (comma - token) : strlen(token);
        uint8_t mod = 0;
        for (const auto &key : keys) {
            // Both tests are needed: comparing len characters alone would let "l" match "lctrl",
            // as it is a prefix.
            if (strlen(key.name) == len && !strncmp(token, key.name, len)) {
                mod = key.mod;
                break;
            }
        }
        // Zero works as the mark for "not found" because the keys in the table stand for non-zero
        // bits.
        if (!mod) {
            // Picks the message only; both branches refuse the list. The search covers the rest of
            // the text from this name on.
            if (strchr(token, '+')) {
                LOGE("Shortcut mod combination with '+' is not supported anymore: '%.*s' "
                     "(see #4741)", (int) len, token);
            } else {
                LOGE("Unknown modifier key: %.*s (must be one of: lctrl, rctrl, lalt, ralt, "
                     "lsuper, rsuper)", (int) len, token);
            }
            return false;
        }
        result |= mod;
        if (!comma) {
            break;
        }
        token = comma + 1;
    }
    *mods = result;
    return true;
}

// Stores one option. The code c is a letter or an OPT_ identity, and arg is null for flags and for
// optional arguments left out. When an option is repeated, the later value normally replaces the
// earlier one; the listings add up instead. Rules between options are mostly left to
// validate_options, because at this point later options are still unknown.
static bool parse_option(struct tessview_args *args, int c, const char *arg) {
    struct tessview_options *opts = &args->opts;
    long value;
    switch (c) {
        // Device selection, connection and listings.
        case 's': opts->serial = arg; return true;
        case 'd': opts->select_usb = true; return true;
        case 'e': opts->select_tcpip = true; return true;
        case OPT_TCPIP:
            // The flag and the address are separate, as the option may come without one: a null
            // tcpip_dst asks for the connected device to be switched to TCP/IP. validate_options
            // counts only the form with an address as a device selector.
            opts->tcpip = true;
            opts->tcpip_dst = arg;
            return true;
        case 'p': return parse_port_range(arg, &opts->port_range);
        case OPT_TUNNEL_HOST: return parse_ipv4(arg, &opts->tunnel_host);
        // Zero is accepted and equals the default, so --tunnel-port=0 does not turn on the forward
        // mode in validate_options.
        case OPT_TUNNEL_PORT: return parse_u16(arg, &opts->tunnel_port, "port");
        case OPT_FORCE_ADB_FORWARD: opts->force_adb_forward = true; return true;
        case OPT_KILL_ADB_ON_CLOSE: opts->kill_adb_on_close = true; return true;
        // Options named no-something clear a field that is on by default, so there is no way to
        // turn it back on later in the same command line.
        case OPT_NO_CLEANUP: opts->cleanup = false; return true;
        case OPT_OTG:
            // The option is kept in the table and refused here, so the user reads a clear message
            // instead of getopt's complaint about an unknown option.
            LOGE("OTG mode (--otg) is disabled.");
            return false;
        // The listings are bits of one mask, so several can be requested in the same run.
        case OPT_LIST_ENCODERS: opts->list |= TV_OPTION_LIST_ENCODERS; return true;
        case OPT_LIST_DISPLAYS: opts->list |= TV_OPTION_LIST_DISPLAYS; return true;
        case OPT_LIST_CAMERAS: opts->list |= TV_OPTION_LIST_CAMERAS; return true;
        case OPT_LIST_CAMERA_SIZES: opts->list |= TV_OPTION_LIST_CAMERA_SIZES; return true;
        case OPT_LIST_APPS: opts->list |= TV_OPTION_LIST_APPS; return true;

        // Video capture and encoding.
        case OPT_NO_VIDEO: opts->video = false; return true;
        // The type of the output selects the enumeration to which parse_name casts the index.
        case OPT_VIDEO_SOURCE: return parse_name(arg, video_source_names, &opts->video_source,
                              "Unsupported video source: %s (expected display or camera)");
        case OPT_VIDEO_CODEC: return parse_video_codec(arg, &opts->video_codec);
        case OPT_VIDEO_ENCODER: opts->video_encoder = arg; return true;
        case OPT_VIDEO_CODEC_OPTIONS: opts->video_codec_options = arg; return true;
        case 'b': return parse_bit_rate(arg, &opts->video_bit_rate);
        case 'm': return parse_u16(arg, &opts->max_size, "max size");
        case OPT_MAX_FPS: opts->max_fps = arg; return true;
        case OPT_ANGLE: opts->angle = arg; return true;
        case OPT_MIN_SIZE_ALIGNMENT:
            return parse_min_size_alignment(arg, &opts->min_size_alignment);
        case OPT_CROP: opts->crop = arg; return true;
        case OPT_CAPTURE_ORIENTATION:
            return parse_capture_orientation(arg, &opts->capture_orientation,
                                             &opts->capture_orientation_lock);
        case OPT_DISPLAY_ID:
            // The bound of 2147483647 fits both the long used for parsing and the unsigned 32-bit
            // field, so the cast loses nothing.
            if (!parse_integer_arg(arg, &value, false, 0, 0x7FFFFFFF, "display id")) {
                return false;
            }
            opts->display_id = (uint32_t) value;
            return true;
        // The pointer also tells whether a new display was requested at all. An option without a
        // value therefore stores an empty text and not null, otherwise the checks on new_display
        // would take it as not given.
        case OPT_NEW_DISPLAY: opts->new_display = arg ? arg : ""; return true;
        case 'x': opts->flex_display = true; return true;
        case OPT_DISPLAY_IME_POLICY:
            return parse_name(arg, display_ime_policy_names, &opts->display_ime_policy,
                              "Unsupported display IME policy: %s (expected local, fallback or "
                              "hide)");
        case OPT_NO_VD_DESTROY_CONTENT: opts->vd_destroy_content = false; return true;
        case OPT_NO_VD_SYSTEM_DECORATIONS: opts->vd_system_decorations = false; return true;
        case OPT_NO_DOWNSIZE_ON_ERROR: opts->downsize_on_error = false; return true;
        case OPT_IGNORE_VIDEO_ENCODER_CONSTRAINTS:
            opts->ignore_video_encoder_constraints = true;
            return true;

        // Camera.
        case OPT_CAMERA_ID: opts->camera_id = arg; return true;
        case OPT_CAMERA_SIZE: opts->camera_size = arg; return true;
        case OPT_CAMERA_AR: opts->camera_ar = arg; return true;
        case OPT_CAMERA_ZOOM: opts->camera_zoom = arg; return true;
        case OPT_CAMERA_FACING: return parse_name(arg, camera_facing_names, &opts->camera_facing,
                              "Unsupported camera facing: %s (expected front, back or external)");
        case OPT_CAMERA_FPS: return parse_u16(arg, &opts->camera_fps, "camera fps");
        case OPT_CAMERA_HIGH_SPEED: opts->camera_high_speed = true; return true;
        case OPT_CAMERA_TORCH: opts->camera_torch = true; return true;

        // Audio.
        case OPT_NO_AUDIO: opts->audio = false; return true;
        case OPT_AUDIO_SOURCE: return parse_name(arg, audio_source_names, &opts->audio_source,
                              "Unsupported audio source: %s (expected output, mic, playback, "
                              "mic-unprocessed, mic-camcorder, mic-voice-recognition, "
                              "mic-voice-communication, voice-call, voice-call-uplink, "
                              "voice-call-downlink, voice-performance)");
        case OPT_AUDIO_CODEC: return parse_audio_codec(arg, &opts->audio_codec);
        case OPT_AUDIO_ENCODER: opts->audio_encoder = arg; return true;
        case OPT_AUDIO_CODEC_OPTIONS: opts->audio_codec_options = arg; return true;
        case OPT_AUDIO_BIT_RATE: return parse_bit_rate(arg, &opts->audio_bit_rate);
        case OPT_AUDIO_DUP: opts->audio_dup = true; return true;
        case OPT_REQUIRE_AUDIO: opts->require_audio = true; return true;
        case OPT_AUDIO_BUFFER: return parse_buffering_time(arg, &opts->audio_buffer);
        case OPT_AUDIO_OUTPUT_BUFFER:
            // Limited to one second, much less than the hour allowed for the other buffers, which
            // is why parse_buffering_time is not used.
            if (!parse_integer_arg(arg, &value, false, 0, 1000, "audio output buffer")) {
                return false;
            }
            opts->audio_output_buffer = TV_TICK_FROM_MS(value);
            return true;
        case OPT_NO_AUDIO_PLAYBACK: opts->audio_playback = false; return true;

        // Playback, window and rendering.
        case 'N':
            // Has the effect of --no-video-playback and --no-audio-playback together.
            // validate_options then turns off the streams that are not recorded either.
            opts->video_playback = false;
            opts->audio_playback = false;
            return true;
        case OPT_NO_VIDEO_PLAYBACK: opts->video_playback = false; return true;
        case OPT_NO_WINDOW: opts->window = false; return true;
        case OPT_WINDOW_TITLE: opts->window_title = arg; return true;
        case OPT_WINDOW_X: return parse_window_position(arg, &opts->window_x);
        case OPT_WINDOW_Y: return parse_window_position(arg, &opts->window_y);
        case OPT_WINDOW_WIDTH: return parse_u16(arg, &opts->window_width, "window dimension");
        case OPT_WINDOW_HEIGHT:
            return parse_u16(arg, &opts->window_height, "window dimension");
        case OPT_WINDOW_BORDERLESS: opts->window_borderless = true; return true;
        case OPT_ALWAYS_ON_TOP: opts->always_on_top = true; return true;
        case 'f': opts->fullscreen = true; return true;
        case OPT_NO_WINDOW_ASPECT_RATIO_LOCK: opts->window_aspect_ratio_lock = false; return true;
        case OPT_RENDER_DRIVER: opts->render_driver = arg; return true;
        case OPT_RENDER_FIT: return parse_name(arg, render_fit_names, &opts->render_fit,
                              "Unsupported render-fit: %s (expected letterbox, stretched or "
                              "unscaled)");
        case OPT_NO_MIPMAPS: opts->mipmaps = false; return true;
        case OPT_BACKGROUND_COLOR: return parse_background_color(arg, &opts->background_color);
        case OPT_DISPLAY_ORIENTATION: return parse_orientation(arg, &opts->display_orientation);
        case OPT_ORIENTATION: {
            // Parsed into a local variable first, so that a bad value changes neither orientation.
            // A later --display-orientation or --record-orientation on the command line still
            // replaces its half.
            enum tv_orientation orientation;
            if (!parse_orientation(arg, &orientation)) {
                return false;
            }
            opts->display_orientation = orientation;
            opts->record_orientation = orientation;
            return true;
        }
        case OPT_VIDEO_BUFFER: return parse_buffering_time(arg, &opts->video_buffer);
        case OPT_HWDEC: return parse_hwdec(arg, &opts->hwdec);
        case OPT_DISABLE_SCREENSAVER: opts->disable_screensaver = true; return true;
        case OPT_PRINT_FPS: opts->start_fps_counter = true; return true;
        case OPT_V4L2_SINK:
            LOGE("V4L2 (--v4l2-sink) is disabled (or unsupported on this platform).");
            return false;
        case OPT_V4L2_BUFFER:
            LOGE("V4L2 (--v4l2-buffer) is disabled (or unsupported on this platform).");
            return false;

        // Recording.
        case 'r': opts->record_filename = arg; return true;
        case OPT_RECORD_FORMAT: return parse_record_format(arg, &opts->record_format);
        // Flipped orientations are accepted at this stage; validate_options refuses them, but only
        // when a recording was requested.
        case OPT_RECORD_ORIENTATION: return parse_orientation(arg, &opts->record_orientation);
        case OPT_TIME_LIMIT:
            // Zero is allowed and means no limit.
            if (!parse_integer_arg(arg, &value, false, 0, 0x7FFFFFFF, "time limit")) {
                return false;
            }
            opts->time_limit = TV_TICK_FROM_SEC(value);
            return true;

        // Control and input.
        case 'n': opts->control = false; return true;
        case OPT_KEYBOARD: return parse_keyboard(arg, &opts->keyboard_input_mode);
        case OPT_MOUSE: return parse_mouse(arg, &opts->mouse_input_mode);
        case OPT_GAMEPAD: return parse_gamepad(arg, &opts->gamepad_input_mode);
        // This combined mode cannot be chosen by name. validate_options turns it into plain uhid
        // when control is on and the source is a display, as it does for -M and -G.
        case 'K': opts->keyboard_input_mode = TV_KEYBOARD_INPUT_MODE_UHID_OR_AOA; return true;
        case 'M': opts->mouse_input_mode = TV_MOUSE_INPUT_MODE_UHID_OR_AOA; return true;
        case 'G': opts->gamepad_input_mode = TV_GAMEPAD_INPUT_MODE_UHID_OR_AOA; return true;
        case OPT_MOUSE_BIND: return parse_mouse_bindings(arg, &opts->mouse_bindings);
        case OPT_NO_MOUSE_HOVER: opts->mouse_hover = false; return true;
        case OPT_PREFER_TEXT:
        case OPT_RAW_KEY_EVENTS: {
            // Both options write the same field, which is why one contradicts the other.
            enum tv_key_inject_mode mode =
                c == OPT_PREFER_TEXT ? TV_KEY_INJECT_MODE_TEXT : TV_KEY_INJECT_MODE_RAW;
            // Repeating the same option is accepted; only the opposite one is refused. This is
            // checked here because the field keeps just one value, so validate_options could no
            // longer see that both were given.
            if (opts->key_inject_mode != TV_KEY_INJECT_MODE_MIXED
                    && opts->key_inject_mode != mode) {
                LOGE("--prefer-text is incompatible with --raw-key-events");
                return false;
            }
            opts->key_inject_mode = mode;
            return true;
        }
        case OPT_NO_KEY_REPEAT: opts->forward_key_repeat = false; return true;
        case OPT_LEGACY_PASTE: opts->legacy_paste = true; return true;
        case OPT_NO_CLIPBOARD_AUTOSYNC: opts->clipboard_autosync = false; return true;
        case OPT_SHORTCUT_MOD: return parse_shortcut_mods(arg, &opts->shortcut_mods);
        case OPT_PUSH_TARGET: opts->push_target = arg; return true;
        case OPT_START_APP: opts->start_app = arg; return true;

        // Device state.
        case 'S': opts->turn_screen_off = true; return true;
        case 'w': opts->stay_awake = true; return true;
        case 't': opts->show_touches = true; return true;
        case OPT_POWER_OFF_ON_CLOSE: opts->power_off_on_close = true; return true;
        case OPT_KEEP_ACTIVE: opts->keep_active = true; return true;
        case OPT_NO_POWER_ON: opts->power_on = false; return true;
        case OPT_SCREEN_OFF_TIMEOUT:
            // 2147483 seconds are 2147483000 milliseconds, the largest whole number of seconds
            // whose milliseconds still fit a signed 32-bit integer.
            if (!parse_integer_arg(arg, &value, false, 0, 2147483, "screen off timeout")) {
                return false;
            }
            opts->screen_off_timeout = TV_TICK_FROM_SEC(value);
            return true;

        // Program.
        case 'h': args->help = true; return true;
        // Like -h, this only sets a flag: parsing goes on, and an error in the remaining options
        // still makes the whole call fail.
        case 'v': args->version = true; return true;
        case 'V':
            return parse_name(arg, log_level_names, &opts->log_level,
                              "Could not parse log level: %s");
        // The argument may be null here, which parse_pause_on_exit takes as "true".
        case OPT_PAUSE_ON_EXIT: return parse_pause_on_exit(arg, &args->pause_on_exit);
        case OPT_NO_TERMINAL_TITLE: opts->terminal_title = false; return true;

        default:
            // getopt has printed its complaint ('?').
            return false;
    }
}

// Cross-option rules and the resolution of the "auto" values; false with the error logged.
static bool validate_options(struct tessview_options *opts) {
    // Adds up conditions that are each 0 or 1. --tcpip without an address is not counted, so it
    // can be combined with one selector such as -s; --tcpip with an address together with -s gives
    // 2 and is refused.
    int selectors = (opts->serial != nullptr) + (opts->tcpip && opts->tcpip_dst)
                    + opts->select_tcpip + opts->select_usb;
    if (selectors > 1) {
        LOGE("At most one device selector option may be passed, among:\n"
             "  --serial (-s)\n"
             "  --select-usb (-d)\n"
             "  --select-tcpip (-e)\n"
             "  --tcpip=<addr> (with an argument)");
        return false;
    }

    // Has to come before the video checks, which use video_playback to decide whether the video
    // stream is still needed.
    if (!opts->window) {
        opts->video_playback = false;
    }

    if (opts->video) {
        if (!opts->audio) {
            opts->audio_playback = false;
        }
        // A stream that is neither shown nor recorded is not requested from the device. With
        // --no-window and no -r, playback was cleared just above, so the video is turned off here.
        if (!opts->video_playback && !opts->record_filename) {
            LOGI("No video playback, no recording, no V4L2 sink: video disabled");
            opts->video = false;
        }
    } else {
        // The tests further down rely on this: without video there is no playback, whatever the
        // command line says.
        opts->video_playback = false;
        // Powering on a device whose screen is not mirrored makes no sense.
        opts->power_on = false;
    }

    // The same rule for audio. It must run before the next check, which decides whether anything
    // is left to do.
    if (opts->audio && !opts->audio_playback && !opts->record_filename) {
        LOGI("No audio playback, no recording: audio disabled");
        opts->audio = false;
    }

    // Uses the values as adjusted above. For instance, -N -n without a recording first loses its
    // video, then its audio, and is then refused because control is off too.
    if (!opts->video) {
        if (opts->audio) {
            // Audio is then all there is: its failure ends the session.
            opts->require_audio = true;
        } else if (!opts->control) {
            LOGE("No video, no audio, no control, no OTG: nothing to do");
            return false;
        }
    }

    // The value -1 marks a buffer the user did not set. A given value is kept, 0 included, and
    // without audio playback the field is left alone because nothing here needs a delay.
    if (opts->audio_playback && opts->audio_buffer == -1) {
        if (opts->audio_codec == TV_CODEC_FLAC) {
            // FLAC frames are large: a shorter buffer underruns.
            LOGI("FLAC audio: audio buffer increased to 120 ms (use --audio-buffer to set a "
                 "custom value)");
            opts->audio_buffer = TV_TICK_FROM_MS(120);
        } else {
            opts->audio_buffer = TV_TICK_FROM_MS(50);
        }
    }

    if (!opts->video_playback) {
        // An explicit hardware decoder without playback is a contradiction and refused, while the
        // automatic mode quietly becomes disabled.
        if (opts->hwdec != TV_HWDEC_MODE_AUTO && opts->hwdec != TV_HWDEC_MODE_DISABLED) {
            LOGE("Hardware decoding requires video playback");
            return false;
        }
        opts->hwdec = TV_HWDEC_MODE_DISABLED;
    }

    // Settles the input modes for a controlled display. For a camera the block is skipped, as the
    // modes are overwritten as disabled further down. Later checks compare against the sdk modes,
    // so they must come after this step.
    if (opts->control && opts->video_source == TV_VIDEO_SOURCE_DISPLAY) {
        if (opts->keyboard_input_mode == TV_KEYBOARD_INPUT_MODE_AUTO) {
            opts->keyboard_input_mode = TV_KEYBOARD_INPUT_MODE_SDK;
        } else if (opts->keyboard_input_mode == TV_KEYBOARD_INPUT_MODE_UHID_OR_AOA) {
            opts->keyboard_input_mode = TV_KEYBOARD_INPUT_MODE_UHID;
        }

        // Tested before the automatic mode is resolved, so only an explicit --mouse=sdk fails
        // without playback; the automatic mode falls back to disabled instead.
        if (opts->mouse_input_mode == TV_MOUSE_INPUT_MODE_SDK && !opts->video_playback) {
            LOGE("SDK mouse mode requires video playback. Try --mouse=uhid.");
            return false;
        }
        if (opts->mouse_input_mode == TV_MOUSE_INPUT_MODE_UHID_OR_AOA) {
            opts->mouse_input_mode = TV_MOUSE_INPUT_MODE_UHID;
        } else if (opts->mouse_input_mode == TV_MOUSE_INPUT_MODE_AUTO) {
            // The sdk mouse needs a displayed video, so without playback the default is no mouse
            // at all.
            if (opts->video_playback) {
                opts->mouse_input_mode = TV_MOUSE_INPUT_MODE_SDK;
            } else {
                LOGI("No video mirroring, SDK mouse disabled");
                opts->mouse_input_mode = TV_MOUSE_INPUT_MODE_DISABLED;
            }
        }

        // Only the combined value is resolved: without a gamepad option the mode stays as the
        // caller's defaults set it.
        if (opts->gamepad_input_mode == TV_GAMEPAD_INPUT_MODE_UHID_OR_AOA) {
            opts->gamepad_input_mode = TV_GAMEPAD_INPUT_MODE_UHID;
        }
    }

    struct tv_mouse_bindings *mb = &opts->mouse_bindings;
    // One button stands for all of them, since parse_mouse_bindings replaces both groups at once.
    // The mouse mode must already be settled here, as the defaults depend on it.
    if (mb->pri.right_click == TV_MOUSE_BINDING_AUTO) {
        // The sdk mouse keeps the shortcuts on the plain buttons; a captured (UHID) mouse
        // forwards them and moves the shortcuts to Shift.
        static const struct tv_mouse_binding_set shortcuts = {
            TV_MOUSE_BINDING_BACK, TV_MOUSE_BINDING_HOME, TV_MOUSE_BINDING_APP_SWITCH,
            TV_MOUSE_BINDING_EXPAND_NOTIFICATION_PANEL,
        };
        // Each of the four buttons is passed on to the device as a click.
        static const struct tv_mouse_binding_set forward = {
            TV_MOUSE_BINDING_CLICK, TV_MOUSE_BINDING_CLICK, TV_MOUSE_BINDING_CLICK,
            TV_MOUSE_BINDING_CLICK,
        };
        // Any mode other than sdk, including disabled, takes the second arrangement.
        bool sdk = opts->mouse_input_mode == TV_MOUSE_INPUT_MODE_SDK;
        mb->pri = sdk ? shortcuts : forward;
        mb->sec = sdk ? forward : shortcuts;
    }

    // Tests the pointer and not the text, so --new-display without a size is checked too. Refusing
    // a camera here means that the camera branch below cannot meet a new display.
    if (opts->new_display) {
        if (opts->video_source != TV_VIDEO_SOURCE_DISPLAY) {
            LOGE("--new-display is only available with --video-source=display");
            return false;
        }
        // Looks at the adjusted value, so it also applies when the video was turned off above for
        // want of playback and recording.
        if (!opts->video) {
            LOGE("--new-display is incompatible with --no-video");
            return false;
        }
    }

    // Only an unset fit is filled in; an explicit --render-fit is kept even with --flex-display.
    if (opts->render_fit == TV_RENDER_FIT_AUTO) {
        opts->render_fit = opts->flex_display ? TV_RENDER_FIT_UNSCALED : TV_RENDER_FIT_LETTERBOX;
    }

    // These options act on injected key events and so need the sdk keyboard. The mode is already
    // resolved at this point: a plain command line with control and a display passes as sdk, while
    // -K does not. With a camera source the mode was not resolved to sdk by default, so the
    // options are refused as well.
    if (opts->keyboard_input_mode != TV_KEYBOARD_INPUT_MODE_SDK) {
        if (opts->key_inject_mode == TV_KEY_INJECT_MODE_RAW) {
            LOGE("--raw-key-events is specific to --keyboard=sdk");
            return false;
        }
        if (opts->key_inject_mode == TV_KEY_INJECT_MODE_TEXT) {
            LOGE("--prefer-text is specific to --keyboard=sdk");
            return false;
        }
        // Forwarding repeats is the default, so a cleared field shows that --no-key-repeat was
        // given.
        if (!opts->forward_key_repeat) {
            LOGE("--no-key-repeat is specific to --keyboard=sdk");
            return false;
        }
    }

    // Works like the key repeat test: hovering is on by default, and a cleared field means that
    // the user asked for it to be off.
    if (opts->mouse_input_mode != TV_MOUSE_INPUT_MODE_SDK && !opts->mouse_hover) {
        LOGE("--no-mouse-hover is specific to --mouse=sdk");
        return false;
    }

    // A custom host or port makes sense only when the engine is the side that connects, which is
    // the forward direction. The option is switched on with a notice instead of being demanded.
    if ((opts->tunnel_host || opts->tunnel_port) && !opts->force_adb_forward) {
        LOGI("Tunnel host/port is set, --force-adb-forward automatically enabled.");
        opts->force_adb_forward = true;
    }

    if (opts->video_source == TV_VIDEO_SOURCE_CAMERA) {
        // Display 0 is the default, so an explicit --display-id=0 cannot be told from no option
        // and passes.
        if (opts->display_id) {
            LOGE("--display-id is only available with --video-source=display");
            return false;
        }
        if (opts->display_ime_policy != TV_DISPLAY_IME_POLICY_UNDEFINED) {
            LOGE("--display-ime-policy is only available with --video-source=display");
            return false;
        }
        // An id names one camera, a facing direction a group of them; only one way of choosing is
        // accepted.
        if (opts->camera_id && opts->camera_facing != TV_CAMERA_FACING_ANY) {
            LOGE("Cannot specify both --camera-id and --camera-facing");
            return false;
        }
        // An explicit size fixes width and height, so neither a size limit nor an aspect ratio may
        // be given beside it. Each has its own message.
        if (opts->camera_size) {
            if (opts->max_size) {
                LOGE("Cannot specify both --camera-size and -m/--max-size");
                return false;
            }
            if (opts->camera_ar) {
                LOGE("Cannot specify both --camera-size and --camera-ar");
                return false;
            }
        }
        // A rate of 0 stands for the camera's default, so --camera-fps=0 does not count as
        // explicit.
        if (opts->camera_high_speed && !opts->camera_fps) {
            LOGE("--camera-high-speed requires an explicit --camera-fps value");
            return false;
        }
        // Overrides modes requested explicitly too: --keyboard=uhid with a camera is not an error
        // but has no effect.
        if (opts->control) {
            // A camera has no input to control.
            opts->keyboard_input_mode = TV_KEYBOARD_INPUT_MODE_DISABLED;
            opts->mouse_input_mode = TV_MOUSE_INPUT_MODE_DISABLED;
            opts->gamepad_input_mode = TV_GAMEPAD_INPUT_MODE_DISABLED;
        }
        // A new display together with a camera was refused earlier, so a flexible display can have
        // nothing to apply to here.
        if (opts->flex_display) {
            LOGE("-x/--flex-display can only be applied to displays created with "
                 "--new-display");
            return false;
        }
    } else {
        // The facing direction is compared with its own "any" value, the others with null, zero or
        // false, so --camera-fps=0 passes with a display source.
        if (opts->camera_id || opts->camera_ar || opts->camera_facing != TV_CAMERA_FACING_ANY
                || opts->camera_fps || opts->camera_high_speed || opts->camera_size) {
            LOGE("Camera options are only available with --video-source=camera");
            return false;
        }
        // As display 0 is the default, only a non-zero id conflicts with a new display.
        if (opts->display_id && opts->new_display) {
            LOGE("Cannot specify both --display-id and --new-display");
            return false;
        }
        // The window's size drives the display's size in this mode. It therefore needs a display
        // of its own, a control channel to send the changes, no fixed crop, and no separate
        // initial window size.
        if (opts->flex_display) {
            if (!opts->new_display) {
                LOGE("-x/--flex-display can only be applied to displays created with "
                     "--new-display");
                return false;
            }
            if (!opts->control) {
                LOGE("-n/--no-control is not compatible with -x/--flex-display");
                return false;
            }
            if (opts->crop) {
                LOGE("--crop is not compatible with -x/--flex-display");
                return false;
            }
            // Zero means automatic for both, so only non-zero sizes are refused.
            if (opts->window_width || opts->window_height) {
                LOGE("--window-width and --window-height are disabled when using "
                     "-x/--flex-display; configure the display size with --new-display=WxH "
                     "instead");
                return false;
            }
            // The display follows the window, so the window must be free to take any shape.
            opts->window_aspect_ratio_lock = false;
        }
    }

    // Display 0 is the main one, so the policy needs a non-zero id or a new display. A camera with
    // a policy was already refused with its own message.
    if (opts->display_ime_policy != TV_DISPLAY_IME_POLICY_UNDEFINED && !opts->display_id
            && !opts->new_display) {
        LOGE("--display-ime-policy is only supported on a secondary display");
        return false;
    }

    // The order of the cases matters: a camera selects the microphone even when --audio-dup was
    // given, and the next check then refuses that combination. An explicit --audio-source is left
    // as it is.
    if (opts->audio && opts->audio_source == TV_AUDIO_SOURCE_AUTO) {
        if (opts->video_source == TV_VIDEO_SOURCE_CAMERA) {
            LOGI("Camera video source: microphone audio source selected");
            opts->audio_source = TV_AUDIO_SOURCE_MIC;
        } else if (opts->audio_dup) {
            LOGI("Audio duplication enabled: audio source switched to \"playback\"");
            opts->audio_source = TV_AUDIO_SOURCE_PLAYBACK;
        } else {
            opts->audio_source = TV_AUDIO_SOURCE_OUTPUT;
        }
    }

    // Must follow the choice of the source above: --audio-dup alone has just become "playback" and
    // passes, while --audio-dup with --audio-source=output is refused.
    if (opts->audio_dup) {
        if (!opts->audio) {
            LOGE("--audio-dup not supported if audio is disabled");
            return false;
        }
        if (opts->audio_source != TV_AUDIO_SOURCE_PLAYBACK) {
            LOGE("--audio-dup is specific to --audio-source=playback");
            return false;
        }
    }

    // A format given without a file would have no effect, so it is reported as an error.
    if (opts->record_format != TV_RECORD_FORMAT_AUTO && !opts->record_filename) {
        LOGE("Record format specified without recording");
        return false;
    }

    if (opts->record_filename) {
        // Reached when control alone keeps the session going, as with --no-video --no-audio -r.
        if (!opts->video && !opts->audio) {
            LOGE("Video and audio disabled, nothing to record");
            return false;
        }
        // An explicit --record-format wins over the file's extension. Without either, the
        // recording is refused here, before anything is started.
        if (opts->record_format == TV_RECORD_FORMAT_AUTO) {
            opts->record_format = guess_record_format(opts->record_filename);
            if (opts->record_format == TV_RECORD_FORMAT_AUTO) {
                LOGE("No format specified for \"%s\" (try with --record-format=mkv)",
                     opts->record_filename);
                return false;
            }
        }
        // Checked only for recordings, so --orientation=flip90 is accepted for display alone but
        // refused together with -r.
        if (tv_orientation_is_mirror(opts->record_orientation)) {
            LOGE("Record orientation only supports rotation, not flipping: %s",
                 tv_orientation_get_name(opts->record_orientation));
            return false;
        }
        enum tv_record_format format = opts->record_format;
        // The streams are already settled, so recording to such a file means that the user must
        // also pass --no-video.
        if (opts->video && tv_record_format_is_audio_only(format)) {
            LOGE("Audio container does not support video stream");
            return false;
        }
        // Compares the selected codec with the container: with --audio-codec=raw, a recording
        // needs another format, such as mkv or wav.
        if ((format == TV_RECORD_FORMAT_MP4 || format == TV_RECORD_FORMAT_M4A)
                && opts->audio_codec == TV_CODEC_RAW) {
            LOGE("Recording to MP4 container does not support RAW audio");
            return false;
        }
        if (format == TV_RECORD_FORMAT_MP4 && opts->video_codec == TV_CODEC_VP8) {
            LOGE("Recording to MP4 container does not support VP8 video");
            return false;
        }
        // Formats tied to a single audio codec. The other formats have no row and so no
        // restriction from this table. An example: -r file.wav with the default opus codec stops
        // at the last row, asking for raw audio.
        static const struct {
            enum tv_record_format format;
            enum tv_codec codec;
            const char *error;
        } audio_files[] = {
            {TV_RECORD_FORMAT_OPUS, TV_CODEC_OPUS, "Recording to OPUS file requires an OPUS "
             "audio stream (try with --audio-codec=opus)"},
            {TV_RECORD_FORMAT_AAC, TV_CODEC_AAC, "Recording to AAC file requires an AAC audio "
             "stream (try with --audio-codec=aac)"},
            {TV_RECORD_FORMAT_FLAC, TV_CODEC_FLAC, "Recording to FLAC file requires a FLAC "
             "audio stream (try with --audio-codec=flac)"},
            {TV_RECORD_FORMAT_WAV, TV_CODEC_RAW, "Recording to WAV file requires a RAW audio "
             "stream (try with --audio-codec=raw)"},
        };
        // The format appears at most once in the table, so at most one row can raise the error.
        for (const auto &f : audio_files) {
            if (format == f.format && opts->audio_codec != f.codec) {
                LOGE("%s", f.error);
                return false;
            }
        }
    }

    // A bit rate of 0 counts as not given. These combinations only draw a warning, because the
    // session works without the ignored option.
    if (opts->audio_codec == TV_CODEC_FLAC && opts->audio_bit_rate) {
        LOGW("--audio-bit-rate is ignored for FLAC audio codec");
    }
    // Raw audio passes through no encoder, so each encoder setting given is reported on its own
    // and the session goes on.
    if (opts->audio_codec == TV_CODEC_RAW) {
        if (opts->audio_bit_rate) {
            LOGW("--audio-bit-rate is ignored for raw audio codec");
        }
        if (opts->audio_codec_options) {
            LOGW("--audio-codec-options is ignored for raw audio codec");
        }
        if (opts->audio_encoder) {
            LOGW("--audio-encoder is ignored for raw audio codec");
        }
    }

    if (!opts->control) {
        // Not static, since the first column holds this call's option values. Each of these
        // requests needs the control channel to reach the device, so without it they are errors
        // and not silently dropped.
        const struct {
            bool set;
            const char *error;
        } requests[] = {
            {opts->turn_screen_off, "Cannot request to turn screen off if control is disabled"},
            {opts->stay_awake, "Cannot request to stay awake if control is disabled"},
            {opts->show_touches, "Cannot request to show touches if control is disabled"},
            {opts->power_off_on_close, "Cannot request power off on close if control is "
             "disabled"},
            {opts->start_app != nullptr, "Cannot start an Android app if control is disabled"},
            {opts->keep_active, "Cannot keep device active if control is disabled"},
        };
        // Stops at the first request that is set, so the user sees one message at a time, in the
        // table's order.
        for (const auto &r : requests) {
            if (r.set) {
                LOGE("%s", r.error);
                return false;
            }
        }
    }

    // Tested at the end, when video_playback has its final value: it may have been cleared by
    // --no-window or --no-video and not just by its own option. The flag is reset so that the
    // counter does not start.
    if (opts->start_fps_counter && !opts->video_playback) {
        LOGW("--print-fps has no effect without video playback");
        opts->start_fps_counter = false;
    }

    return true;
}

bool parse_args_with_getopt(struct tessview_args *args, int argc, char *argv[],
                            const char *optstring, const struct option *longopts) {
    optind = 0;  // a full reset of GNU getopt, also between parses in one process
    int c;
    // GNU getopt_long also accepts unambiguous abbreviations of long names, so a new option can
    // make a shortened form that worked before ambiguous.
    while ((c = getopt_long(argc, argv, optstring, longopts, nullptr)) != -1) {
        // Stops at the first bad option. Those read before it have already been stored, so after a
        // failure the structure is partly filled.
        if (!parse_option(args, c, optarg)) {
            return false;
        }
    }
    // getopt_long moves words that are not options to the end of argv, so optind points to the
    // first of them even if options followed it on the command line.
    if (optind < argc) {
        LOGE("Unexpected additional argument: %s", argv[optind]);
        return false;
    }
    // Runs after all options were read, so the order in which the user typed them does not affect
    // these rules.
    return validate_options(&args->opts);
}

// The entry point: builds the adapter, parses and releases it again. On a parse error
// pause_on_exit keeps what was read up to the failing option, so a pause requested earlier on the
// command line is still known to the caller.
bool tessview_parse_args(struct tessview_args *args, int argc, char *argv[]) {
    struct tv_getopt_adapter adapter;
    if (!tv_getopt_adapter_init(&adapter, options, sizeof(options) / sizeof(options[0]))) {
        LOGW("Could not create getopt adapter");
        // No pause: the program ends at once.
        args->pause_on_exit = TV_PAUSE_ON_EXIT_FALSE;
        return false;
    }
    bool ok = parse_args_with_getopt(args, argc, argv, adapter.optstring, adapter.longopts);
    // Reached for success and failure alike. The options stay valid afterwards because they refer
    // to argv, not to the adapter's arrays.
    tv_getopt_adapter_destroy(&adapter);
    return ok;
}

// Writes the help to standard output from the same table that drives the parsing, so a row added
// there appears in both; only its case in parse_option has to be written by hand.
void tessview_print_usage(const char *arg0) {
    tv_help_write(stdout, arg0, options, sizeof(options) / sizeof(options[0]),
                  tv_help_get_columns());
}

void tessview_print_version(void) {
    tv_version_write(stdout);
}
