// The session's choice between hardware and software video decoding.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

#include "options.h"

struct tv_interop;


struct tv_hwdec {
    const char *name;  // "videotoolbox" or "software"
    enum AVHWDeviceType type;
    // Hardware decoding was asked for explicitly and a hardware import exists.
    bool forced;
    AVBufferRef *device_ctx;  // or nullptr
};

// False when the device of that type cannot be created (logged).
bool tv_hwdec_init(struct tv_hwdec *hwdec, enum AVHWDeviceType type, bool forced);
// Releases the device; called by the session after the decoders are destroyed.
void tv_hwdec_destroy(struct tv_hwdec *hwdec);

// The pixel-format callback used when hardware decoding is forced (ctx->opaque: the tv_hwdec).
enum AVPixelFormat tv_hwdec_get_format_forced(AVCodecContext *ctx, const enum AVPixelFormat *fmts);

// Chooses hardware or software decoding from the screen's current import. In auto mode, when the
// hardware device cannot be created, *interop is replaced by a software import.
bool tv_init_video_hwdec(struct tv_hwdec *hwdec, enum tv_hwdec_mode mode,
                         struct tv_interop **interop);
