// The enumeration cursors: one walks the visible pairs of both tables by
// position, reading the tables afresh on every step, so edits made between
// steps take effect on the rest of the walk; another walks the copies of
// one key, found through the key index's rings of copies where it answers,
// or the pairs of one section, found through its blocks; the third walks
// every line in the order a commit writes them (write.hpp), along the plan
// the writer makes.
#include "probe.hpp"
#include "write.hpp"

#include <cstddef>
#include <new>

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

bool same_key(uint32_t options, const char *a, const char *b) {
    return strcmp(a, b) == 0 || (!(options & ZEL_CASE_SENSITIVE) && strcasecmp(a, b) == 0);
}

// Calls ring(first, last) for each ring of copies in the index whose key
// matches `key` (as zel_get matches) in section `section`, with its first
// row and its last.  The rings of the key's spellings in a section lie
// along the probe from its home group, which ends at a group with room
// (probe_rings).  False, with nothing called, when the index cannot answer
// (index_answers), and for every section (a null one) of a document with
// headers, whose sections' rings lie apart: the caller then scans.  `ring`
// returns false to stop.
template <typename Ring>
bool for_each_ring(const zel_handle *h, const char *section, NormalKey &key, Ring ring) {
    const bool headers = h->sections.block_count != 0;
    if (headers && section == nullptr) return false;
    if (!index_ready(h)) return false;
    const uint32_t options = h->options;
    const zel_index *ix = &h->index;
    bool wide = false;
    const uint64_t salt =
        headers ? section_salt(ix, options, section, strlen(section), &wide) : 0;
    if (!index_answers(h, key, salt, wide)) return false;
    probe_rings(ix, DocumentRows{h}, key.hash, [&](size_t first, size_t last) {
        if (!same_key(options, key.key, row_entry(h, first).key)) return true;
        if (headers && !same_name(options, section, block_name(h, block_of(h, first)))) {
            return true;
        }
        return ring(first, last);
    });
    return true;
}

// Calls each(row) for every pair row, deleted or not, whose key matches
// `key`: the rows of its rings in the index for section `section`
// (for_each_ring), for every section (a null one) of a document with
// headers those of each name in the table of section names, else, when
// the index cannot answer, those found by a scan of both tables, in every
// section.  A row may come twice for a null section (by two spellings of
// its section's name, or before a scan).  `each` returns false to stop.
template <typename Each>
void for_each_copy(const zel_handle *h, const char *section, NormalKey &key, Each each) {
    bool stop = false;
    auto walk = [&](size_t first, size_t) {
        for (size_t row = first; row != NO_ROW; row = next_copy(h, row)) {
            if (!each(row)) {
                stop = true;
                return false;
            }
        }
        return true;
    };
    if (section == nullptr && h->sections.block_count != 0) {
        bool indexed = for_each_ring(h, "", key, walk);
        const zel_index *ix = &h->index;
        for (size_t c = 0; indexed && !stop && ix->names != nullptr && c <= ix->names_mask; c++) {
            if (ix->names[c] != 0) indexed = for_each_ring(h, block_name(h, ix->names[c]), key, walk);
        }
        if (stop || (indexed && ix->names != nullptr)) return;
    } else if (for_each_ring(h, section, key, walk)) {
        return;
    }
    const size_t rows = h->entry_count + h->added_count;
    for (size_t row = 0; row < rows; row++) {
        const zel_entry &e = row_entry(h, row);
        if (!(e.flags & ENTRY_TEXT) && same_key(h->options, key.key, e.key) && !each(row)) return;
    }
}

// True when row `row` is visible and lies in section `section`: any
// section for a null one; every row is in the section "" of a document
// without headers.
bool visible_in(const zel_handle *h, size_t row, const char *section) {
    if (!is_visible(row_entry(h, row))) return false;
    if (section == nullptr) return true;
    if (h->sections.block_count == 0) return section[0] == '\0';
    return same_name(h->options, section, block_name(h, block_of(h, row)));
}

int by_row(const void *a, const void *b) {
    const size_t x = *static_cast<const size_t *>(a), y = *static_cast<const size_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The visible copies of `key` in `section` (null: every section), in row
// order, in a new array through `*out` (null when there are none).  0 or
// -ENOMEM.
int collect_copies(const zel_handle *h, const char *section, NormalKey &key, size_t **out,
                   size_t *count) {
    size_t n = 0;
    for_each_copy(h, section, key, [&](size_t row) {
        n += visible_in(h, row, section);
        return true;
    });
    *out = nullptr;
    *count = 0;
    if (n == 0) return 0;
    auto *rows = static_cast<size_t *>(malloc(n * sizeof(size_t)));
    if (rows == nullptr) return -ENOMEM;
    size_t k = 0;
    for_each_copy(h, section, key, [&](size_t row) {
        if (visible_in(h, row, section)) rows[k++] = row;
        return k < n;
    });
    qsort(rows, k, sizeof(size_t), by_row);
    // A row found twice (for_each_copy) is kept once.
    size_t unique = 0;
    for (size_t i = 0; i < k; i++) {
        if (unique == 0 || rows[unique - 1] != rows[i]) rows[unique++] = rows[i];
    }
    *out = rows;
    *count = unique;
    return 0;
}

int by_block(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Calls each(row) for every visible pair row of section `section`, in row
// order: those of entries block by block, `blocks` (the section's, rising)
// telling which, then the added rows in those blocks.  Without headers
// every row is in the section "".
template <typename Each>
void for_each_in_blocks(const zel_handle *h, const uint32_t *blocks, size_t count, Each each) {
    const zel_sections &s = h->sections;
    for (size_t i = 0; i < count && blocks[i] <= s.loaded_blocks; i++) {
        const uint32_t b = blocks[i];
        const size_t end = b < s.loaded_blocks ? s.blocks[b].row : h->entry_count;
        for (size_t row = b == 0 ? 0 : s.blocks[b - 1].row + 1; row < end; row++) {
            if (is_visible(h->entries[row])) each(row);
        }
    }
    for (size_t i = 0; i < h->added_count; i++) {
        if (!is_visible(h->added[i])) continue;
        const uint32_t b = block_of(h, h->entry_count + i);
        if (bsearch(&b, blocks, count, sizeof(uint32_t), by_block) != nullptr) {
            each(h->entry_count + i);
        }
    }
}

// The visible pairs of `section`, in row order, in a new array through
// `*out` (null when there are none).  0 or -ENOMEM.
int collect_section(const zel_handle *h, const char *section, size_t **out, size_t *count) {
    *out = nullptr;
    *count = 0;
    uint32_t zero = 0;
    uint32_t *blocks = &zero;
    size_t block_count = section[0] == '\0';
    if (block_count == 0 && h->sections.block_count == 0) return 0;
    if (h->sections.block_count != 0) {
        // A walk of a section counts as a lookup for when the index is
        // built: from the second, its table of names finds the blocks
        // rather than a scan of every header.
        (void)index_ready(h);
        block_count = section_blocks(h, section, nullptr);
        if (block_count == 0) return 0;
        blocks = static_cast<uint32_t *>(malloc(block_count * sizeof(uint32_t)));
        if (blocks == nullptr) return -ENOMEM;
        (void)section_blocks(h, section, blocks);
        qsort(blocks, block_count, sizeof(uint32_t), by_block);
    }
    FreeGuard<uint32_t> guard(blocks != &zero ? blocks : nullptr);
    size_t n = 0;
    for_each_in_blocks(h, blocks, block_count, [&](size_t) { n++; });
    if (n == 0) return 0;
    auto *rows = static_cast<size_t *>(malloc(n * sizeof(size_t)));
    if (rows == nullptr) return -ENOMEM;
    size_t k = 0;
    for_each_in_blocks(h, blocks, block_count, [&](size_t row) { rows[k++] = row; });
    *out = rows;
    *count = k;
    return 0;
}

}  // namespace

namespace zel {

// Where a cursor over every line is in the order for_each_written writes
// the rows, step by step: the plan of the moment the cursor was made, the
// next row of entries, and the group of added rows being handed out.  The
// rows added after it was made are in no group of its plan, so they are
// not handed out; those it has are in the order they are written still, as
// the rows placed since come after the row they follow.
struct LineWalk {
    enum class Stage : uint8_t { top, entry, after_entry, added };
    WritePlan plan;
    Stage stage = Stage::top;
    size_t entry = 0;      // the next row of entries
    uint32_t block = 0;    // the block of the row of entries handed out last
    size_t anchored = 0;   // the next of plan.anchored
    size_t group = 0;      // plan.rows[group, group_end): the group being
    size_t group_end = 0;  // handed out
    size_t new_block = 0;  // the next added block (with a plan), or the next
                           // row of added (without one)
    size_t added_end = 0;  // rows of added when the cursor was made
};

}  // namespace zel

namespace {

// The group of added rows of block `b` as the next to hand out.
void start_group(LineWalk &w, size_t b) {
    w.group = w.plan.start[b];
    w.group_end = w.plan.start[b + 1];
}

// The next row of the walk `w`, deleted or not, or NO_ROW at its end: the
// order of for_each_written, without the blank line it writes before an
// added section, which is no row.
size_t next_line(const zel_handle *h, LineWalk &w) {
    const WritePlan &plan = w.plan;
    const bool planned = plan.rows != nullptr;
    for (;;) {
        if (w.group < w.group_end) return h->entry_count + plan.rows[w.group++];
        switch (w.stage) {
            case LineWalk::Stage::top:
                w.stage = LineWalk::Stage::entry;
                if (planned && plan.after[0] == 0) start_group(w, 0);
                break;
            case LineWalk::Stage::entry: {
                if (w.entry >= h->entry_count) {
                    w.stage = LineWalk::Stage::added;
                    w.new_block = planned ? h->sections.loaded_blocks + 1 : 0;
                    break;
                }
                const zel_sections &s = h->sections;
                if (w.block < s.loaded_blocks && s.blocks[w.block].row == w.entry) w.block++;
                w.stage = LineWalk::Stage::after_entry;
                return w.entry++;
            }
            case LineWalk::Stage::after_entry:
                if (planned && w.anchored < plan.anchored_count &&
                    plan.anchored[w.anchored].after == w.entry) {
                    return h->entry_count + plan.anchored[w.anchored++].row;
                }
                w.stage = LineWalk::Stage::entry;
                if (planned && plan.after[w.block] == w.entry) start_group(w, w.block);
                break;
            case LineWalk::Stage::added:
                if (!planned) {
                    return w.new_block < w.added_end ? h->entry_count + w.new_block++ : NO_ROW;
                }
                if (w.new_block >= plan.blocks) return NO_ROW;
                start_group(w, w.new_block++);
                break;
        }
    }
}

}  // namespace

namespace zel {

// The last row of each ring is its slot's row, so a key whose last copy in
// the section is visible is answered without walking its rings; else every
// copy of the section is looked at (of every section, without the index).
size_t last_copy(const zel_handle *h, const char *section, NormalKey &key) {
    size_t top = NO_ROW;
    const bool indexed = for_each_ring(h, section, key, [&](size_t, size_t last) {
        if (top == NO_ROW || last > top) top = last;
        return true;
    });
    if (indexed && top != NO_ROW && visible_in(h, top, section)) return top;
    size_t best = NO_ROW;
    for_each_copy(h, section, key, [&](size_t row) {
        if (visible_in(h, row, section) && (best == NO_ROW || row > best)) best = row;
        return true;
    });
    return best;
}

}  // namespace zel

extern "C" zel_enum *zel_enum_init(zel_handle *handle) {
    if (handle == nullptr) return nullptr;
    auto *cursor = static_cast<zel_enum *>(calloc(1, sizeof(zel_enum)));
    if (cursor == nullptr) return nullptr;
    cursor->handle = handle;
    return cursor;
}

extern "C" zel_enum *zel_enum_lines(zel_handle *handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    FreeGuard<zel_enum> cursor(static_cast<zel_enum *>(calloc(1, sizeof(zel_enum))));
    void *walk = malloc(sizeof(LineWalk));
    if (cursor.get() == nullptr || walk == nullptr) {
        free(walk);
        errno = ENOMEM;
        return nullptr;
    }
    zel_enum *c = cursor.get();
    c->lines = new (walk) LineWalk;
    c->handle = handle;
    c->phase = 3;
    c->lines->added_end = handle->added_count;
    if (plan_writes(handle, c->lines->plan) != 0) {
        c->lines->~LineWalk();
        free(walk);
        errno = ENOMEM;
        return nullptr;
    }
    return cursor.release();
}

extern "C" zel_enum *zel_enum_key(zel_handle *handle, const char *section, const char *key) {
    if (handle == nullptr || (key == nullptr && section == nullptr)) {
        errno = EINVAL;
        return nullptr;
    }
    NormalKey name;
    if (section != nullptr) {
        if (int rc = normalize_section(handle, section, name); rc != 0) {
            errno = -rc;
            return nullptr;
        }
    }
    NormalKey k;
    if (key != nullptr && normalize_key(handle->options, key, k) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    FreeGuard<zel_enum> cursor(static_cast<zel_enum *>(calloc(1, sizeof(zel_enum))));
    if (cursor.get() == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    zel_enum *c = cursor.get();
    const int rc = key == nullptr
                       ? collect_section(handle, name.key, &c->rows, &c->row_count)
                       : collect_copies(handle, section != nullptr ? name.key : nullptr, k,
                                        &c->rows, &c->row_count);
    if (rc != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    c->handle = handle;
    c->phase = 2;
    return cursor.release();
}

// A walk that has reached the end of the added rows stays where it is, so a
// pair added later is still found by the next step.  A walk of one key's
// copies skips those removed since it began.
extern "C" int zel_enum_next(zel_enum *cursor, zel_item **out) {
    if (cursor == nullptr || out == nullptr) return -EINVAL;
    zel_handle *h = cursor->handle;
    if (cursor->phase == 3) {
        for (size_t row; (row = next_line(h, *cursor->lines)) != NO_ROW;) {
            zel_entry &e = row_entry(h, row);
            if (e.flags & ENTRY_DELETED) continue;
            cursor->last = row + 1;
            *out = reinterpret_cast<zel_item *>(&e);
            return 0;
        }
        return 1;
    }
    if (cursor->phase == 2) {
        while (cursor->next < cursor->row_count) {
            const size_t row = cursor->rows[cursor->next++];
            zel_entry &e = row_entry(h, row);
            if (!is_visible(e)) continue;
            cursor->last = row + 1;
            *out = reinterpret_cast<zel_item *>(&e);
            return 0;
        }
        return 1;
    }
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

// Only a line cursor hands out headers; the pair cursors answer 0 once
// they have handed out a pair.  A pair zel_enum_insert added is the row
// handed out last until the next step, so it answers for that pair.
extern "C" int zel_enum_is_header(const zel_enum *cursor) {
    if (cursor == nullptr || cursor->last == 0) return -EINVAL;
    if (cursor->phase != 3) return 0;
    return (row_entry(cursor->handle, cursor->last - 1).flags & ENTRY_HEADER) != 0;
}

extern "C" int zel_enum_end(zel_enum *cursor) {
    if (cursor == nullptr) return -EINVAL;
    free(cursor->rows);
    if (cursor->lines != nullptr) {
        cursor->lines->~LineWalk();
        free(cursor->lines);
    }
    free(cursor);
    return 0;
}
