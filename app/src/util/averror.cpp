/*
 * Returns FFmpeg's error text by value, so no buffer is shared.
 */
#include "util/averror.h"

struct tv_av_errbuf tv_av_err2str(int err) {
    struct tv_av_errbuf buf;
    av_strerror(err, buf.text, sizeof(buf.text));
    return buf;
}
