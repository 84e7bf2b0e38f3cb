// Records and helpers shared by the library's sources.  Nothing here is
// exported: everything has hidden visibility, and only the zel_ functions
// are listed in exports.map.
#ifndef ZEL_INTERNAL_HPP
#define ZEL_INTERNAL_HPP

#include "zel.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>
#include <strings.h>

// One row of a table.  Its first two members have the layout of zel_item,
// so the enumeration can hand out a pointer to the row itself (enumerate.cpp
// checks it).
struct zel_entry {
    char *key;      // the key, or the whole text of a text line
    char *value;    // the value; null for a text line
    uint8_t flags;  // ENTRY_* bits
    uint8_t eol;    // zel_eol of the line
};

// The key index of a handle (index.cpp): an open-addressing table of the
// rows that hold pairs, built at load once the text has enough lines and
// kept up to date by every edit.  All fields are zero when there is none.
struct zel_index {
    const int *c_tolower;   // the C locale's tolower() table, which never changes
    uint32_t *slots;        // groups of GROUP_SLOTS slots, each filled from its
                            // start: tag << row_bits | (row + 1)
    uint8_t *fill;          // how many slots of each group are filled
    void *memory;           // the allocation that holds both, slots aligned in it
    size_t group_mask;      // groups - 1 (a power of two)
    uint32_t shift;         // 32 - log2(groups): the hash's top bits pick the home group
    uint32_t row_bits;      // low bits of a slot that hold row + 1; the tag, low
                            // bits of the key's hash, fills the rest
    size_t used;            // filled slots
    uint32_t *wide;         // rows whose keys hold bytes above 0x7F, in row order
    size_t wide_count;      // (case-insensitive handles only: never hashed)
    size_t wide_capacity;
};

// A handle is made zeroed (calloc) and filled in one part at a time, and
// every step leaves it in a state free_handle can release: each pointer is
// null or owns what it points to, and each count covers only rows that are
// filled in.  Every loader relies on it to give up at any point with
// free_handle alone; every change to the handle must keep it so.
struct zel_handle {
    FILE *file;            // read-write stream on the file; null in memory
    char *path;            // copy of the loader's path; null in memory
    uint32_t options;      // option bits given at load
    char *buf;             // the text plus one NUL, cut in place by the parser
    size_t len;            // text bytes in buf
    char **verbatim_keys;  // private copy of the verbatim-key list, or null
    uint32_t default_eol;  // ending for new pairs, and for all lines without
                           // ZEL_KEEP_EOL
    zel_entry *entries;    // one row per line of the text, never reallocated
    size_t entry_count;
    size_t line_capacity;  // rows allocated in entries
    zel_entry *added;      // rows made by zel_set for new keys
    size_t added_count;
    size_t added_capacity;
    size_t visible_count;  // visible pairs in both tables
    size_t owned_values;   // values given private copies by zel_set so far
                           // (0: no row of entries owns its value)
    zel_index index;       // rows are numbered entries first, then added
};

struct zel_enum {
    zel_handle *handle;
    uint32_t phase;  // 0 walking entries, 1 walking added
    size_t next;     // position in that table of the next row to look at
};

namespace zel {

// Entry flag bits.
constexpr uint8_t ENTRY_DELETED = 0x01;   // removed by zel_unset
constexpr uint8_t ENTRY_TEXT = 0x02;      // not a pair: key holds the line
constexpr uint8_t ENTRY_OWNED = 0x04;     // value is a private allocation
constexpr uint8_t ENTRY_VERBATIM = 0x08;  // value is never trimmed
constexpr uint8_t ENTRY_JOINT = 0x10;     // the value was allocated with the
                                          // key (added rows): not freed alone

// Bytes of zeroed padding after the text's final NUL, so that the parser
// may read the text 16 bytes at a time up to and past its end.
constexpr size_t TEXT_PADDING = 16;

constexpr uint32_t EOL_MAX = ZEL_EOL_CRLF;
constexpr const char *eol_bytes[] = {"\n", "\r", "\r\n"};
constexpr size_t eol_length[] = {1, 1, 2};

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
    uint64_t hash = 0;      // key_hash of it, once `hashed`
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

// Allocates the buffer for `length` bytes of text: the text, its NUL and
// TEXT_PADDING zero bytes.  The caller fills the text.  Null when memory
// runs out or the size cannot be represented.
[[nodiscard]] char *alloc_text(size_t length);

// The first visible pair (or, with `include_deleted`, the first pair row) of
// the handle whose key matches `key`, searching entries, then added; null
// when none matches.  Uses the index where it gives the same answer as the
// linear rules of find_entry.
// Keeps the key's hash in `key` for a later index_insert.
[[nodiscard]] zel_entry *find_pair(const zel_handle *handle, NormalKey &key,
                                   bool include_deleted);

// ---- The key index (index.cpp) ----

// Documents with fewer rows than this are searched linearly: below it an
// index does not pay for itself.
constexpr size_t INDEX_MIN_ROWS = 24;

namespace hash {
constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = 0x8080808080808080ull;
constexpr uint64_t MUL1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t MUL2 = 0xD6E8FEB86659FD93ull;

// OR-ed into each word of a key to fold case: bit 0x20 of every byte set
// makes every ASCII capital its small letter.  A few other bytes merge too
// ("@" with "`", "[" with "{", control bytes with punctuation): harmless in
// a hash whose candidates are always confirmed, and one OR instead of a
// range test per byte.
constexpr uint64_t FOLD = ONES * 0x20;

inline uint64_t load64(const char *p) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
}

inline uint64_t load32(const char *p) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}
}  // namespace hash

// The hash of `len` bytes of key under the handle's case rule (ASCII letters
// folded unless ZEL_CASE_SENSITIVE: keys equal but for the case of ASCII
// letters hash alike).  `*wide` is set when a byte is above
// 0x7F.  Inline: the parser hashes every key of the text.
inline uint64_t key_hash(uint32_t options, const char *key, size_t len, bool *wide) {
    using namespace hash;
    const uint64_t fold = options & ZEL_CASE_SENSITIVE ? 0 : FOLD;
    uint64_t h = (len + 1) * MUL1;
    uint64_t seen = 0;
    size_t i = 0;
    // Whole words, then the last bytes as one (overlapping) word: every byte
    // is read at least once and nothing beyond the key.
    for (; i + 8 < len; i += 8) {
        const uint64_t w = load64(key + i);
        seen |= w;
        h = (h ^ (w | fold)) * MUL1;  // the top bits depend on every bit so far
    }
    uint64_t w;
    if (len >= 8) {
        w = load64(key + len - 8);
    } else if (len >= 4) {
        w = load32(key) | load32(key + len - 4) << 32;
    } else if (len > 0) {
        const auto *u = reinterpret_cast<const unsigned char *>(key);
        w = uint64_t{u[0]} | uint64_t{u[len / 2]} << 8 | uint64_t{u[len - 1]} << 16;
    } else {
        w = 0;
    }
    seen |= w;
    h = (h ^ (w | fold)) * MUL2;
    *wide = (seen & HIGHS) != 0;
    h ^= h >> 32;
    h *= MUL2;
    return h ^ (h >> 29);
}

// Allocates an empty index for up to `pairs` pairs among `rows` rows.  0 or
// -ENOMEM.
[[nodiscard]] int index_create(zel_handle *handle, size_t pairs, size_t rows);

// Enters pair row `row`, whose key hashed to `hash` (key_hash).  The room
// must have been made by index_create or index_reserve; only a wide key may
// need to grow its list, so this returns -ENOMEM only then.
[[nodiscard]] int index_insert(zel_handle *handle, size_t row, uint64_t hash,
                               bool wide);

// The tag of a key that hashed to `hash`: as many of the hash's low bits as
// a slot has room for above its row, in place.
inline uint32_t slot_tag(uint64_t hash, uint32_t row_bits) {
    return static_cast<uint32_t>(hash << row_bits);
}

// The slot value of pair row `row` whose key hashed to `hash`.
inline uint32_t slot_value(size_t row, uint64_t hash, uint32_t row_bits) {
    return slot_tag(hash, row_bits) | static_cast<uint32_t>(row + 1);
}

// Slots in a group: one 64-byte cache line, so that entering a row touches
// one line, and a lookup compares all the group's tags at once.
constexpr size_t GROUP_SLOTS = 16;

// The first group of a probe: the hash's top bits.
inline size_t home_group(uint64_t hash, uint32_t shift) {
    return static_cast<size_t>(hash >> 32 >> shift);
}

// Bit i set for each slot i of `group` whose bits under `keep` equal `want`.
inline uint32_t group_match(const uint32_t *group, uint32_t keep, uint32_t want) {
    typedef uint32_t u32x4 __attribute__((vector_size(16)));
    uint32_t bits = 0;
    for (unsigned j = 0; j < GROUP_SLOTS / 4; j++) {
        u32x4 v;
        __builtin_memcpy(&v, group + 4 * j, sizeof v);
        const u32x4 m = (u32x4)((v & keep) == want);
#if defined(__SSE2__)
        typedef float f32x4 __attribute__((vector_size(16)));
        bits |= static_cast<uint32_t>(__builtin_ia32_movmskps((f32x4)m)) << (4 * j);
#else
        bits |= ((m[0] & 1u) | (m[1] & 2u) | (m[2] & 4u) | (m[3] & 8u)) << (4 * j);
#endif
    }
    return bits;
}

// Puts a slot value into the first empty slot of the probe from group
// `home`, in a table of group_mask + 1 groups that has room for it.  Inline
// for the parser, which enters every pair of the text.
inline void place_slot(uint32_t *slots, uint8_t *fill, size_t group_mask, size_t home,
                       uint32_t value) {
    size_t g = home;
    while (fill[g] == GROUP_SLOTS) g = (g + 1) & group_mask;
    slots[g * GROUP_SLOTS + fill[g]++] = value;
}

// Makes sure the next added row can be entered without allocating: grows
// the index, or builds it once the document reaches INDEX_MIN_ROWS rows.
// 0 or -ENOMEM, in which case the index answers as before.
[[nodiscard]] int index_reserve(zel_handle *handle, bool wide);

// True when, in the calling thread's current locale, tolower() of two ASCII
// bytes is equal only if their ASCII folds are equal (index.cpp explains
// why the index needs that).  The C locale's own table passes at once.
[[nodiscard]] bool ascii_fold_is_safe_slow(const zel_index *ix);

inline bool ascii_fold_is_safe(const zel_index *ix) {
#if defined(__GLIBC__)
    if (*__ctype_tolower_loc() == ix->c_tolower) return true;  // strcasecmp's table
#endif
    return ascii_fold_is_safe_slow(ix);
}

inline zel_entry &row_entry(const zel_handle *h, size_t row) {
    return row < h->entry_count ? h->entries[row] : h->added[row - h->entry_count];
}

// Looks `key` up through the index.  Returns false when the index cannot
// answer exactly (none built, a key byte above 0x7F, or a locale whose case
// folding of ASCII differs from plain ASCII's); the caller then scans.
// Inline, so that a lookup is one call into the C library's comparison.
[[nodiscard]] inline bool index_find(const zel_handle *handle, const char *key,
                                     uint64_t hash, bool wide, bool include_deleted,
                                     zel_entry **found) {
    const zel_index *ix = &handle->index;
    if (ix->slots == nullptr) return false;
    const bool exact = handle->options & ZEL_CASE_SENSITIVE;
    if (!exact && (wide || !ascii_fold_is_safe(ix))) return false;

    const uint8_t skip = include_deleted ? ENTRY_TEXT : ENTRY_TEXT | ENTRY_DELETED;
    const uint32_t rows = (uint32_t{1} << ix->row_bits) - 1;
    const uint32_t tag = slot_tag(hash, ix->row_bits);
    size_t best = SIZE_MAX;
    // Keys that compare equal share their tag and their home group, and lie
    // along the probe from it in row order (index.cpp): the first that
    // matches is the lowest row.  The probe ends at a group with room.
    for (size_t g = home_group(hash, ix->shift); best == SIZE_MAX; g = (g + 1) & ix->group_mask) {
        const uint32_t *group = ix->slots + g * GROUP_SLOTS;
        const size_t filled = ix->fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;  // GROUP_SLOTS < 32
        for (uint32_t m = group_match(group, ~rows, tag) & used; m != 0; m &= m - 1) {
            const size_t row = (group[__builtin_ctz(m)] & rows) - 1;
            const zel_entry &e = row_entry(handle, row);
            if (e.flags & skip) continue;
            // Equal bytes are equal under strcasecmp too, in any locale, and
            // most lookups spell the key as the file does.
            if (strcmp(key, e.key) == 0 || (!exact && strcasecmp(key, e.key) == 0)) {
                best = row;
                break;
            }
        }
        if (filled < GROUP_SLOTS) break;
    }
    for (size_t j = 0; j < ix->wide_count && ix->wide[j] < best; j++) {
        const zel_entry &e = row_entry(handle, ix->wide[j]);
        if (e.flags & skip) continue;
        if (strcasecmp(key, e.key) == 0) {
            best = ix->wide[j];
            break;
        }
    }
    *found = best != SIZE_MAX ? &row_entry(handle, best) : nullptr;
    return true;
}

void index_free(zel_index *index);

// Splits handle->buf into handle->entries.  Returns 0, -ENOMEM when the
// table cannot be allocated, -EINVAL when the text holds a NUL byte.
[[nodiscard]] int parse_buffer(zel_handle *handle);

// The same for a text still to be copied: the handle->len bytes at `data`
// are copied into handle->buf by the first pass.
[[nodiscard]] int copy_and_parse(zel_handle *handle, const char *data);

// Key-list copies owned by a handle.
[[nodiscard]] char **copy_key_list(const char *const *list);
void free_key_list(char **list);

// Frees a handle and everything it owns, without touching its file.
void free_handle(zel_handle *handle);

// The start every loader shares: a zeroed handle holding `options` and a
// private copy of the verbatim-key list (none when null).  Null, with errno
// ENOMEM, when memory runs out.
[[nodiscard]] zel_handle *new_handle(uint32_t options, const char *const *verbatim_keys);

// A loader's failure: frees `handle` (may be null) with everything it owns,
// sets errno to -rc, and returns null.  The caller has closed the file.
[[nodiscard]] zel_handle *fail_load(zel_handle *handle, int rc);

// True when `key` is one of the handle's verbatim keys (exact bytes).
[[nodiscard]] bool is_verbatim(const zel_handle *handle, const char *key);

}  // namespace zel

#endif  // ZEL_INTERNAL_HPP
