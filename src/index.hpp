// The key index's slot format, hash and probe, shared by index.cpp (which
// builds and grows the table, and explains why its answers are exact), the
// parser (which enters every pair of the text) and the lookups.
//
// The table, in one allocation aligned to 64 bytes:
//
//   slots  | group 0          | group 1          | ... | group group_mask |
//          | 16 slots, 64 B   | (one cache line) |     |                  |
//   fill   | fill[0] | fill[1] | ... |   bytes: how many slots of each
//                                      group are filled, from its start
//
// One slot, 32 bits:
//
//   31                      row_bits   row_bits - 1            0
//   +-------------------------------+--------------------------+
//   | tag: the hash's low bits      | row + 1                  |
//   +-------------------------------+--------------------------+
//
// A key's home group is picked by the hash's top bits, its tag by the low
// bits: the two never overlap (at most 27 bits pick a group, at most 31 make
// a tag), so keys that share a group still differ in their tags.
#ifndef ZEL_INDEX_HPP
#define ZEL_INDEX_HPP

#include "internal.hpp"

#include <cassert>

namespace zel {

// Documents with fewer rows than this are searched linearly: below it an
// index does not pay for itself.
constexpr size_t INDEX_MIN_ROWS = 24;

// Slots in a group: one 64-byte cache line, so that entering a row touches
// one line, and a lookup compares all the group's tags at once.
constexpr size_t GROUP_SLOTS = 16;

// The one rule for keys the index does not hash: a key with a byte above
// 0x7F, in a case-insensitive handle, goes to the wide list (index.cpp says
// why), and a lookup of such a key scans the tables linearly.  `wide` is
// key_hash's report on the key.
inline bool on_wide_list(uint32_t options, bool wide) {
    return wide && !(options & ZEL_CASE_SENSITIVE);
}

namespace hash {
constexpr uint64_t HIGHS = ONES * 0x80;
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

// ---- Slots and groups ----

// The tag of a key that hashed to `hash`: as many of the hash's low bits as
// a slot has room for above its row, in place.
inline uint32_t slot_tag(uint64_t hash, uint32_t row_bits) {
    return static_cast<uint32_t>(hash << row_bits);
}

// The slot value of pair row `row` whose key hashed to `hash`.
inline uint32_t slot_value(size_t row, uint64_t hash, uint32_t row_bits) {
    return slot_tag(hash, row_bits) | static_cast<uint32_t>(row + 1);
}

// The first group of a probe: the hash's top log2(groups) bits, shift
// being 32 - log2(groups).  Two shifts, because with a single group the
// shift is 32 and one shift of the 64-bit hash by 64 would be undefined;
// the two give 0, the only group.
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
// `home`, in a table of group_mask + 1 groups that has room for it (the
// table is never more than 3/4 full).  Inline for the parser, which enters
// every pair of the text.
inline void place_slot(uint32_t *slots, uint8_t *fill, size_t group_mask, size_t home,
                       uint32_t value) {
    size_t g = home;
    while (fill[g] == GROUP_SLOTS) {
        g = (g + 1) & group_mask;
        assert(g != home && "the table has room");
    }
    slots[g * GROUP_SLOTS + fill[g]++] = value;
}

// ---- Building and growing (index.cpp) ----

// Allocates an empty index for up to `pairs` pairs among `rows` rows.  0 or
// -ENOMEM.
[[nodiscard]] int index_create(zel_handle *handle, size_t pairs, size_t rows);

// Enters pair row `row`, whose key hashed to `hash` (key_hash).  The room
// must have been made by index_create or index_reserve; only a key for the
// wide list may need to grow the list, so this returns -ENOMEM only then.
[[nodiscard]] int index_insert(zel_handle *handle, size_t row, uint64_t hash,
                               bool wide);

// Makes sure the next added row can be entered without allocating: grows
// the index, or builds it once the document reaches INDEX_MIN_ROWS rows.
// 0 or -ENOMEM, in which case the index answers as before.
[[nodiscard]] int index_reserve(zel_handle *handle, bool wide);

void index_free(zel_index *index);

// ---- The locale check ----

// True when, in the calling thread's current locale, tolower() of two ASCII
// bytes is equal only if their ASCII folds are equal (index.cpp explains
// why the index needs that).  The C locale's own table passes at once.
[[nodiscard]] bool ascii_fold_is_safe_slow(const zel_index *ix);

// glibc's tolower() tables are read in three places: here and in
// ascii_fold_is_safe_slow through __ctype_tolower_loc(), which gives the
// table of the calling thread's current LC_CTYPE (the one strcasecmp folds
// with), and in c_locale_tolower (index.cpp) through the __ctype_tolower
// member of a locale_t.  Both are declared in glibc's public headers because
// its own inline tolower() and tolower_l() read them, so every compiled
// program that calls those depends on them: they cannot change without
// breaking glibc's ABI.  The index only reads them, during the call and
// while that locale is in force, as tolower() itself would, and keeps no
// address but the C locale's, which lives as long as the C library.  Other
// C libraries take the portable path through tolower().
inline bool ascii_fold_is_safe(const zel_index *ix) {
#if defined(__GLIBC__)
    if (*__ctype_tolower_loc() == ix->c_tolower) return true;
#endif
    return ascii_fold_is_safe_slow(ix);
}

// ---- The probe ----

// Looks `key` up through the index.  Returns false when the index cannot
// answer exactly (none built, a key for the wide list, or a locale whose
// case folding of ASCII differs from plain ASCII's); the caller then scans.
// Inline, so that a lookup is one call into the C library's comparison.
[[nodiscard]] inline bool index_find(const zel_handle *handle, const char *key,
                                     uint64_t hash, bool wide, bool include_deleted,
                                     zel_entry **found) {
    const zel_index *ix = &handle->index;
    if (ix->slots == nullptr) return false;
    if (on_wide_list(handle->options, wide)) return false;
    const bool exact = handle->options & ZEL_CASE_SENSITIVE;
    if (!exact && !ascii_fold_is_safe(ix)) return false;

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

}  // namespace zel

#endif  // ZEL_INDEX_HPP
