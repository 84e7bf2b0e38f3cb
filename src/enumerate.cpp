// The enumeration cursor: walks the visible pairs of both tables by
// position, reading the tables afresh on every step, so edits made between
// steps take effect on the rest of the walk.
#include "internal.hpp"

#include <cstddef>

using namespace zel;

// The cursor hands out a pointer to the row itself as the caller's item.
static_assert(offsetof(zel_entry, key) == offsetof(zel_item, key) &&
                  offsetof(zel_entry, value) == offsetof(zel_item, value),
              "a zel_entry must begin with the members of a zel_item");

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
    return cursor;
}

// A walk that has reached the end of the added rows stays where it is, so a
// pair added later is still found by the next step.
extern "C" int zel_enum_next(zel_enum *cursor, zel_item **out) {
    if (cursor == nullptr || out == nullptr) return -EINVAL;
    zel_handle *h = cursor->handle;
    if (cursor->phase == 0) {
        const ptrdiff_t i = next_visible(h->entries, h->entry_count, cursor->next);
        if (i >= 0) {
            cursor->next = static_cast<size_t>(i) + 1;
            cursor->last = cursor->next;
            *out = reinterpret_cast<zel_item *>(&h->entries[i]);
            return 0;
        }
        cursor->phase = 1;
        cursor->next = 0;
    }
    const ptrdiff_t i = next_visible(h->added, h->added_count, cursor->next);
    if (i < 0) return 1;
    cursor->next = static_cast<size_t>(i) + 1;
    cursor->last = h->entry_count + cursor->next;
    *out = reinterpret_cast<zel_item *>(&h->added[i]);
    return 0;
}

extern "C" const char *zel_enum_section(const zel_enum *cursor) {
    if (cursor == nullptr || cursor->last == 0) return nullptr;
    const zel_handle *h = cursor->handle;
    if (!(h->options & ZEL_SECTIONS)) return "";
    return block_name(h, block_of(h, cursor->last - 1));
}

extern "C" int zel_enum_end(zel_enum *cursor) {
    if (cursor == nullptr) return -EINVAL;
    free(cursor);
    return 0;
}
