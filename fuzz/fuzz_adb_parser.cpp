// What adb prints, parsed by the engine: "adb devices -l", "ip route", property values. Each
// parser gets at most what the engine reads for it (64 KiB, 1 KiB and 128 bytes, less the NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adb/adb_parser.h"
#include "fuzz_quiet.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65535) {
        return -1;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string copy = text;

    struct tv_adb_device_list list;
    tv_adb_device_list_init(&list);
    tv_adb_parse_devices(copy.data(), &list);
    for (size_t i = 0; i < list.size; i++) {
        if (!list.data[i].serial || !list.data[i].state) {
            abort();
        }
        (void) strlen(list.data[i].serial);
    }
    tv_adb_devices_destroy(&list);

    copy = text.substr(0, 1023);
    char *ip = tv_adb_parse_device_ip(copy.data());
    if (ip) {
        if (!*ip) {
            abort();
        }
        free(ip);
    }

    const std::string value = text.substr(0, 127);
    copy = value;
    tv_adb_cut_at_first_word(copy.data());
    if (strpbrk(copy.c_str(), " \r\n")) {
        abort();
    }
    copy = value;
    tv_adb_cut_at_first_line(copy.data());
    if (strpbrk(copy.c_str(), "\r\n")) {
        abort();
    }
    return 0;
}
