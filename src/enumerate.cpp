// The enumeration cursor: walks the visible pairs of both tables by
// position, reading the tables afresh on every step, so edits made between
// steps take effect on the rest of the walk.
#include "internal.hpp"

using namespace zel;

namespace {

// Position of the first visible row of `table` at or after `from`, or -1.
ptrdiff_t next_visible(const zel_entry *table, size_t count, size_t from) {
    for (size_t i = from; i < count; i++) {
        if (is_visible(table[i])) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

extern "C" zel_enum *zel_enum_init(zel_handle *handle) {
    if (handle == nullptr) return nullptr;
    auto *cursor = static_cast<zel_enum *>(calloc(1, sizeof(zel_enum)));
    if (cursor == nullptr) return nullptr;
    cursor->handle = handle;
    cursor->first = 1;
    return cursor;
}

// In the added phase, `first` set again means no added row has been handed
// out yet, so the scan starts at row 0 until one has.
extern "C" int zel_enum_next(zel_enum *cursor, zel_item **out) {
    if (cursor == nullptr || out == nullptr) return -EINVAL;
    zel_handle *h = cursor->handle;
    if (cursor->phase == 0) {
        size_t from = cursor->first ? cursor->index : cursor->index + 1;
        cursor->first = 0;
        ptrdiff_t i = next_visible(h->entries, h->entry_count, from);
        if (i >= 0) {
            cursor->index = static_cast<uint64_t>(i);
            *out = reinterpret_cast<zel_item *>(&h->entries[i]);
            return 0;
        }
        cursor->phase = 1;
        cursor->first = 1;
    }
    size_t from = cursor->first ? 0 : cursor->index + 1;
    ptrdiff_t i = next_visible(h->added, h->added_count, from);
    if (i < 0) return 1;
    cursor->first = 0;
    cursor->index = static_cast<uint64_t>(i);
    *out = reinterpret_cast<zel_item *>(&h->added[i]);
    return 0;
}

extern "C" int zel_enum_end(zel_enum *cursor) {
    if (cursor == nullptr) return -EINVAL;
    free(cursor);
    return 0;
}
