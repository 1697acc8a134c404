// devsim's adb packet parser: a stream of transport packets as the adb server sends them, split
// into headers and payloads the way the connection's read loop does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 24) {
        devsim::PacketHeader h;
        if (!devsim::parse_packet_header(data + pos, &h)) {
            break;
        }
        pos += 24;
        if (h.length > size - pos) {
            break;  // the connection would wait for the rest
        }
        std::string payload(reinterpret_cast<const char *>(data) + pos, h.length);
        pos += h.length;
        std::string service = devsim::open_service_name(payload);
        if (service.size() > payload.size() || service.find('\0') != std::string::npos) {
            abort();
        }
    }
    return 0;
}
