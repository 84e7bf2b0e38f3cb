// Sections of a ZEL_SECTIONS handle: the header rows found after parsing,
// the block every row belongs to, and lookups restricted to one section.
// Where the pairs added to a section are written is the writer's
// (write.cpp).
//
// A block is a header and the rows after it up to the next header (block 0:
// the rows before the first header).  A section is every block of one name;
// names compare as keys do, in the caller's locale at the time of each call,
// so nothing about them is decided at load but where the headers are.
#include "probe.hpp"

#include <cstring>
#include <strings.h>

namespace zel {
namespace {

constexpr size_t BLOCKS_FIRST = 4;

// The name of a header row, trimmed: [*name, *name + *len).
void header_name(uint32_t options, const zel_entry &e, const char **name, size_t *len) {
    const char *first = skip_blanks(e.key) + 1;  // past the "["
    const char *end = first + strlen(first);
    if (options & ZEL_HEADER_COMMENTS) end = header_comment(first - 1, end);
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

// ---- The section names ----
//
// An open-addressing table, linear probing, at most half full: a cell per
// name (by the bytes of its headers) holding the last block of that name,
// 0 when free; each block links to the block before it of the same bytes
// (zel_block::previous), so a section's blocks are reached from the cells
// of its spellings.  A name's cell lies along the probe from the home of its
// salt (section_salt), which names equal under the handle's comparison
// share, so the last block of a section is the last among the cells along
// that probe whose names match, up to the first free cell.

constexpr size_t NAMES_FIRST = 16;

size_t name_home(const zel_index *ix, uint64_t salt) {
    return static_cast<size_t>(salt >> 17) & ix->names_mask;
}

// Puts block `block` into the table, in the cell of its name's bytes
// (`key` may hold the salt of the name).
void put_name(zel_handle *h, uint32_t block, const NormalKey *key = nullptr) {
    zel_index *ix = &h->index;
    const char *name = block_name(h, block);
    bool wide;
    const uint64_t salt = key != nullptr && salted_for(*key, name)
                              ? key->salt
                              : section_salt(ix, h->options, name, strlen(name), &wide);
    for (size_t c = name_home(ix, salt);; c = (c + 1) & ix->names_mask) {
        uint32_t &cell = ix->names[c];
        if (cell == 0) {
            cell = block;
            h->sections.blocks[block - 1].previous = 0;
            ix->names_used++;
            return;
        }
        // Blocks are put in rising order (fill_names, then each added
        // one); a block the table holds already is left as it is.
        if (strcmp(block_name(h, cell), name) == 0) {
            if (block > cell) {
                h->sections.blocks[block - 1].previous = cell;
                cell = block;
            }
            return;
        }
    }
}

// A table of `cells` cells holding every block of the handle.  0 or
// -ENOMEM, with the table as it was.
int fill_names(zel_handle *h, size_t cells) {
    zel_index *ix = &h->index;
    auto *names = static_cast<uint32_t *>(calloc(cells, sizeof(uint32_t)));
    if (names == nullptr) return -ENOMEM;
    free(ix->names);
    ix->names = names;
    ix->names_mask = cells - 1;
    ix->names_used = 0;
    for (size_t b = 1; b <= h->sections.block_count; b++) put_name(h, static_cast<uint32_t>(b));
    return 0;
}

// The last block of `section` through the table, or false when the table
// cannot answer exactly: there is none, or the caller's locale does not
// fold as the index does.
bool indexed_last_block(const zel_handle *h, const char *section, uint32_t *block,
                        const NormalKey *key) {
    const zel_index *ix = &h->index;
    if (ix->names == nullptr) return false;
    bool wide = key != nullptr && key->salt_wide;
    const uint64_t salt = key != nullptr && salted_for(*key, section)
                              ? key->salt
                              : section_salt(ix, h->options, section, strlen(section), &wide);
    if (!(h->options & ZEL_CASE_SENSITIVE) && !locale_fits(ix, wide)) return false;
    uint32_t last = 0;
    for (size_t c = name_home(ix, salt); ix->names[c] != 0; c = (c + 1) & ix->names_mask) {
        const uint32_t b = ix->names[c];
        if (b > last && same_name(h->options, section, block_name(h, b))) last = b;
    }
    *block = last;
    return true;
}

// Calls each(block) for every block of `section`, through the table:
// block 0 for the section "", then the blocks of each spelling of the name,
// last first.  False, with nothing called, when the table cannot answer
// exactly (indexed_last_block).
template <typename Each>
bool indexed_blocks(const zel_handle *h, const char *section, Each each) {
    const zel_index *ix = &h->index;
    if (ix->names == nullptr) return false;
    bool wide = false;
    const uint64_t salt = section_salt(ix, h->options, section, strlen(section), &wide);
    if (!(h->options & ZEL_CASE_SENSITIVE) && !locale_fits(ix, wide)) return false;
    if (section[0] == '\0') each(0);
    for (size_t c = name_home(ix, salt); ix->names[c] != 0; c = (c + 1) & ix->names_mask) {
        if (!same_name(h->options, section, block_name(h, ix->names[c]))) continue;
        for (uint32_t b = ix->names[c]; b != 0; b = h->sections.blocks[b - 1].previous) each(b);
    }
    return true;
}

}  // namespace

size_t section_blocks(const zel_handle *h, const char *section, uint32_t *out) {
    size_t n = 0;
    auto each = [&](uint32_t b) {
        if (out != nullptr) out[n] = b;
        n++;
    };
    if (!indexed_blocks(h, section, each)) {
        if (section[0] == '\0') each(0);
        const zel_sections &s = h->sections;
        for (size_t b = 1; b <= s.block_count; b++) {
            if (same_name(h->options, section, s.blocks[b - 1].name)) each(static_cast<uint32_t>(b));
        }
    }
    return n;
}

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
        header_name(h->options, h->entries[i], &name, &len);
        s.blocks[s.block_count++] = zel_block{i, name, 0};
        name_bytes += len + 1;
    }
    if (s.block_count == 0) return 0;
    s.names = static_cast<char *>(malloc(name_bytes));
    if (s.names == nullptr) return -ENOMEM;
    char *next_name = s.names;
    for (size_t b = 0; b < s.block_count; b++) {
        const char *name;
        size_t len;
        header_name(h->options, h->entries[s.blocks[b].row], &name, &len);
        memcpy(next_name, name, len);
        next_name[len] = '\0';
        s.blocks[b].name = next_name;
        next_name += len + 1;
    }
    s.loaded_blocks = s.block_count;
    return 0;
}

int index_names(zel_handle *h) {
    if (h->sections.block_count == 0) return 0;
    size_t cells = NAMES_FIRST;
    while (cells / 2 < h->sections.block_count + 1) cells *= 2;
    return fill_names(h, cells);
}

void index_name(zel_handle *h, uint32_t block, const NormalKey &key) {
    zel_index *ix = &h->index;
    if (ix->slots == nullptr) return;  // no index: the blocks are scanned
    if (ix->names != nullptr && (ix->names_used + 1) * 2 <= ix->names_mask + 1) {
        put_name(h, block, &key);
        return;
    }
    // A larger table, with every block (this one is among them).  Without
    // one the blocks are scanned, until an add makes it again.
    size_t cells = ix->names != nullptr ? 2 * (ix->names_mask + 1) : NAMES_FIRST;
    while (cells / 2 < h->sections.block_count + 1) cells *= 2;
    if (fill_names(h, cells) != 0) {
        free(ix->names);
        ix->names = nullptr;
        ix->names_mask = 0;
        ix->names_used = 0;
    }
}

size_t find_in_blocks(const zel_handle *h, const char *section, NormalKey &key,
                      bool include_deleted, size_t *first) {
    if (first != nullptr) *first = NO_ROW;
    if (index_ready(h)) {
        bool wide;
        const uint64_t salt =
            section_salt(&h->index, h->options, section, strlen(section), &wide);
        if (index_answers(h, key, salt, wide)) {
            key.salt_of = section;
            key.salt_wide = wide;
            IndexHit hit;
            const uint32_t options = h->options;
            probe_slots(h, key.hash, include_deleted, hit, [&](size_t row) {
                return same_key(h, key.key, row) &&
                       same_name(options, section, block_name(h, block_of(h, row)));
            });
            if (first != nullptr) *first = hit.first;
            return hit.row;
        }
    }
    const size_t rows = h->entry_count + h->added_count;
    for (size_t row = 0; row < rows; row++) {
        if (matches(h, row, section, key.key, include_deleted)) return row;
    }
    return NO_ROW;
}

bool last_block(const zel_handle *h, const char *section, uint32_t *block, const NormalKey *key) {
    const zel_sections &s = h->sections;
    if (indexed_last_block(h, section, block, key)) return *block != 0 || section[0] == '\0';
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

}  // namespace zel

using namespace zel;

extern "C" int zel_section_name_valid(const char *name) {
    return name != nullptr && is_safe_section(name) ? 1 : 0;
}
