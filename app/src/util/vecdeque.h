// A growable ring of plain items, oldest first: the queues between the engine's threads.
#pragma once
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <type_traits>

template <typename T>
struct tv_vecdeque {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved with plain copies");
    T *data;
    size_t cap;
    size_t origin;  // index of the oldest item
    size_t size;
};

// An empty ring; with cap 0 the first push allocates.
template <typename T>
bool tv_vecdeque_init(tv_vecdeque<T> *q, size_t cap) {
    q->data = nullptr;
    if (cap) {
        q->data = static_cast<T *>(malloc(cap * sizeof(T)));
        if (!q->data) {
            return false;
        }
    }
    q->cap = cap;
    q->origin = 0;
    q->size = 0;
    return true;
}

// Frees the ring, not what its items own.
template <typename T>
void tv_vecdeque_destroy(tv_vecdeque<T> *q) {
    free(q->data);
    q->data = nullptr;
    q->cap = q->origin = q->size = 0;
}

// Appends, growing by half the capacity (at least to 10) when full; false when out of memory.
template <typename T>
bool tv_vecdeque_push(tv_vecdeque<T> *q, const T &item) {
    if (q->size == q->cap) {
        size_t cap = q->cap < 10 ? 10 : q->cap + q->cap / 2;
        T *data = static_cast<T *>(malloc(cap * sizeof(T)));
        if (!data) {
            return false;
        }
        for (size_t i = 0; i < q->size; ++i) {
            data[i] = q->data[(q->origin + i) % q->cap];
        }
        free(q->data);
        q->data = data;
        q->cap = cap;
        q->origin = 0;
    }
    q->data[(q->origin + q->size) % q->cap] = item;
    ++q->size;
    return true;
}

template <typename T>
T tv_vecdeque_pop(tv_vecdeque<T> *q) {
    assert(q->size);
    T item = q->data[q->origin];
    q->origin = (q->origin + 1) % q->cap;
    --q->size;
    return item;
}

template <typename T>
const T &tv_vecdeque_back(const tv_vecdeque<T> *q) {
    assert(q->size);
    return q->data[(q->origin + q->size - 1) % q->cap];
}
