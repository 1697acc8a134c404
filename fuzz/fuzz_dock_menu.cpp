// The engine's reading of dockmenu.json: any text in the device folder's file becomes a menu or
// none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dock_menu.h"
#include "fuzz_quiet.h"

namespace {

// Paths are "n", "n.m", ... in document order; a level is at most 16 deep.
void check(const std::vector<tv_dock_item> &items, const std::string &prefix, int depth) {
    if (depth > 16)
        abort();
    for (const tv_dock_item &item : items) {
        if (item.path.empty() || item.path.compare(0, prefix.size(), prefix) != 0)
            abort();
        if (!item.children.empty() && !item.submenu)
            abort();
        check(item.children, item.path + ".", depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_engine_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) {
        return -1;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<tv_dock_item> items;
    if (tv_dock_parse(text, &items))
        check(items, "", 0);
    else if (!items.empty())
        abort();
    return 0;
}
