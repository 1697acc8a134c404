// A ring of audio sample frames for one writer and one reader. The indices are atomic so that
// a write that fits and a read need no lock; whoever moves the other side's index (dropping old
// samples) must hold the owner's mutex, as must the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct tv_audiobuf {
    uint8_t *data;
    uint32_t alloc_size;  // in sample frames; one slot stays empty
    size_t sample_size;  // bytes per sample frame
    std::atomic<uint32_t> head;  // written by the writer
    std::atomic<uint32_t> tail;  // written by the reader (and by a drop)
};

// Holds at most capacity sample frames.
bool tv_audiobuf_init(struct tv_audiobuf *buf, size_t sample_size, uint32_t capacity);
void tv_audiobuf_destroy(struct tv_audiobuf *buf);

// Reads up to samples_count sample frames into to (nullptr: drops them); returns the count.
uint32_t tv_audiobuf_read(struct tv_audiobuf *buf, void *to, uint32_t samples_count);
// Writes up to samples_count sample frames (from nullptr: silence); returns the count.
uint32_t tv_audiobuf_write(struct tv_audiobuf *buf, const void *from, uint32_t samples_count);

uint32_t tv_audiobuf_capacity(const struct tv_audiobuf *buf);
uint32_t tv_audiobuf_can_read(const struct tv_audiobuf *buf);
uint32_t tv_audiobuf_can_write(const struct tv_audiobuf *buf);
