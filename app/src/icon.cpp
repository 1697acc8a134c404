/*
 * Loads an image file into an SDL surface, using FFmpeg to decode it. The path is resolved first,
 * then one frame is decoded and its pixel format is mapped to SDL's. The surface shares the
 * frame's pixels instead of copying them, so the frame travels with it and both must be released
 * together through tv_icon_destroy; a plain SDL_FreeSurface would leak the frame.
 */
#include "icon.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/averror.h"
#include "util/file.h"
#include "util/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#define TV_ICON_DIR_ENV "TESSVIEW_ICON_DIR"

static char *tv_file_build_path(const char *dir, const char *name) {
    size_t dir_len = strlen(dir);
    size_t name_len = strlen(name);
    auto *path = (char *) malloc(dir_len + 1 + name_len + 1);
    if (!path) {
        LOG_OOM();
        return nullptr;
    }
    memcpy(path, dir, dir_len);
    path[dir_len] = '/';
    // Copies name_len + 1 bytes to bring the terminator along. For "icons" and "a.png" the buffer
    // is 5 + 1 + 5 + 1 = 12 bytes.
    memcpy(path + dir_len + 1, name, name_len + 1);
    return path;
}

// The environment variable wins over the local path, and there is no second try: if the file is
// absent from that directory, loading fails later in decode_image. The caller frees the result.
static char *get_icon_path(const char *name) {
    const char *dir = getenv(TV_ICON_DIR_ENV);
    if (dir) {
        char *path = tv_file_build_path(dir, name);
        if (!path) {
            LOG_OOM();
            return nullptr;
        }
        LOGD("Using icon from " TV_ICON_DIR_ENV ": %s", path);
        return path;
    }
    char *path = tv_file_get_local_path(name);
    if (!path) {
        LOGE("Could not get icon path");
        return nullptr;
    }
    LOGD("Using icon (portable): %s", path);
    return path;
}

// Decodes the first packet read from the file into a frame that the caller owns, or returns
// nullptr after logging. Every failure after the file is opened leaves through the label end,
// which releases whatever exists by then.
static AVFrame *decode_image(const char *path) {
    AVFrame *result = nullptr;
    AVFormatContext *format_ctx = nullptr;
    AVCodecContext *codec_ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    const AVCodec *codec = nullptr;
    // Declared up here with the others because C++ rejects a goto that jumps forward over an
    // initialised variable.
    int stream;
    int r;

    if (avformat_open_input(&format_ctx, path, nullptr, nullptr) < 0) {
        LOGE("Could not open icon image: %s", path);
        return nullptr;
    }
    if (avformat_find_stream_info(format_ctx, nullptr) < 0) {
        LOGE("Could not find image stream info");
        goto end;
    }
    stream = av_find_best_stream(format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        LOGE("Could not find best image stream");
        goto end;
    }
    codec_ctx = avcodec_alloc_context3(codec);
    if (!codec_ctx) {
        LOG_OOM();
        goto end;
    }
    if (avcodec_parameters_to_context(codec_ctx, format_ctx->streams[stream]->codecpar) < 0) {
        LOGE("Could not fill codec context");
        goto end;
    }
    if (avcodec_open2(codec_ctx, codec, nullptr) < 0) {
        LOGE("Could not open image codec");
        goto end;
    }
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) {
        LOG_OOM();
        goto end;
    }
    if (av_read_frame(format_ctx, packet) < 0) {
        LOGE("Could not read frame");
        goto end;
    }
    r = avcodec_send_packet(codec_ctx, packet);
    if (r < 0) {
        LOGE("Could not send icon packet: %s", tv_av_err2str(r).text);
        goto end;
    }
    // Only one packet is sent, so a decoder that asks for more input before giving a frame counts
    // as a failure.
    r = avcodec_receive_frame(codec_ctx, frame);
    if (r < 0) {
        LOGE("Could not receive icon frame: %s", tv_av_err2str(r).text);
        goto end;
    }
    result = frame;
    // Ownership has moved to result; clearing frame keeps the shared cleanup from freeing it.
    frame = nullptr;

end:
    // These calls accept pointers that are still null, so the cleanup serves every stage of
    // failure as well as success.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec_ctx);
    avformat_close_input(&format_ctx);
    return result;
}

SDL_PixelFormatEnum tv_icon_sdl_format(enum AVPixelFormat fmt) {
    // The 16-bit packed formats are native-endian words on both sides: FFmpeg's AV_PIX_FMT_RGB565
    // and the others name the variant of this machine's byte order, as SDL's formats do.
    switch (fmt) {
        // For byte-per-channel formats FFmpeg's names give the order in memory. SDL's RGB24 and
        // its names ending in 32 do the same on either byte order, whereas
        // SDL_PIXELFORMAT_RGBA8888 would describe a native word.
        case AV_PIX_FMT_RGB24: return SDL_PIXELFORMAT_RGB24;
        case AV_PIX_FMT_BGR24: return SDL_PIXELFORMAT_BGR24;
        case AV_PIX_FMT_ARGB: return SDL_PIXELFORMAT_ARGB32;
        case AV_PIX_FMT_RGBA: return SDL_PIXELFORMAT_RGBA32;
        case AV_PIX_FMT_ABGR: return SDL_PIXELFORMAT_ABGR32;
        case AV_PIX_FMT_BGRA: return SDL_PIXELFORMAT_BGRA32;
        case AV_PIX_FMT_RGB565: return SDL_PIXELFORMAT_RGB565;
        case AV_PIX_FMT_RGB555: return SDL_PIXELFORMAT_XRGB1555;
        case AV_PIX_FMT_BGR565: return SDL_PIXELFORMAT_BGR565;
        case AV_PIX_FMT_BGR555: return SDL_PIXELFORMAT_XBGR1555;
        case AV_PIX_FMT_RGB444: return SDL_PIXELFORMAT_XRGB4444;
        case AV_PIX_FMT_BGR444: return SDL_PIXELFORMAT_XBGR4444;
        case AV_PIX_FMT_PAL8: return SDL_PIXELFORMAT_INDEX8;
        default: return SDL_PIXELFORMAT_UNKNOWN;
    }
}

static bool set_palette(SDL_Surface *surface, const AVFrame *frame) {
    SDL_Palette *palette = surface->format->palette;
    if (!palette) {
        LOGE("Could not create palette");
        return false;
    }
    SDL_Color colors[256];
    // For PAL8, data[0] holds the indices and data[1] the palette of 256 native-endian words. An
    // entry of 0x80ff0000 gives a = 0x80, r = 0xff and g = b = 0.
    const auto *entries = (const uint32_t *) frame->data[1];
    for (int i = 0; i < 256; ++i) {
        uint32_t argb = entries[i];
        colors[i].a = (argb >> 24) & 0xff;
        colors[i].r = (argb >> 16) & 0xff;
        colors[i].g = (argb >> 8) & 0xff;
        colors[i].b = argb & 0xff;
    }
    if (SDL_SetPaletteColors(palette, colors, 0, 256)) {
        LOGE("Could not set palette colors");
        return false;
    }
    return true;
}

SDL_Surface *tv_icon_load(const char *name) {
    char *path = get_icon_path(name);
    if (!path) {
        return nullptr;
    }
    AVFrame *frame = decode_image(path);
    free(path);
    if (!frame) {
        return nullptr;
    }

    auto fmt = (enum AVPixelFormat) frame->format;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(fmt);
    if (!desc) {
        LOGE("Could not get icon format descriptor");
        av_frame_free(&frame);
        return nullptr;
    }
    // Planar formats spread the channels over several planes, but the surface below takes a single
    // pixel pointer and a single pitch.
    if (desc->flags & AV_PIX_FMT_FLAG_PLANAR) {
        LOGE("Could not load non-packed icon");
        av_frame_free(&frame);
        return nullptr;
    }
    SDL_PixelFormatEnum sdl_format = tv_icon_sdl_format(fmt);
    if (sdl_format == SDL_PIXELFORMAT_UNKNOWN) {
        LOGE("Unsupported icon pixel format: %s (%d)", desc->name, (int) fmt);
        av_frame_free(&frame);
        return nullptr;
    }

    int depth = SDL_BITSPERPIXEL(sdl_format);
    // SDL keeps the pointer to the pixels and does not copy them, so the frame has to outlive the
    // surface. linesize[0] is passed as the pitch because rows may be padded beyond width times
    // pixel size.
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(
        frame->data[0], frame->width, frame->height, depth, frame->linesize[0], sdl_format);
    if (!surface) {
        LOGE("Could not create icon surface");
        av_frame_free(&frame);
        return nullptr;
    }
    // An indexed surface starts without the image's colours, so they are copied in before it is
    // handed out.
    if (fmt == AV_PIX_FMT_PAL8 && !set_palette(surface, frame)) {
        SDL_FreeSurface(surface);
        av_frame_free(&frame);
        return nullptr;
    }
    // SDL2 surfaces have no properties: the frame owning the pixels rides in userdata.
    surface->userdata = frame;
    return surface;
}

void tv_icon_destroy(SDL_Surface *icon) {
    // Read before the surface is freed, as userdata goes with it. The surface is freed first
    // because its pixels belong to the frame. icon must be a non-null surface from tv_icon_load.
    auto *frame = (AVFrame *) icon->userdata;
    SDL_FreeSurface(icon);
    av_frame_free(&frame);
}
