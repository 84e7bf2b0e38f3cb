// The key index's slots and rings (the slot format, groups, how a row is
// entered), its build and states, and the locale check; the hash is in
// hash.hpp, and how a lookup reads the index in probe.hpp.  Used by
// index.cpp, which builds and grows the table and explains why its answers
// are exact, and through probe.hpp by the lookups.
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
// linked through their entries' `next` in row order, the last leading back
// to the first:
//
//   slot --> row 9 (last) --next--> row 2 (first) --next--> row 5 --next--> row 9
//
// so the slot reaches the ring's first row in one step, a new copy joins at
// the end in one more, and a walk from the first row visits the ring in row
// order (next_copy).  A key has at most GROUP_SLOTS rings, all in one group:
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
#include "sections.hpp"

#include <cassert>

namespace zel {

// Documents with fewer rows than this are searched linearly: below it an
// index does not pay for itself.
constexpr size_t INDEX_MIN_ROWS = 24;

// Slots in a group: one 64-byte cache line, so that entering a row touches
// one line, and a lookup compares all the group's tags at once.
constexpr size_t GROUP_SLOTS = 16;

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
inline bool same_under_index(const zel_handle *h, const char *a, const char *b) {
    const zel_index *ix = &h->index;
    if ((h->options & ZEL_CASE_SENSITIVE) || !ix->fold_fits) return strcmp(a, b) == 0;
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; x++, y++) {
        if (ix->lower[*x] != ix->lower[*y]) return false;
        if (*x == 0) return true;  // only NUL lowers to NUL
    }
}

// True when rows `a` and `b` are copies of one key: their keys are equal
// under the index's comparison (same_under_index), and, in a document with
// headers, so are their sections' names.  A lookup's one comparison with a
// ring's first row then stands for every row of the ring.
inline bool same_copy(const zel_handle *h, size_t a, size_t b) {
    if (!same_under_index(h, row_entry(h, a).key, row_entry(h, b).key)) return false;
    if (h->sections.block_count == 0) return true;
    const char *na = block_name(h, block_of(h, a));
    const char *nb = block_name(h, block_of(h, b));
    return na == nb || same_under_index(h, na, nb);
}

// The table as enter_row needs it.
struct SlotTable {
    uint32_t *slots;
    uint8_t *fill;
    size_t group_mask;
    uint32_t row_bits;
    const zel_handle *handle;
};

// Of the slots of `group` marked in `m`, whose tags are the tag of `value`,
// the first of a copy of row `row`, if any: the row joins that ring as its
// last copy, and true is returned.  Out of line: it is seldom called, and
// the call would crowd the common path.
[[gnu::noinline]] inline bool join_copies(const SlotTable &t, uint32_t *group, uint32_t m,
                                          size_t row, uint32_t value) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    zel_entry &e = row_entry(t.handle, row);
    for (; m != 0; m &= m - 1) {
        uint32_t &slot = group[__builtin_ctz(m)];
        const size_t last_row = (slot & rows) - 1;
        if (!same_copy(t.handle, last_row, row)) continue;
        zel_entry &last = row_entry(t.handle, last_row);
        e.next = last.next;  // the first copy
        last.next = static_cast<uint32_t>(row);
        slot = value;
        return true;
    }
    return false;
}

// Enters pair row `row`, whose slot value is `value` (slot_value) and home
// group `home`: into the first empty slot of the probe from `home`, a ring of
// its own (the table is never more than 3/4 full, so it has room), unless a
// full group on the way holds a ring of the row's key, which the row then
// joins as its last copy.  Only full groups are searched: a group with room
// takes the row with one store into its line, fetched ahead of time by the
// build, and a group once full stays full.  True when the row made a new
// slot.  Inline for the build, which enters every pair of the document.
inline bool enter_row(const SlotTable &t, size_t row, uint32_t value, size_t home) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    size_t g = home;
    while (t.fill[g] == GROUP_SLOTS) {
        uint32_t *group = t.slots + g * GROUP_SLOTS;
        const uint32_t m = group_match(group, ~rows, value & ~rows);
        if (m != 0 && join_copies(t, group, m, row, value)) return false;
        g = (g + 1) & t.group_mask;
        assert(g != home && "the table has room");
    }
    t.slots[g * GROUP_SLOTS + t.fill[g]++] = value;
    row_entry(t.handle, row).next = static_cast<uint32_t>(row);
    return true;
}

// ---- Building and growing (index.cpp) ----

// Enters pair row `row`, whose key hashed to `hash` (row_hash), after every
// row before it.  The room must have been made by index_reserve.
void index_insert(zel_handle *handle, size_t row, uint64_t hash, bool wide);

// The hash of pair row `row` as the index enters it (its key salted with
// its section's name), and in `*wide` whether a byte of either is above
// 0x7F.  Only while the index is there.
[[nodiscard]] uint64_t row_hash(const zel_handle *handle, size_t row, bool *wide);

// Makes sure the next added row can be entered without allocating: grows
// the index, or builds it once the document reaches INDEX_MIN_ROWS rows.
// 0 or -ENOMEM, in which case the index answers as before.
[[nodiscard]] int index_reserve(zel_handle *handle);

// Frees the index: lookups scan linearly from here on, unless index_reserve
// builds it again.
void index_free(zel_handle *handle);

// ---- When the index is built ----
//
// The parser only marks the index wanted (INDEX_LOADED): a load whose
// document is walked, counted, copied or written back without a lookup pays
// nothing for it, and neither does a program that looks up one key: the
// first lookup scans, as without an index, and leaves the index due
// (INDEX_DUE), and the second lookup builds it.  So a program that looks up
// many keys pays one scan more than with an index built at once, and one
// that looks up a single key never pays for a build.  Lookups may run side
// by side (queries only read the handle), so the first to come takes the
// build (INDEX_BUILDING) and the others meanwhile scan linearly, as without
// an index; the index is read only once it is INDEX_BUILT, which the
// builder stores with release order after the last write of the build.  A
// build that fails for memory leaves the index due, and lookups scan until
// one succeeds: a query never fails for want of an index.  An add builds
// the index at once, whatever the state (index_reserve).
enum IndexState : uint8_t { INDEX_NONE, INDEX_LOADED, INDEX_DUE, INDEX_BUILDING, INDEX_BUILT };

// Builds the index of a handle whose index is due, unless another lookup is
// building it; true when it is built (index.cpp).
[[nodiscard]] bool build_due_index(const zel_handle *handle);

// The first lookup of a handle whose index is wanted: the index is due from
// here on, and this lookup scans (index.cpp).
void index_first_lookup(const zel_handle *handle);

// True when the index can answer for `handle`: built already, or built now
// because it was due.  Reading the index is safe after a true answer only.
[[nodiscard]] inline bool index_ready(const zel_handle *handle) {
    const uint8_t state = handle->index_state.load(std::memory_order_acquire);
    if (state == INDEX_BUILT) return true;
    if (state == INDEX_DUE) return build_due_index(handle);
    if (state == INDEX_LOADED) index_first_lookup(handle);
    return false;
}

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

// The row after row `row` in its ring, or NO_ROW after the last: the ring
// turns back to a lower row only there.  Only for rows the index entered.
inline size_t next_copy(const zel_handle *h, size_t row) {
    const size_t next = row_entry(h, row).next;
    return next > row ? next : NO_ROW;
}

}  // namespace zel

#endif  // ZEL_INDEX_HPP
