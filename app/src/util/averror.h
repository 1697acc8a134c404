// FFmpeg's error text in a form C++ accepts (av_err2str uses a compound literal).
#pragma once

extern "C" {
#include <libavutil/error.h>
}

struct tv_av_errbuf {
    char text[AV_ERROR_MAX_STRING_SIZE];
};

// Use as tv_av_err2str(err).text inside one expression.
struct tv_av_errbuf tv_av_err2str(int err);
