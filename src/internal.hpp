// Records and helpers shared by the library's sources.  Nothing here is
// exported: everything has hidden visibility, and only the zel_ functions
// are listed in exports.map.  The key index's slot format, hash and probe
// are in index.hpp.
#ifndef ZEL_INTERNAL_HPP
#define ZEL_INTERNAL_HPP

#include "zel.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>
#include <strings.h>

// ---- The records ----

// One row of a table.  Its first two members have the layout of zel_item,
// so the enumeration can hand out a pointer to the row itself (enumerate.cpp
// checks it).
struct zel_entry {
    char *key;      // the key, or the whole text of a text line
    char *value;    // the value; null for a text line
    uint8_t flags;  // ENTRY_* bits
    uint8_t eol;    // zel_eol of the line
    uint8_t cuts;   // CUT_* bits: what trimming cut from a loaded line (set
                    // by the parser under ZEL_KEEP_LAYOUT only; else unset)
    uint32_t next;  // once the key index has entered the row: the next row
                    // of its ring of copies, the first from the last; until
                    // then, in a loaded pair row, its key's length
};
// A key's length in `next` when it does not fit there.
constexpr uint32_t KEY_LENGTH_UNKNOWN = UINT32_MAX;
// The cut bits and the next copy live in what would be padding: rows cost
// what they did.
static_assert(sizeof(zel_entry) == 3 * sizeof(void *), "zel_entry grew");

// The key index of a handle (index.hpp draws its slots): an open-addressing
// table of the pair rows, each slot for a ring of copies of one key (rows
// whose keys have the same bytes), built at the second lookup of a document
// with enough lines and kept up to date by every edit (index.hpp, "When the
// index is built").  All fields are zero when there is none.
struct zel_index {
    const int *c_tolower;   // the C locale's tolower() table, which never changes
    uint32_t *slots;        // groups of GROUP_SLOTS slots, each filled from its
                            // start: tag << row_bits | (ring's last row + 1)
    uint8_t *fill;          // how many slots of each group are filled
    void *memory;           // the allocation that holds both, slots aligned in it
    size_t group_mask;      // groups - 1 (a power of two)
    uint32_t shift;         // 32 - log2(groups): the hash's top bits pick the home group
    uint32_t row_bits;      // low bits of a slot that hold row + 1; the tag, low
                            // bits of the key's hash, fills the rest
    size_t used;            // filled slots: rings
    uint32_t *resume;       // for the first row of each ring of entries: where
    size_t resume_count;    // the search for its first visible row resumes
                            // (index.hpp); made only when rings grow
    bool key_lengths;       // the `next` of each pair row of entries holds the
                            // length of its key (or KEY_LENGTH_UNKNOWN): set
                            // by the parser, until a build enters the rows
    // How keys hash, fixed at the first build until the index is freed:
    bool hashing;           // seed and fold are set
    bool fold_fits;         // fold folds ASCII as the hash's words do (the
                            // locale folds ASCII as plain ASCII does), and
                            // strcasecmp folds bytes as `lower` does
    bool fold_is_c;         // lower is the C locale's table
    uint64_t seed[2];       // the secret the hash is keyed with, drawn afresh
    uint8_t fold[256];      // each byte's class under `lower`
    int32_t lower[256];     // tolower() of each byte in the locale of that build
    size_t wide_rows;       // rows entered whose key or section name has a byte
                            // above 0x7F, in a case-insensitive handle
    // The section names (sections.cpp), in a handle with headers: for each
    // name, by the bytes of its headers, its last block; 0 marks a free cell.
    uint32_t *names;
    size_t names_mask;      // cells - 1 (a power of two)
    size_t names_used;
};

// A section header of a ZEL_SECTIONS handle and the block of lines it opens,
// up to the next header.
struct zel_block {
    size_t row;        // the header's row (entries first, then added)
    const char *name;  // the text between its brackets, trimmed
};

// The blocks of a ZEL_SECTIONS handle (sections.cpp).  Block 0 holds the
// rows before the first header (the section ""); block b > 0 is opened by
// the header blocks[b - 1].  The loaded headers come first, in row order,
// so the block of a row of entries is found from them; added rows keep
// theirs.  All fields are zero until the document has a header: rows cost
// nothing more, and a handle whose text has none pays nothing at all.
struct zel_sections {
    uint32_t *added_block;    // block of each row of added; null: all 0
    size_t added_capacity;    // rows allocated in added_block
    zel_block *blocks;        // loaded headers in text order, then added ones
    size_t block_count;
    size_t block_capacity;
    size_t loaded_blocks;     // blocks opened by headers of the text
    char *names;              // the loaded headers' names, one allocation
};

// A handle is made zeroed (calloc) and filled in one part at a time, and
// every step leaves it in a state free_handle can release: each pointer is
// null or owns what it points to, and each count covers only rows that are
// filled in.  Every loader relies on it to give up at any point with
// free_handle alone; every change to the handle must keep it so.
struct zel_handle {
    FILE *file;             // read-write stream on the file; null in memory
    char *path;             // copy of the loader's path; null in memory
    uint32_t options;       // option bits given at load
    char *buf;              // the text plus one NUL, cut in place by the parser
    size_t len;             // text bytes in buf
    char **verbatim_keys;   // private copy of the verbatim-key list, or null
    uint32_t default_eol;   // ending for new pairs, and for all lines without
                            // ZEL_KEEP_EOL
    zel_entry *entries;     // one row per line of the text, never reallocated
    size_t entry_count;
    size_t entry_capacity;  // rows allocated in entries
    zel_entry *added;       // rows made by zel_set for new keys, and by zel_add
    size_t added_count;
    size_t added_capacity;
    size_t *added_after;    // per row of added: 1 + the row of entries it is
                            // written right after (a copy zel_add placed after
                            // the key's last copy), 0 where zel_set would put
                            // it; null, and rows beyond added_after_capacity
                            // 0, until a zel_add places one so
    size_t added_after_capacity;
    size_t visible_count;   // visible pairs in both tables
    size_t loaded_pairs;    // pair rows of entries, deleted or not: fixed at load
    size_t owned_values;    // values given private copies by zel_set so far
                            // (0: no row of entries owns its value)
    zel_index index;        // rows are numbered entries first, then added
    std::atomic<uint8_t> index_state;  // IndexState (index.hpp): whether the
                                       // index is built, due or neither
    uint32_t bom;           // bytes of a byte-order mark before the text in
                            // buf, under ZEL_KEEP_LAYOUT: 3 or 0
    zel_sections sections;  // ZEL_SECTIONS only
};

struct zel_enum {
    zel_handle *handle;
    uint32_t phase;  // 0 walking entries, 1 walking added, 2 walking `rows`
    size_t next;     // position in that table of the next row to look at
    size_t last;     // 1 + the row last handed out (rows numbered entries
                     // first, then added); 0 before the first
    size_t *rows;    // a cursor over one key's copies (zel_enum_key): their
    size_t row_count;  // rows, in row order; null for a walk of every pair
};

namespace zel {

// ---- Shared constants and small helpers ----

// Entry flag bits.
constexpr uint8_t ENTRY_DELETED = 0x01;   // removed by zel_unset
constexpr uint8_t ENTRY_TEXT = 0x02;      // not a pair: key holds the line
constexpr uint8_t ENTRY_OWNED = 0x04;     // value is a private allocation
constexpr uint8_t ENTRY_VERBATIM = 0x08;  // value is never trimmed
constexpr uint8_t ENTRY_JOINT = 0x10;     // the value was allocated with the
                                          // key (added rows): not freed alone
constexpr uint8_t ENTRY_CHANGED = 0x20;   // set to another value since load

// Cut bits of a loaded pair row (zel_entry::cuts): trimming overwrote the
// first blank after the key (CUT_KEY) or after the value (CUT_VALUE) with
// NUL; the _TAB bit says that blank was a tab, not a space.
constexpr uint8_t CUT_KEY = 0x01;
constexpr uint8_t CUT_KEY_TAB = 0x02;
constexpr uint8_t CUT_VALUE = 0x04;
constexpr uint8_t CUT_VALUE_TAB = 0x08;
constexpr uint8_t ENTRY_HEADER = 0x40;    // a section header (ZEL_SECTIONS)

constexpr uint32_t EOL_MAX = ZEL_EOL_CRLF;
constexpr const char *eol_bytes[] = {"\n", "\r", "\r\n"};
constexpr size_t eol_length[] = {1, 1, 2};

// A 1 in every byte of a word: times a byte, that byte in every lane.
constexpr uint64_t ONES = 0x0101010101010101ull;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first character of `s` that is not a blank (char or const char).
template <typename Char>
inline Char *skip_blanks(Char *s) {
    while (is_blank(*s)) s++;
    return s;
}

inline bool is_visible(const zel_entry &e) {
    return (e.flags & (ENTRY_DELETED | ENTRY_TEXT)) == 0;
}

// The negated errno left by a failed call, never 0 even if errno was.
inline int errno_result(int fallback = EIO) {
    return -(errno != 0 ? errno : fallback);
}

// Frees with free() when it goes out of scope, unless released.
template <typename T>
class FreeGuard {
public:
    explicit FreeGuard(T *p = nullptr) : p_(p) {}
    ~FreeGuard() { free(p_); }
    FreeGuard(const FreeGuard &) = delete;
    FreeGuard &operator=(const FreeGuard &) = delete;
    T *get() const { return p_; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_;
};

// ---- handle.cpp: the text buffer, the key lists, release ----

// Allocates the buffer for `length` bytes of text and its NUL; the caller
// fills the text.  Null when memory runs out or the size cannot be
// represented.
[[nodiscard]] char *alloc_text(size_t length);

// Key-list copies owned by a handle.
[[nodiscard]] char **copy_key_list(const char *const *list);
void free_key_list(char **list);

// True when `key` is one of the handle's verbatim keys (exact bytes).
[[nodiscard]] bool is_verbatim(const zel_handle *handle, const char *key);

// Frees a handle and everything it owns, without touching its file.  Safe
// at any step of a handle's construction (see zel_handle).
void free_handle(zel_handle *handle);

// The start every loader shares: a zeroed handle holding `options` and a
// private copy of the verbatim-key list (none when null).  Null, with errno
// ENOMEM, when memory runs out.
[[nodiscard]] zel_handle *new_handle(uint32_t options, const char *const *verbatim_keys);

// A loader's failure: frees `handle` (may be null) with everything it owns,
// sets errno to -rc, and returns null.  The caller has closed the file.
[[nodiscard]] zel_handle *fail_load(zel_handle *handle, int rc);

// Has the kernel back a large block's pages at once (memory.cpp).
void prefault_large_block(void *block, size_t bytes);

// ---- file.cpp: the file a handle holds ----

// Lets go of the file open on `fd`: unlocks it when `options` has ZEL_LOCK,
// then closes `file`, the stream over `fd`, or `fd` itself when no stream
// was made yet.  Failures are of no use to any caller and are not reported.
void close_file(uint32_t options, FILE *file, int fd);

// ---- parser.cpp: the text cut into the table of entries ----

// Splits handle->buf into handle->entries.  Returns 0, -ENOMEM when the
// table cannot be allocated, -EINVAL when the text holds a NUL byte.
[[nodiscard]] int parse_buffer(zel_handle *handle);

// The same for a text still to be copied: the handle->len bytes at `data`
// are copied into handle->buf by the first pass.
[[nodiscard]] int copy_and_parse(zel_handle *handle, const char *data);

// ---- lookup.cpp: keys as lookups see them, and the search ----

// A key ready to be searched for: the caller's key, or a trimmed private
// copy that is freed when this goes out of scope.
class NormalKey {
public:
    NormalKey() = default;
    ~NormalKey() {
        if (copy_ != nullptr) free(copy_);
    }
    NormalKey(const NormalKey &) = delete;
    NormalKey &operator=(const NormalKey &) = delete;
    const char *key = nullptr;
    size_t len = 0;         // strlen(key)
    uint64_t hash = 0;      // key_hash of it, once `hashed`, from `salt`
    uint64_t salt = 0;
    bool wide = false;
    bool hashed = false;

private:
    friend int copy_trimmed_key(const char *, size_t, NormalKey &);
    char *copy_ = nullptr;
};

// The slow part of normalize_key: a private copy of the first `len` bytes
// of `key` less its trailing blanks.  0 or -ENOMEM.
[[nodiscard]] int copy_trimmed_key(const char *key, size_t len, NormalKey &out);

// Fills `out` with `key` as lookups see it (trimmed under ZEL_TRIM_KEYS).
// Returns 0, or -ENOMEM when the trimmed copy cannot be made.  Inline: only
// a key with trailing blanks to cut needs a copy.
[[nodiscard]] inline int normalize_key(uint32_t options, const char *key,
                                       NormalKey &out) {
    const bool trim = options & ZEL_TRIM_KEYS;
    if (trim) key = skip_blanks(key);
    const size_t n = strlen(key);
    if (trim && n != 0 && is_blank(key[n - 1])) return copy_trimmed_key(key, n, out);
    out.key = key;
    out.len = n;
    return 0;
}

// Index of the first pair row of `table` whose key matches `key` under the
// handle's case rule, skipping deleted rows unless `include_deleted`; -1 when
// none matches.
[[nodiscard]] ptrdiff_t find_entry(uint32_t options, const zel_entry *table,
                                   size_t count, const char *key,
                                   bool include_deleted);

constexpr size_t NO_ROW = SIZE_MAX;

// Row `row` of the handle: rows are numbered entries first, then added.
inline zel_entry &row_entry(const zel_handle *h, size_t row) {
    return row < h->entry_count ? h->entries[row] : h->added[row - h->entry_count];
}

// The row of the first visible pair (or, with `include_deleted`, the first
// pair row) of the handle whose key matches `key`, searching entries, then
// added; NO_ROW when none matches.  Uses the index where it gives the same
// answer as the linear rules of find_entry; then `*first`, when asked for,
// is the first row of the found row's ring (for index_unset), else NO_ROW.
// Keeps the key's hash in `key` for a later index_insert.
[[nodiscard]] size_t find_pair(const zel_handle *handle, NormalKey &key,
                               bool include_deleted, size_t *first = nullptr);

// ---- sections.cpp: section headers and the blocks they open ----

// True when a line whose first non-blank byte is at `first` and which ends
// at `end` is a section header: it starts with "[" and its last non-blank
// byte is "]".
inline bool is_header_line(const char *first, const char *end) {
    if (*first != '[') return false;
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
// trimmed copy cannot be made).  Inline, as normalize_key: zel_get_in is a
// lookup.
[[nodiscard]] inline int normalize_section(const zel_handle *handle, const char *section,
                                           NormalKey &name) {
    if (handle == nullptr || section == nullptr || !(handle->options & ZEL_SECTIONS)) {
        return -EINVAL;
    }
    if (!is_safe_section(section)) return -EINVAL;
    return normalize_key(ZEL_TRIM_KEYS, section, name);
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

// ---- enumerate.cpp: the copies of one key ----

// The last visible pair row, in row order, whose key matches `key`, among
// the rows of section `section` (of every section for a null one); NO_ROW
// when there is none.  Where the key index answers it reads the rings of
// the key's copies, not the document.
[[nodiscard]] size_t last_copy(const zel_handle *handle, const char *section, NormalKey &key);

// Where row `i` of added is written: 1 + the row of entries it follows, or
// 0 where zel_set would put it (see added_after).
inline size_t added_anchor(const zel_handle *h, size_t i) {
    return i < h->added_after_capacity ? h->added_after[i] : 0;
}

// The last block of section `section`; false when the document has none.
[[nodiscard]] bool last_block(const zel_handle *handle, const char *section, uint32_t *block);

// Room for one more block, and in added_block for the added rows up to
// added_capacity.  0 or -ENOMEM, with the sections as they were.
[[nodiscard]] int reserve_block(zel_handle *handle);
[[nodiscard]] int reserve_added_blocks(zel_handle *handle);

void free_sections(zel_sections *sections);

// ---- layout.cpp: the byte-order mark ZEL_KEEP_LAYOUT keeps ----

// The length of the UTF-8 byte-order mark that starts the `n` bytes at
// `text`, under ZEL_KEEP_LAYOUT: 3, else 0.
[[nodiscard]] size_t bom_length(uint32_t options, const char *text, size_t n);

// parse_buffer for a file handle loaded with ZEL_KEEP_LAYOUT: a byte-order
// mark is moved out of the text first.  0 or an error of parse_buffer.
[[nodiscard]] int parse_keeping_layout(zel_handle *handle);

// ---- commit.cpp: the file rewritten ----

// Overwrites the file of `file` with the `size` bytes at `doc`, in place:
// reserves the space, writes from offset 0, cuts the file to length and
// syncs it.  0 or the negated errno of the first failing step; `*touched`
// tells whether writing had begun (before it, the file keeps its bytes and
// length).  Commit and the journal's recovery (journal.cpp) both use it.
[[nodiscard]] int rewrite_file(FILE *file, const char *doc, size_t size, bool *touched);

}  // namespace zel

#endif  // ZEL_INTERNAL_HPP
