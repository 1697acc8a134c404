// Value types of the engine's settings that the device server is launched with.
#pragma once
#include <cstdint>

enum tv_codec {
    TV_CODEC_H264,
    TV_CODEC_H265,
    TV_CODEC_AV1,
    TV_CODEC_VP8,
    TV_CODEC_VP9,
    TV_CODEC_OPUS,
    TV_CODEC_AAC,
    TV_CODEC_FLAC,
    TV_CODEC_RAW,
};

enum tv_video_source {
    TV_VIDEO_SOURCE_DISPLAY,
    TV_VIDEO_SOURCE_CAMERA,
};

enum tv_audio_source {
    TV_AUDIO_SOURCE_AUTO,  // resolved before launch: output, mic or playback
    TV_AUDIO_SOURCE_OUTPUT,
    TV_AUDIO_SOURCE_MIC,
    TV_AUDIO_SOURCE_PLAYBACK,
    TV_AUDIO_SOURCE_MIC_UNPROCESSED,
    TV_AUDIO_SOURCE_MIC_CAMCORDER,
    TV_AUDIO_SOURCE_MIC_VOICE_RECOGNITION,
    TV_AUDIO_SOURCE_MIC_VOICE_COMMUNICATION,
    TV_AUDIO_SOURCE_VOICE_CALL,
    TV_AUDIO_SOURCE_VOICE_CALL_UPLINK,
    TV_AUDIO_SOURCE_VOICE_CALL_DOWNLINK,
    TV_AUDIO_SOURCE_VOICE_PERFORMANCE,
};

enum tv_camera_facing {
    TV_CAMERA_FACING_ANY,
    TV_CAMERA_FACING_FRONT,
    TV_CAMERA_FACING_BACK,
    TV_CAMERA_FACING_EXTERNAL,
};

enum tv_orientation {
    TV_ORIENTATION_0,
    TV_ORIENTATION_90,
    TV_ORIENTATION_180,
    TV_ORIENTATION_270,
    TV_ORIENTATION_FLIP_0,
    TV_ORIENTATION_FLIP_90,
    TV_ORIENTATION_FLIP_180,
    TV_ORIENTATION_FLIP_270,
};

enum tv_orientation_lock {
    TV_ORIENTATION_UNLOCKED,
    TV_ORIENTATION_LOCKED_VALUE,    // locked to the given orientation
    TV_ORIENTATION_LOCKED_INITIAL,  // locked to the orientation at start
};

enum tv_display_ime_policy {
    TV_DISPLAY_IME_POLICY_UNDEFINED,
    TV_DISPLAY_IME_POLICY_LOCAL,
    TV_DISPLAY_IME_POLICY_FALLBACK,
    TV_DISPLAY_IME_POLICY_HIDE,
};

// Listings asked of the device server (bit set).
enum tv_list : uint8_t {
    TV_LIST_ENCODERS = 1,
    TV_LIST_DISPLAYS = 2,
    TV_LIST_CAMERAS = 4,
    TV_LIST_CAMERA_SIZES = 8,
    TV_LIST_APPS = 16,
};

// Local TCP ports tried for the tunnel, first <= last.
struct tv_port_range {
    uint16_t first;
    uint16_t last;
};
