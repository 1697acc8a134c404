/*
 * Sets up the decoding device that matches the screen's current interop and settles what happens
 * when it is unavailable. Auto mode falls back to software by replacing the interop as well, so
 * that decoder output and import stay matched; other modes report failure. The format callback
 * enforces a forced choice later, when the decoder negotiates its pixel format.
 */
#include "hwdec.h"

#include <cstdlib>

#include "interop/interop.h"
#include "interop/interop_software.h"
#include "util/averror.h"
#include "util/log.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

bool tv_hwdec_init(struct tv_hwdec *hwdec, enum AVHWDeviceType type, bool forced) {
    hwdec->type = type;
    hwdec->forced = forced;
    hwdec->device_ctx = nullptr;
    if (type == AV_HWDEVICE_TYPE_VIDEOTOOLBOX) {
        int r = av_hwdevice_ctx_create(&hwdec->device_ctx, type, nullptr, nullptr, 0);
        if (r < 0) {
            LOGE("Could not create VideoToolbox device: %s", tv_av_err2str(r).text);
            hwdec->device_ctx = nullptr;
            return false;
        }
        hwdec->name = "videotoolbox";
    } else if (type == AV_HWDEVICE_TYPE_NONE) {
        hwdec->name = "software";
    } else {
        const char *type_name = av_hwdevice_get_type_name(type);
        LOGE("No decoder for hardware device type: %s", type_name ? type_name : "(unknown)");
        return false;
    }
    LOGI("Video decoding: %s", hwdec->name);
    return true;
}

void tv_hwdec_destroy(struct tv_hwdec *hwdec) {
    // This also works for software decoding: av_buffer_unref accepts a null reference, and it
    // resets the pointer.
    av_buffer_unref(&hwdec->device_ctx);
}

enum AVPixelFormat tv_hwdec_get_format_forced(AVCodecContext *ctx,
                                              const enum AVPixelFormat *fmts) {
    auto *hwdec = (const struct tv_hwdec *) ctx->opaque;
    // The default choice can fall back to a software format. Returning AV_PIX_FMT_NONE for that
    // case makes decoding fail instead of silently running in software.
    enum AVPixelFormat fmt = avcodec_default_get_format(ctx, fmts);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    if (desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
        return fmt;
    }
    LOGE("%s cannot decode this stream", hwdec->name);
    return AV_PIX_FMT_NONE;
}

bool tv_init_video_hwdec(struct tv_hwdec *hwdec, enum tv_hwdec_mode mode,
                         struct tv_interop **interop) {
    enum AVHWDeviceType type = (*interop)->hw_device_type;
    // A software interop is never forced, even with an explicit mode: there is no hardware format
    // for the callback to insist on.
    bool forced = mode != TV_HWDEC_MODE_AUTO && type != AV_HWDEVICE_TYPE_NONE;
    if (tv_hwdec_init(hwdec, type, forced)) {
        return true;
    }
    if (mode != TV_HWDEC_MODE_AUTO) {
        const char *type_name = av_hwdevice_get_type_name(type);
        LOGE("Hardware decoder %s unavailable", type_name ? type_name : "(unknown)");
        return false;
    }
    LOGI("Hardware decoding unavailable; using software decoding");
    // A hardware import only exists with a non-OpenGL renderer: no OpenGL state to carry over.
    struct tv_interop *sw = tv_interop_software_new((*interop)->renderer, nullptr, false);
    // Created before the old interop is destroyed, so on failure *interop still points to a valid
    // object.
    if (!sw) {
        LOGI("Software interop failed");
        LOGE("No compatible interop");
        return false;
    }
    LOGD("Interop: %s dropped", (*interop)->name);
    (*interop)->ops->destroy(*interop);
    free(*interop);
    *interop = sw;
    LOGI("Interop: %s", sw->name);
    // The failed init left the hardware type in place and no name, so the fields are set again for
    // software.
    hwdec->name = "software";
    hwdec->type = AV_HWDEVICE_TYPE_NONE;
    hwdec->forced = false;
    hwdec->device_ctx = nullptr;
    LOGI("Video decoding: %s", hwdec->name);
    return true;
}
