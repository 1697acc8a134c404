// The /proc/net/tcp{,6} parser: the port asked for comes from the first two bytes, the table
// is the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/FMProcFS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536) {
        return -1;
    }
    int port = (data[0] << 8) | data[1];
    const std::string table(reinterpret_cast<const char *>(data) + 2, size - 2);
    for (unsigned long inode : FMParseTCPListenInodes(table, port)) {
        if (!inode) {
            abort();
        }
    }
    return 0;
}
