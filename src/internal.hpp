// The document's records (zel_handle and its tables of rows, zel_enum),
// their flag bits, and the small helpers every source uses: errors, the
// free guard, blanks, rows, a handle made and released.  Every private
// header of the document includes it (the key index's four do not: they
// know no row); each opens with what it holds and who uses it:
//
//   load.hpp      the steps of a load (handle.cpp, file.cpp, parser.cpp)
//   key.hpp       keys as lookups see them, and the search (lookup.cpp)
//   sections.hpp  section headers and their blocks (sections.cpp)
//   index_record.hpp  the key index's record, held by the handle
//   hash.hpp, index.hpp, index_enter.hpp   the key index: its hash, slots
//                 and rings, a map of row numbers that reads no field of a
//                 row (index.cpp); probe.hpp the document's side: what it
//                 enters and when, how its lookups read the index
//                 (index_feed.cpp, lookup.cpp, the edits)
//   write.hpp     the one writer (write.cpp, layout.cpp)
//   persist.hpp, journal.hpp   the document put into its file (commit.cpp,
//                 journal.cpp)
//
// Nothing here is exported: everything has hidden visibility, and only the
// zel_ functions are listed in exports.map.
#ifndef ZEL_INTERNAL_HPP
#define ZEL_INTERNAL_HPP

#include "index_record.hpp"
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
                    // of its ring of copies, the first from the last (the
                    // word the document lends the index); until then, in a
                    // loaded pair row, its key's length (key_lengths)
};
// A key's length in `next` when it does not fit there.
constexpr uint32_t KEY_LENGTH_UNKNOWN = UINT32_MAX;
// The cut bits and the next copy live in what would be padding: rows cost
// what they did.
static_assert(sizeof(zel_entry) == 3 * sizeof(void *), "zel_entry grew");

// A section header of a ZEL_SECTIONS handle and the block of lines it opens,
// up to the next header.
struct zel_block {
    size_t row;         // the header's row (entries first, then added)
    const char *name;   // the text between its brackets, trimmed
    uint32_t previous;  // while the table of section names is there: the
                        // block before it whose header has the same name's
                        // bytes, 0 for none (sections.cpp)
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
    uint32_t default_eol;   // ending for new pairs, and for every line unless
                            // ZEL_KEEP_EOL or ZEL_KEEP_LAYOUT keeps each
                            // line's own (and ZEL_REWRITE_EOL does not)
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
    std::atomic<uint8_t> index_state;  // IndexState (probe.hpp): whether the
                                       // index is built, due or neither
    bool key_lengths;       // the `next` of each pair row of entries holds the
                            // length of its key (or KEY_LENGTH_UNKNOWN): set
                            // by the parser, until a build enters the rows
    uint32_t bom;           // bytes of a byte-order mark before the text in
                            // buf, under ZEL_KEEP_LAYOUT: 3 or 0
    zel_sections sections;  // ZEL_SECTIONS only
};

namespace zel {
struct LineWalk;  // enumerate.cpp
}

struct zel_enum {
    zel_handle *handle;
    uint32_t phase;  // 0 walking entries, 1 walking added, 2 walking `rows`,
                     // 3 walking every line in the order written (`lines`)
    size_t next;     // position in that table of the next row to look at
    size_t last;     // 1 + the row last handed out (rows numbered entries
                     // first, then added); 0 before the first
    size_t *rows;    // a cursor over one key's copies (zel_enum_key): their
    size_t row_count;  // rows, in row order; null for a walk of every pair
    zel::LineWalk *lines;  // a cursor over every line (zel_enum_lines): where
                           // it is in the order written; null otherwise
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
constexpr uint8_t ENTRY_HEADER = 0x40;    // a section header (ZEL_SECTIONS)

// Cut bits of a loaded pair row (zel_entry::cuts): trimming overwrote the
// first blank after the key (CUT_KEY) or after the value (CUT_VALUE) with
// NUL; the _TAB bit says that blank was a tab, not a space.
constexpr uint8_t CUT_KEY = 0x01;
constexpr uint8_t CUT_KEY_TAB = 0x02;
constexpr uint8_t CUT_VALUE = 0x04;
constexpr uint8_t CUT_VALUE_TAB = 0x08;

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

constexpr size_t NO_ROW = SIZE_MAX;

// Row `row` of the handle: rows are numbered entries first, then added.
inline zel_entry &row_entry(const zel_handle *h, size_t row) {
    return row < h->entry_count ? h->entries[row] : h->added[row - h->entry_count];
}

// Where row `i` of added is written: 1 + the row of entries it follows, or
// 0 where zel_set would put it (see added_after).
inline size_t added_anchor(const zel_handle *h, size_t i) {
    return i < h->added_after_capacity ? h->added_after[i] : 0;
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

// ---- handle.cpp: a handle made and released, its key lists ----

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

}  // namespace zel

#endif  // ZEL_INTERNAL_HPP
