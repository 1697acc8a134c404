// The receiver's buffering: the bytes of the control socket, delivered in reads whose sizes the
// input also chooses, straight into the receive buffer, as the receiver thread does after each
// read. Clipboard and UHID tasks queued for the main thread are run after each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device_msg.h"
#include "fuzz_quiet.h"
#include "receiver.h"
#include "util/sdl_compat.h"

namespace {

void on_ended(struct tv_receiver *, bool, void *) {}
const struct tv_receiver_callbacks cbs = {on_ended};
struct tv_socket no_socket;
struct tv_receiver receiver;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    tv_main_thread_init();
    // One receive buffer for the whole run: it is all the receiver keeps between reads.
    if (!tv_receiver_init(&receiver, &no_socket, &cbs, nullptr)) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) {
        return -1;
    }
    const size_t chunk = 1 + data[0] * 16u;
    struct tv_receiver_stream stream = {0, 0};
    for (size_t off = 1; off < size;) {
        const size_t room = TV_DEVICE_MSG_MAX_SIZE - stream.head;
        if (!room) {
            abort();  // a tail as large as the buffer: the next read would have no room
        }
        const size_t n = std::min({chunk, size - off, room});
        memcpy(receiver.buf + stream.head, data + off, n);
        off += n;
        if (!tv_receiver_consume(&receiver, &stream, n)) {
            break;
        }
        if (stream.head >= TV_DEVICE_MSG_MAX_SIZE) {
            abort();
        }
    }
    tv_main_thread_run_pending();
    return 0;
}
