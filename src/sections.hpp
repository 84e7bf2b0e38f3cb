// Section headers and the blocks of lines they open, of a ZEL_SECTIONS
// handle (sections.cpp): which line is a header, the block of a row, section
// names, and lookups in one section.  Used by the parser, the edits and
// queries that take a section, the index (which enters a row under its
// section's name) and the writer (which places added rows by block).
#ifndef ZEL_SECTIONS_HPP
#define ZEL_SECTIONS_HPP

#include "key.hpp"

namespace zel {

// Where a header's comment starts under ZEL_HEADER_COMMENTS: the first ";"
// or "#" after a blank in [first, end), or `end`.
inline const char *header_comment(const char *first, const char *end) {
    for (const char *p = first + 1; p < end; p++) {
        if ((*p == ';' || *p == '#') && is_blank(p[-1])) return p;
    }
    return end;
}

// True when a line whose first non-blank byte is at `first` and which ends
// at `end` is a section header: it starts with "[" and its last non-blank
// byte (before a comment, with `comments`) is "]".
inline bool is_header_line(const char *first, const char *end, bool comments = false) {
    if (*first != '[') return false;
    if (comments) end = header_comment(first, end);
    while (end > first + 1 && is_blank(end[-1])) end--;
    return end > first + 1 && end[-1] == ']';
}

// Makes the blocks of a parsed ZEL_SECTIONS handle from the header rows the
// parser marked ENTRY_HEADER.  0 or -ENOMEM.
[[nodiscard]] int find_sections(zel_handle *handle);

// The block of row `row` (entries first, then added): for a loaded row, the
// number of loaded headers at or before it (a binary search).
inline uint32_t block_of(const zel_handle *h, size_t row) {
    const zel_sections &s = h->sections;
    if (row >= h->entry_count) {
        return s.added_block != nullptr ? s.added_block[row - h->entry_count] : 0;
    }
    size_t low = 0, high = s.loaded_blocks;  // headers below `low` are at or before it
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (s.blocks[mid].row <= row) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<uint32_t>(low);
}

// The blocks of the rows of entries, one after the other: next(i) for
// i = 0, 1, ... gives the block of row i without a search.
class BlockWalk {
public:
    explicit BlockWalk(const zel_handle *h) : s_(h->sections) {}
    uint32_t next(size_t row) {
        if (b_ < s_.loaded_blocks && s_.blocks[b_].row == row) b_++;
        return static_cast<uint32_t>(b_);
    }

private:
    const zel_sections &s_;
    size_t b_ = 0;
};

// The name of the section block `block` belongs to ("" for block 0).
inline const char *block_name(const zel_handle *h, uint32_t block) {
    return block == 0 ? "" : h->sections.blocks[block - 1].name;
}

// Section names compare as keys do: byte for byte under ZEL_CASE_SENSITIVE,
// else ignoring case in the caller's locale.
inline bool same_name(uint32_t options, const char *a, const char *b) {
    return (options & ZEL_CASE_SENSITIVE) ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// True when a section name could be written as a header that reads back as
// that name alone: no "]", CR or LF.
inline bool is_safe_section(const char *name) { return strpbrk(name, "]\r\n") == nullptr; }

// The checks and the name of every _in call: 0 with `name` the section as
// names are matched (trimmed), or -EINVAL for a null handle or section, a
// handle without ZEL_SECTIONS or a name that is not safe (-ENOMEM when a
// trimmed copy cannot be made).  Under ZEL_HEADER_COMMENTS a name holding a
// ';' or '#' after a blank is not safe either: its header would read back
// as a shorter one before a comment, or as text.  Inline, as normalize_key:
// zel_get_in is a lookup.
[[nodiscard]] inline int normalize_section(const zel_handle *handle, const char *section,
                                           NormalKey &name) {
    if (handle == nullptr || section == nullptr || !(handle->options & ZEL_SECTIONS)) {
        return -EINVAL;
    }
    if (!is_safe_section(section)) return -EINVAL;
    if (int rc = normalize_key(ZEL_TRIM_KEYS, section, name); rc != 0) return rc;
    if (handle->options & ZEL_HEADER_COMMENTS) {
        const char *end = name.key + name.len;
        if (header_comment(name.key, end) != end) return -EINVAL;
    }
    return 0;
}

// find_in_section in a handle with headers.
[[nodiscard]] size_t find_in_blocks(const zel_handle *handle, const char *section,
                                    NormalKey &key, bool include_deleted, size_t *first);

// The row of the first visible pair (with `include_deleted`, the first pair
// row) of section `section` whose key matches `key`; NO_ROW when none does.
// `*first`, when asked for, is as for find_pair.  Inline: zel_set and
// zel_unset come through it to find_pair in every handle without headers.
[[nodiscard]] inline size_t find_in_section(const zel_handle *handle, const char *section,
                                            NormalKey &key, bool include_deleted,
                                            size_t *first = nullptr) {
    if (handle->sections.block_count == 0 && section[0] == '\0') {
        // Without headers every row is in the section "".
        return find_pair(handle, key, include_deleted, first);
    }
    if (handle->sections.block_count != 0) {
        return find_in_blocks(handle, section, key, include_deleted, first);
    }
    if (first != nullptr) *first = NO_ROW;
    return NO_ROW;
}

// The last block of section `section`; false when the document has none.
// `key`, when given, may hold the section's salt from a lookup before.
[[nodiscard]] bool last_block(const zel_handle *handle, const char *section, uint32_t *block,
                              const NormalKey *key = nullptr);

// The blocks of section `section` (block 0 among them for the section ""),
// in no set order, into `out` when it is not null, which has room for as
// many as a call with a null `out` counts; returns how many.  Through the
// table of section names where it answers, at the cost of the section's
// blocks; else by a scan of the headers' names (not of the rows).
[[nodiscard]] size_t section_blocks(const zel_handle *handle, const char *section, uint32_t *out);

// Room for one more block, and in added_block for the added rows up to
// added_capacity.  0 or -ENOMEM, with the sections as they were.
[[nodiscard]] int reserve_block(zel_handle *handle);
[[nodiscard]] int reserve_added_blocks(zel_handle *handle);

void free_sections(zel_sections *sections);

// ---- The section names, beside the key index ----

// Makes the table of section names of a handle with headers, at the
// index's first build (nothing without headers).  0 or -ENOMEM.
[[nodiscard]] int index_names(zel_handle *handle);

// Enters new block `block`, added, as the last of its name, while the index
// is there (`key` may hold the salt of its name, salted_for).  When the
// table must grow and cannot, it goes, and the blocks are scanned until a
// later add makes it again: the add itself stands.
void index_name(zel_handle *handle, uint32_t block, const NormalKey &key);

}  // namespace zel

#endif  // ZEL_SECTIONS_HPP
