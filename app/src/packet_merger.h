// Keeps the last H.264/H.265 configuration packet (parameter sets) and puts it in front of the
// next packet, so that a decoder receives them together with the frame they configure.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

struct tv_packet_merger {
    uint8_t *config;  // pending configuration bytes, or nullptr
    size_t config_size;
};

void tv_packet_merger_init(struct tv_packet_merger *merger);

void tv_packet_merger_destroy(struct tv_packet_merger *merger);

// A configuration packet (no pts) replaces the pending bytes and passes unchanged; the next other
// packet gets them prefixed. False only when memory runs out.
bool tv_packet_merger_merge(struct tv_packet_merger *merger, AVPacket *packet);
