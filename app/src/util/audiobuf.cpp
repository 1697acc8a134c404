/*
 * Implements a ring buffer of fixed-size sample frames with one index per side. The writer copies
 * frames in and then advances head; the reader copies them out and then advances tail. Each
 * release store pairs with an acquire load on the other side, so an index is never seen ahead of
 * the copy it covers.
 */
#include "util/audiobuf.h"

#include <cstdlib>
#include <cstring>

#include "util/log.h"

bool tv_audiobuf_init(struct tv_audiobuf *buf, size_t sample_size, uint32_t capacity) {
    // One slot stays empty to tell a full ring from an empty one.
    buf->alloc_size = capacity + 1;
    buf->data = (uint8_t *) malloc(sample_size * buf->alloc_size);
    if (!buf->data) {
        LOG_OOM();
        return false;
    }
    buf->sample_size = sample_size;
    buf->head.store(0);
    buf->tail.store(0);
    return true;
}

void tv_audiobuf_destroy(struct tv_audiobuf *buf) {
    free(buf->data);
    buf->data = nullptr;
}

uint32_t tv_audiobuf_capacity(const struct tv_audiobuf *buf) {
    return buf->alloc_size - 1;
}

// Adding alloc_size before subtracting keeps the difference from going negative once head has
// wrapped. With alloc_size 5, head 1 and tail 4, (5 + 1 - 4) % 5 gives 2 frames.
uint32_t tv_audiobuf_can_read(const struct tv_audiobuf *buf) {
    uint32_t head = buf->head.load(std::memory_order_acquire);
    uint32_t tail = buf->tail.load(std::memory_order_acquire);
    return (buf->alloc_size + head - tail) % buf->alloc_size;
}

uint32_t tv_audiobuf_can_write(const struct tv_audiobuf *buf) {
    return tv_audiobuf_capacity(buf) - tv_audiobuf_can_read(buf);
}

uint32_t tv_audiobuf_read(struct tv_audiobuf *buf, void *to, uint32_t samples_count) {
    uint32_t tail = buf->tail.load(std::memory_order_relaxed);
    uint32_t head = buf->head.load(std::memory_order_acquire);
    uint32_t can_read = (buf->alloc_size + head - tail) % buf->alloc_size;
    if (samples_count > can_read) {
        samples_count = can_read;
    }
    if (!samples_count) {
        return 0;
    }
    if (to) {
        // Frames up to the end of the array are copied first, and the rest continues at index 0.
        uint32_t right = buf->alloc_size - tail;
        if (right > samples_count) {
            right = samples_count;
        }
        memcpy(to, buf->data + tail * buf->sample_size, right * buf->sample_size);
        if (samples_count > right) {
            memcpy((uint8_t *) to + right * buf->sample_size, buf->data,
                   (samples_count - right) * buf->sample_size);
        }
    }
    // Stored after the copy, because this hands the slots back to the writer, which may overwrite
    // them at once.
    buf->tail.store((tail + samples_count) % buf->alloc_size, std::memory_order_release);
    return samples_count;
}

uint32_t tv_audiobuf_write(struct tv_audiobuf *buf, const void *from, uint32_t samples_count) {
    uint32_t head = buf->head.load(std::memory_order_relaxed);
    uint32_t tail = buf->tail.load(std::memory_order_acquire);
    // The extra -1 keeps the empty slot: with alloc_size 5, head 4 and tail 3, 3 frames fit.
    // Writing them puts 1 at index 4 and 2 at the start, and head becomes 2.
    uint32_t can_write = (buf->alloc_size + tail - head - 1) % buf->alloc_size;
    if (samples_count > can_write) {
        samples_count = can_write;
    }
    if (!samples_count) {
        return 0;
    }
    uint32_t right = buf->alloc_size - head;
    if (right > samples_count) {
        right = samples_count;
    }
    uint8_t *dst = buf->data + head * buf->sample_size;
    if (from) {
        memcpy(dst, from, right * buf->sample_size);
        if (samples_count > right) {
            memcpy(buf->data, (const uint8_t *) from + right * buf->sample_size,
                   (samples_count - right) * buf->sample_size);
        }
    } else {
        memset(dst, 0, right * buf->sample_size);
        if (samples_count > right) {
            memset(buf->data, 0, (samples_count - right) * buf->sample_size);
        }
    }
    buf->head.store((head + samples_count) % buf->alloc_size, std::memory_order_release);
    return samples_count;
}
