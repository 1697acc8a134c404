/*
 * Keeps a copy of the latest packet without a pts and writes it in front of the next packet that
 * has one, growing that packet in place. Init must come before the first merge, which frees
 * whatever pointer it finds in config.
 */
#include "packet_merger.h"

#include <cstring>

#include "util/log.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

void tv_packet_merger_init(struct tv_packet_merger *merger) {
    merger->config = nullptr;
    merger->config_size = 0;
}

void tv_packet_merger_destroy(struct tv_packet_merger *merger) {
    av_freep(&merger->config);
    merger->config_size = 0;
}

bool tv_packet_merger_merge(struct tv_packet_merger *merger, AVPacket *packet) {
    if (packet->pts == AV_NOPTS_VALUE) {
        uint8_t *config = (uint8_t *) av_memdup(packet->data, (size_t) packet->size);
        if (!config && packet->size) {
            LOG_OOM();
            return false;
        }
        av_free(merger->config);
        merger->config = config;
        merger->config_size = (size_t) packet->size;
        return true;
    }

    if (merger->config) {
        int old_size = packet->size;
        if (av_grow_packet(packet, (int) merger->config_size)) {
            LOG_OOM();
            return false;
        }
        // The regions can overlap: with 30 config bytes and 100 payload bytes, bytes 0-99 move to
        // 30-129 before the config fills 0-29.
        memmove(packet->data + merger->config_size, packet->data, (size_t) old_size);
        memcpy(packet->data, merger->config, merger->config_size);
        tv_packet_merger_destroy(merger);
    }
    return true;
}
