// What /proc/<pid>/cmdline and /proc/<pid>/environ hold, for any process: NUL-separated bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/FMProcFS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    size_t total = 0;
    for (const std::string &arg : FMParseProcCmdline(bytes)) {
        if (arg.find('\0') != std::string::npos)
            abort();
        total += arg.size() + 1;
    }
    // Every byte is in an argument or a separator; a trailing separator ends the last one.
    if (total < size || total > size + 1)
        abort();
    for (const auto &[name, value] : FMParseProcEnviron(bytes)) {
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            abort();
    }
    return 0;
}
