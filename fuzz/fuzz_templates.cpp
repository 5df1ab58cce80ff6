// Arbitrary bytes as each compiled resource form the window system reads: a dialog template, a menu, an
// accelerator table and a menu-bar resource. Every reader must refuse or accept without reading past the
// input; what it accepts must be consistent with the counts it read.
#include "platform/sim/templates.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

// The number of items in a menu tree, checked against the nesting bound.
size_t CountItems(const std::vector<sim::templates::MenuItem>& items, int depth) {
    if (!items.empty() && depth > sim::templates::kMaxMenuDepth) std::abort();
    size_t count = items.size();
    for (const auto& item : items)
        count += CountItems(item.children, depth + 1);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    if (auto dialog = sim::templates::ParseDialog(bytes)) {
        // Each item takes at least 24 bytes after an 18-byte header.
        if (dialog->items.size() * 24 + 18 > size) std::abort();
    }
    if (auto menu = sim::templates::ParseMenu(bytes)) {
        // Each item takes at least four bytes after a four-byte header.
        if (CountItems(*menu, 1) * 4 + 4 > size) std::abort();
    }
    if (auto table = sim::templates::ParseAccelerators(bytes)) {
        if (table->size() * 8 > size) std::abort();
    }
    if (auto bar = sim::templates::ParseMenuBar(bytes)) {
        if (bar->buttons.size() * 8 + 4 > size) std::abort();
    }
    return 0;
}
