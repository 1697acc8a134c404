// The receiver's buffering: the bytes of the control socket, delivered in
// chunks whose sizes the input also chooses, to the engine's receiver thread.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "device_msg.h"
#include "receiver.h"
#include "fuzz_quiet.h"
#include "util/log.h"
#include "util/net.h"
#include "util/sdl_compat.h"

namespace {

void on_ended(struct tv_receiver *, bool, void *) {}
const struct tv_receiver_callbacks cbs = {on_ended};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    net_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) {
        return -1;
    }
    // The receiver thread over a socket; the main thread's tasks (clipboard, UHID output) are
    // queued and dropped at the end.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)) {
        return 0;
    }
    tv_main_thread_init();
    struct tv_socket socket;
    socket.fd = fds[0];
    socket.closed = false;
    struct tv_receiver receiver;
    if (!tv_receiver_init(&receiver, &socket, &cbs, nullptr)) {
        return 0;
    }
    std::thread writer([&] {
        size_t chunk = 1 + data[0] * 16u;
        for (size_t off = 1; off < size;) {
            size_t n = std::min(chunk, size - off);
            ssize_t w = write(fds[1], data + off, n);
            if (w <= 0) {
                break;
            }
            off += (size_t) w;
        }
        shutdown(fds[1], SHUT_WR);
    });
    if (tv_receiver_start(&receiver)) {
        tv_receiver_join(&receiver);
    }
    // A receiver that stopped early leaves the writer blocked: unblock it.
    shutdown(fds[0], SHUT_RDWR);
    writer.join();
    tv_receiver_destroy(&receiver);
    tv_main_thread_stop();
    tv_main_thread_destroy();
    close(fds[0]);
    close(fds[1]);
    return 0;
}
