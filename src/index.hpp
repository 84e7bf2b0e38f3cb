// The key index: a map from keys to rings of row numbers that the document
// drives (probe.hpp: what it enters, when, and how its lookups read it).
// Here are the slots and rings (the slot format, groups, how a row is
// entered and a key probed) and the locale check; the hash is in hash.hpp.
// The index knows no record of the document: it keeps its rings in one
// word of each row that the document lends it (Rows, below).  Used by
// index.cpp, which makes the table and explains why its answers are exact,
// and by probe.hpp and index_feed.cpp, the document's side.
//
// The table, in one allocation aligned to 64 bytes:
//
//   slots  | group 0          | group 1          | ... | group group_mask |
//          | 16 slots, 64 B   | (one cache line) |     |                  |
//   fill   | fill[0] | fill[1] | ... |   bytes: how many slots of each
//                                      group are filled, from its start
//
// One slot, 32 bits, for a ring of rows:
//
//   31                      row_bits   row_bits - 1            0
//   +-------------------------------+--------------------------+
//   | tag: the hash's low bits      | ring's last row + 1      |
//   +-------------------------------+--------------------------+
//
// A key's home group is picked by the hash's top bits, its tag by the low
// bits: the two never overlap (at most 28 bits pick a group, at most 31 make
// a tag), so keys that share a group still differ in their tags.
//
// The rows of a ring are copies of one key (rows whose keys are equal under
// the handle's comparison in the locale the index was built in and, once a
// document has section headers, whose sections' names are too: same_copy),
// linked through their rows' words in row order, the last leading back to
// the first:
//
//   slot --> row 9 (last) --next--> row 2 (first) --next--> row 5 --next--> row 9
//
// so the slot reaches the ring's first row in one step, a new copy joins at
// the end in one more, and a walk from the first row visits the ring in row
// order (ring_next).  A key has at most GROUP_SLOTS rings, all in one group:
// while that group has room every copy takes a slot of its own, a ring of
// one row, and once it is full every later copy joins the key's first ring
// in it (enter_row).  So the
// copies of a key in row order are: the first ring's first row, the one-row
// rings in slot order, then the rest of the first ring; a key written more
// often than a group holds has one long ring, whatever its number of
// copies.
#ifndef ZEL_INDEX_HPP
#define ZEL_INDEX_HPP

#include "hash.hpp"

#include <cassert>
#include <cstring>
#include <ctype.h>
#include <strings.h>

namespace zel {

// Documents with fewer rows than this are searched linearly: below it an
// index does not pay for itself.
constexpr size_t INDEX_MIN_ROWS = 24;

// A slot holds row + 1 and at least one bit of tag in 32 bits, and the
// table has at most 2^32 slots; larger documents are searched linearly.
constexpr size_t INDEX_ROW_LIMIT = size_t{1} << 30;

// Slots in a group: one 64-byte cache line, so that entering a row touches
// one line, and a lookup compares all the group's tags at once.
constexpr size_t GROUP_SLOTS = 16;

// After the last row of a ring (ring_next).
constexpr size_t RING_END = SIZE_MAX;

// What the index asks of the rows it maps, lent by the document as a
// `Rows` value (probe.hpp's DocumentRows):
//   uint32_t &link(size_t row)      the word of row `row` the index keeps
//                                   its ring in, once it has entered it
//   bool same_copy(size_t a, size_t b)   rows a and b hold copies of one
//                                   key (same_under_index, and their
//                                   sections' names too)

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

// True when names or keys `a` and `b` are equal under the comparison the
// index was built for: byte for byte in a case-sensitive handle (or when
// the locale of the build did not fold ASCII plainly), else when each byte
// of one has the tolower() of the other's in that locale, as strcasecmp
// compares them there.
inline bool same_under_index(const zel_index *ix, const char *a, const char *b) {
    if (ix->exact || !ix->fold_fits) return strcmp(a, b) == 0;
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; x++, y++) {
        if (ix->lower[*x] != ix->lower[*y]) return false;
        if (*x == 0) return true;  // only NUL lowers to NUL
    }
}

// ---- The table made, grown and freed (index.cpp) ----

// Fixes how the index hashes, at its first build (nothing after): the
// secret, different for each index, the classes of bytes under the current
// locale, and whether keys compare exactly (`exact`).
void start_hashing(zel_index *ix, bool exact);

// Smallest table that keeps `pairs` rows at most 3/4 full.
[[nodiscard]] size_t slots_for(size_t pairs);

// Replaces the slots with an empty table of `slots` slots, for rows up to
// twice `rows`.  0 or -ENOMEM, with the index as before.
[[nodiscard]] int new_slots(zel_index *ix, size_t slots, size_t rows);

// The size of the table to fill again before row `rows` - 1 can be
// entered (twice the slots when it would be more than 3/4 full, the same
// when the rows outgrow row_bits), or 0 when it has room.
[[nodiscard]] size_t index_room(const zel_index *ix, size_t rows);

// Makes the table where the search for a ring's first visible row
// resumes, for rows 0 .. rows - 1, unless it is there.  0 or -ENOMEM.
[[nodiscard]] int make_resume(zel_index *ix, size_t rows);

// Frees the index and makes every field zero again.
void index_free(zel_index *ix);

// ---- The locale check ----

// True when `ix` may answer a case-insensitive lookup in the calling
// thread's current locale: its tolower() table is the one the index folded
// bytes with, or else the key sought and every row entered are ASCII and
// the locale folds ASCII as plain ASCII does (index.cpp says why).
[[nodiscard]] bool locale_fits_slow(const zel_index *ix, bool wide);

// glibc's tolower() tables are read in three places: here and in index.cpp
// through __ctype_tolower_loc(), which gives the table of the calling
// thread's current LC_CTYPE (the one strcasecmp folds with), and in
// c_locale_tolower (index.cpp) through the __ctype_tolower member of a
// locale_t.  Both are declared in glibc's public headers because its own
// inline tolower() and tolower_l() read them, so every compiled program
// that calls those depends on them: they cannot change without breaking
// glibc's ABI.  The index only reads them, during the call and while that
// locale is in force, as tolower() itself would, and keeps no address but
// the C locale's, which lives as long as the C library.  Other C libraries
// take the portable path through tolower().
inline bool locale_fits(const zel_index *ix, bool wide) {
#if defined(__GLIBC__)
    if (ix->fold_is_c && ix->fold_fits && *__ctype_tolower_loc() == ix->c_tolower) return true;
#endif
    return locale_fits_slow(ix, wide);
}

// ---- The rings ----

// The row after row `row` in its ring, or RING_END after the last: the
// ring turns back to a lower row only there.  Only for rows entered.
template <typename Rows>
inline size_t ring_next(Rows rows, size_t row) {
    const size_t next = rows.link(row);
    return next > row ? next : RING_END;
}

// Calls ring(first, last) with the first and last rows of each ring whose
// tag is that of `hash`, along the probe from its home group, until `ring`
// returns false or the probe reaches a group with room.  The rings of a
// key's spellings lie there in the order of their first rows (index.cpp).
template <typename Rows, typename Ring>
inline void probe_rings(const zel_index *ix, Rows rows, uint64_t hash, Ring ring) {
    const uint32_t row_mask = (uint32_t{1} << ix->row_bits) - 1;
    const uint32_t tag = slot_tag(hash, ix->row_bits);
    for (size_t g = home_group(hash, ix->shift);; g = (g + 1) & ix->group_mask) {
        const uint32_t *group = ix->slots + g * GROUP_SLOTS;
        const size_t filled = ix->fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;  // GROUP_SLOTS < 32
        for (uint32_t m = group_match(group, ~row_mask, tag) & used; m != 0; m &= m - 1) {
            const size_t last = (group[__builtin_ctz(m)] & row_mask) - 1;
            if (!ring(static_cast<size_t>(rows.link(last)), last)) return;
        }
        if (filled < GROUP_SLOTS) return;
    }
}

// Calls ring(first, last) for every ring of the table, in slot order.
template <typename Rows, typename Ring>
inline void visit_rings(const zel_index *ix, Rows rows, Ring ring) {
    const uint32_t row_mask = (uint32_t{1} << ix->row_bits) - 1;
    for (size_t g = 0; g <= ix->group_mask; g++) {
        for (size_t i = 0; i < ix->fill[g]; i++) {
            const size_t last = (ix->slots[g * GROUP_SLOTS + i] & row_mask) - 1;
            ring(static_cast<size_t>(rows.link(last)), last);
        }
    }
}

}  // namespace zel

#endif  // ZEL_INDEX_HPP
