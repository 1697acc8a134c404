// Device messages: the deserializer over the bytes of the control socket, message after message
// as the receiver consumes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device_msg.h"
#include "fuzz_quiet.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (size_t pos = 0; pos < size;) {
        struct tv_device_msg msg;
        ssize_t r = tv_device_msg_deserialize(data + pos, size - pos, &msg);
        if (r <= 0) {
            break;
        }
        if ((size_t) r > size - pos) {
            abort();
        }
        if (msg.type == TV_DEVICE_MSG_TYPE_UHID_OUTPUT && msg.uhid_output.size
                && !msg.uhid_output.data) {
            abort();
        }
        tv_device_msg_destroy(&msg);
        pos += (size_t) r;
    }
    return 0;
}
