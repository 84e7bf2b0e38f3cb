// Sections of a ZEL_SECTIONS handle: the header rows found after parsing,
// the block every row belongs to, lookups restricted to one section, and the
// places where commit writes the pairs added to a section.
//
// A block is a header and the rows after it up to the next header (block 0:
// the rows before the first header).  A section is every block of one name;
// names compare as keys do, in the caller's locale at the time of each call,
// so nothing about them is decided at load but where the headers are.
#include "index.hpp"

#include <cstring>
#include <strings.h>

namespace zel {
namespace {

constexpr size_t BLOCKS_FIRST = 4;

// The name of a header row, trimmed: [*name, *name + *len).
void header_name(const zel_entry &e, const char **name, size_t *len) {
    const char *first = skip_blanks(e.key) + 1;  // past the "["
    const char *end = first + strlen(first);
    while (is_blank(end[-1])) end--;
    end--;  // the "]"
    first = skip_blanks(first);
    while (end > first && is_blank(end[-1])) end--;
    *name = first;
    *len = static_cast<size_t>(end - first);
}

// True when row `row` is a pair row, visible (or `include_deleted`), that
// lies in section `section`.
bool counts_in(const zel_handle *h, size_t row, const char *section, bool include_deleted) {
    const uint8_t skip = include_deleted ? ENTRY_TEXT : ENTRY_TEXT | ENTRY_DELETED;
    if (row_entry(h, row).flags & skip) return false;
    return same_name(h->options, section, block_name(h, block_of(h, row)));
}

// The same for a row that must also have key `key`.  The key first: it
// usually differs, and the row's section is a search of the headers.
bool matches(const zel_handle *h, size_t row, const char *section, const char *key,
             bool include_deleted) {
    return same_name(h->options, key, row_entry(h, row).key) &&
           counts_in(h, row, section, include_deleted);
}

// Lowers `*best` to the first row of the ring whose first row is `first`
// that lies in section `section`, if the ring holds copies of `key` and
// such a row comes before `*best`.
void walk_ring(const zel_handle *h, size_t first, const char *section, const char *key,
               bool include_deleted, size_t *best) {
    if (!same_name(h->options, key, row_entry(h, first).key)) return;
    for (size_t row = first; row != NO_ROW && row < *best; row = next_copy(h, row)) {
        if (counts_in(h, row, section, include_deleted)) {
            *best = row;
            return;
        }
    }
}

}  // namespace

// One pass over the rows collects the headers the parser marked; their
// names are then copied into one allocation.
int find_sections(zel_handle *h) {
    zel_sections &s = h->sections;
    size_t name_bytes = 0;
    for (size_t i = 0; i < h->entry_count; i++) {
        if (!(h->entries[i].flags & ENTRY_HEADER)) continue;
        if (int rc = reserve_block(h); rc != 0) return rc;
        const char *name;
        size_t len;
        header_name(h->entries[i], &name, &len);
        s.blocks[s.block_count++] = zel_block{i, name};
        name_bytes += len + 1;
    }
    if (s.block_count == 0) return 0;
    s.names = static_cast<char *>(malloc(name_bytes));
    if (s.names == nullptr) return -ENOMEM;
    char *next_name = s.names;
    for (size_t b = 0; b < s.block_count; b++) {
        const char *name;
        size_t len;
        header_name(h->entries[s.blocks[b].row], &name, &len);
        memcpy(next_name, name, len);
        next_name[len] = '\0';
        s.blocks[b].name = next_name;
        next_name += len + 1;
    }
    s.loaded_blocks = s.block_count;
    return 0;
}

namespace {

// The first row of section `section` among the rows of `key` in the index:
// the rings of copies that match `key` lie along the probe from its home
// group in the order of their first rows, after only slots of rings whose
// first rows came earlier still (index.cpp), so a slot whose first row is
// not below the best row so far ends the search.  Each ring is walked in
// row order to its first row in the section.  False when the index cannot
// answer (index_answers).
bool index_find_in(const zel_handle *h, const char *section, NormalKey &key,
                   bool include_deleted, size_t *found) {
    if (!index_answers(h, key)) return false;
    const zel_index *ix = &h->index;
    const uint32_t rows = (uint32_t{1} << ix->row_bits) - 1;
    const uint32_t tag = slot_tag(key.hash, ix->row_bits);
    size_t best = NO_ROW;
    bool probing = true;
    for (size_t g = home_group(key.hash, ix->shift); probing; g = (g + 1) & ix->group_mask) {
        const uint32_t *group = ix->slots + g * GROUP_SLOTS;
        const size_t filled = ix->fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;
        for (uint32_t m = group_match(group, ~rows, tag) & used; m != 0 && probing; m &= m - 1) {
            const size_t first = row_entry(h, (group[__builtin_ctz(m)] & rows) - 1).next;
            if (first >= best) {
                probing = false;
            } else {
                walk_ring(h, first, section, key.key, include_deleted, &best);
            }
        }
        if (filled < GROUP_SLOTS) probing = false;
    }
    // Keys on the wide list may match under the locale's folding whatever
    // their hash.
    for (size_t j = 0; j < ix->wide_count && ix->wide[j] < best; j++) {
        walk_ring(h, ix->wide[j], section, key.key, include_deleted, &best);
    }
    *found = best;
    return true;
}

}  // namespace

size_t find_in_blocks(const zel_handle *h, const char *section, NormalKey &key,
                      bool include_deleted) {
    size_t row;
    if (index_find_in(h, section, key, include_deleted, &row)) return row;
    const size_t rows = h->entry_count + h->added_count;
    for (row = 0; row < rows; row++) {
        if (matches(h, row, section, key.key, include_deleted)) return row;
    }
    return NO_ROW;
}

bool last_block(const zel_handle *h, const char *section, uint32_t *block) {
    const zel_sections &s = h->sections;
    for (size_t b = s.block_count; b > 0; b--) {
        if (same_name(h->options, section, s.blocks[b - 1].name)) {
            *block = static_cast<uint32_t>(b);
            return true;
        }
    }
    *block = 0;
    return section[0] == '\0';
}

int reserve_block(zel_handle *h) {
    zel_sections &s = h->sections;
    if (s.block_count < s.block_capacity) return 0;
    if (s.block_count >= UINT32_MAX - 1) return -ENOMEM;
    const size_t capacity = s.block_capacity != 0 ? 2 * s.block_capacity : BLOCKS_FIRST;
    void *grown = realloc(s.blocks, capacity * sizeof(zel_block));
    if (grown == nullptr) return -ENOMEM;
    s.blocks = static_cast<zel_block *>(grown);
    s.block_capacity = capacity;
    return 0;
}

int reserve_added_blocks(zel_handle *h) {
    zel_sections &s = h->sections;
    if (s.added_capacity >= h->added_capacity) return 0;
    void *grown = realloc(s.added_block, h->added_capacity * sizeof(uint32_t));
    if (grown == nullptr) return -ENOMEM;
    s.added_block = static_cast<uint32_t *>(grown);
    // Rows added before the document had a header are in block 0.
    memset(s.added_block + s.added_capacity, 0,
           (h->added_capacity - s.added_capacity) * sizeof(uint32_t));
    s.added_capacity = h->added_capacity;
    return 0;
}

void free_sections(zel_sections *s) {
    free(s->added_block);
    free(s->blocks);
    free(s->names);
    *s = zel_sections{};
}

namespace {

// Orders the rows of added placed after a row of entries by that row, and
// rows placed after the same one in the order they were added.
int by_anchor(const void *a, const void *b) {
    const auto *x = static_cast<const Anchored *>(a);
    const auto *y = static_cast<const Anchored *>(b);
    if (x->after != y->after) return x->after < y->after ? -1 : 1;
    return x->row < y->row ? -1 : (x->row > y->row ? 1 : 0);
}

}  // namespace

int plan_writes(const zel_handle *h, WritePlan &plan) {
    const zel_sections &s = h->sections;
    if (h->added_count == 0) return 0;
    if (!(h->options & ZEL_SECTIONS) && h->added_after == nullptr) return 0;
    const size_t blocks = s.block_count + 1;
    plan.after = static_cast<size_t *>(malloc(blocks * sizeof(size_t)));
    plan.start = static_cast<size_t *>(calloc(blocks + 1, sizeof(size_t)));
    plan.rows = static_cast<size_t *>(malloc(h->added_count * sizeof(size_t)));
    if (plan.after == nullptr || plan.start == nullptr || plan.rows == nullptr) return -ENOMEM;
    plan.blocks = blocks;
    if (h->added_after != nullptr) {
        for (size_t i = 0; i < h->added_count; i++) {
            if (added_anchor(h, i) != 0) plan.anchored_count++;
        }
        plan.anchored =
            static_cast<Anchored *>(malloc((plan.anchored_count + 1) * sizeof(Anchored)));
        if (plan.anchored == nullptr) return -ENOMEM;
        size_t n = 0;
        for (size_t i = 0; i < h->added_count; i++) {
            if (const size_t after = added_anchor(h, i); after != 0) {
                plan.anchored[n++] = Anchored{after, i};
            }
        }
        qsort(plan.anchored, n, sizeof(Anchored), by_anchor);
    }

    // After the last pair of each loaded block, else after its header; the
    // top block before the first header.  A text without headers gets its
    // pairs at the end, as without sections.
    plan.after[0] = 0;
    for (size_t b = 1; b < blocks; b++) {
        plan.after[b] = b <= s.loaded_blocks ? s.blocks[b - 1].row + 1 : NO_ROW;
    }
    BlockWalk walk(h);
    for (size_t i = 0; i < h->entry_count; i++) {
        const uint32_t b = walk.next(i);
        if (!(h->entries[i].flags & ENTRY_TEXT)) plan.after[b] = i + 1;
    }
    if (s.loaded_blocks == 0) plan.after[0] = h->entry_count;
    // The other added rows grouped by block, each group in the order added.
    for (size_t i = 0; i < h->added_count; i++) {
        if (added_anchor(h, i) == 0) plan.start[block_of(h, h->entry_count + i) + 1]++;
    }
    for (size_t b = 0; b < blocks; b++) plan.start[b + 1] += plan.start[b];
    for (size_t i = 0; i < h->added_count; i++) {
        // start[b] counts up to where block b's rows end, then the loop
        // below moves every start back.
        if (added_anchor(h, i) == 0) plan.rows[plan.start[block_of(h, h->entry_count + i)]++] = i;
    }
    for (size_t b = blocks; b > 0; b--) plan.start[b] = plan.start[b - 1];
    plan.start[0] = 0;
    return 0;
}

}  // namespace zel
