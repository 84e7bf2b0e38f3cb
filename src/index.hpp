// The key index's slot format, hash and probe, shared by index.cpp (which
// builds and grows the table, and explains why its answers are exact) and
// the lookups.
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
// The rows of a ring are copies of one key (rows whose keys have the same
// bytes), linked through their entries' `next` in row order, the last
// leading back to the first:
//
//   slot --> row 9 (last) --next--> row 2 (first) --next--> row 5 --next--> row 9
//
// so the slot reaches the ring's first row in one step, a new copy joins at
// the end in one more, and a walk from the first row visits the ring in row
// order (next_copy).  A key has at most GROUP_SLOTS rings, all in one group:
// while that group has room every copy takes a slot of its own, a ring of
// one row, and once it is full every later copy joins the key's first ring
// in it (enter_row; a key for the wide list always has one ring).  So the
// copies of a key in row order are: the first ring's first row, the one-row
// rings in slot order, then the rest of the first ring; a key written more
// often than a group holds has one long ring, whatever its number of
// copies.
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
// 0x7F.  Inline: a build hashes every key of the document.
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

// The table as enter_row needs it; `row_at(r)` gives row r's entry.
template <typename RowAt>
struct SlotTable {
    uint32_t *slots;
    uint8_t *fill;
    size_t group_mask;
    uint32_t row_bits;
    RowAt row_at;
};

// Of the slots of `group` marked in `m`, whose tags are the tag of `value`,
// the first of the key of row `row`, if any: the row joins that ring as its
// last copy, and true is returned.  Out of line: it is seldom called, and
// the call would crowd the common path.
template <typename RowAt>
[[gnu::noinline]] bool join_copies(const SlotTable<RowAt> &t, uint32_t *group, uint32_t m,
                                   size_t row, uint32_t value) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    zel_entry &e = t.row_at(row);
    for (; m != 0; m &= m - 1) {
        uint32_t &slot = group[__builtin_ctz(m)];
        zel_entry &last = t.row_at((slot & rows) - 1);
        if (strcmp(last.key, e.key) != 0) continue;
        e.next = last.next;  // the first copy
        last.next = static_cast<uint32_t>(row);
        slot = value;
        return true;
    }
    return false;
}

// enter_row for a key that must keep one ring: every group of the probe is
// searched for it, full or not.  Out of line: keys for the wide list are few.
template <typename RowAt>
[[gnu::noinline]] bool enter_one_ring(const SlotTable<RowAt> &t, size_t row, uint32_t value,
                                      size_t home) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    size_t g = home;
    for (;;) {
        uint32_t *group = t.slots + g * GROUP_SLOTS;
        const unsigned filled = t.fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;  // GROUP_SLOTS < 32
        const uint32_t m = group_match(group, ~rows, value & ~rows) & used;
        if (m != 0 && join_copies(t, group, m, row, value)) return false;
        if (filled < GROUP_SLOTS) break;
        g = (g + 1) & t.group_mask;
        assert(g != home && "the table has room");
    }
    t.slots[g * GROUP_SLOTS + t.fill[g]++] = value;
    t.row_at(row).next = static_cast<uint32_t>(row);
    return true;
}

// Enters pair row `row`, whose slot value is `value` (slot_value) and home
// group `home`: into the first empty slot of the probe from `home`, a ring of
// its own (the table is never more than 3/4 full, so it has room), unless a
// full group on the way holds a ring of the row's key, which the row then
// joins as its last copy.  Only full groups are searched: a group with room
// takes the row with one store into its line, fetched ahead of time by the
// build, and a group once full stays full.  With `one_ring` (a key for the
// wide list, which must keep its first row's place on the list) the group
// with room is searched too, so that the key keeps one ring.  True when the
// row made a new slot.  Inline for the build, which enters every pair of
// the document.
template <typename RowAt>
inline bool enter_row(const SlotTable<RowAt> &t, size_t row, uint32_t value, size_t home,
                      bool one_ring) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    if (__builtin_expect(one_ring, 0)) return enter_one_ring(t, row, value, home);
    size_t g = home;
    while (t.fill[g] == GROUP_SLOTS) {
        uint32_t *group = t.slots + g * GROUP_SLOTS;
        const uint32_t m = group_match(group, ~rows, value & ~rows);
        if (m != 0 && join_copies(t, group, m, row, value)) return false;
        g = (g + 1) & t.group_mask;
        assert(g != home && "the table has room");
    }
    t.slots[g * GROUP_SLOTS + t.fill[g]++] = value;
    t.row_at(row).next = static_cast<uint32_t>(row);
    return true;
}

// ---- Building and growing (index.cpp) ----

// Enters pair row `row`, whose key hashed to `hash` (key_hash), after every
// row before it.  The room must have been made by index_reserve; only a key for the wide list may need to grow the list, so
// this returns -ENOMEM only then.
[[nodiscard]] int index_insert(zel_handle *handle, size_t row, uint64_t hash,
                               bool wide);

// Puts the first row of a key for the wide list, new to the index, on the
// list.  0 or -ENOMEM.
[[nodiscard]] int list_wide(zel_index *ix, size_t row);

// Makes sure the next added row can be entered without allocating: grows
// the index, or builds it once the document reaches INDEX_MIN_ROWS rows.
// 0 or -ENOMEM, in which case the index answers as before.
[[nodiscard]] int index_reserve(zel_handle *handle, bool wide);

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

// ---- The rings ----

// The row after row `row` in its ring, or NO_ROW after the last: the ring
// turns back to a lower row only there.  Only for rows the index entered.
inline size_t next_copy(const zel_handle *h, size_t row) {
    const size_t next = row_entry(h, row).next;
    return next > row ? next : NO_ROW;
}

// The first visible row of the ring whose first row is `first`, or NO_ROW.
// Only the first copy of a key is ever revived (zel_set finds no other; with
// sections this is used only while the text has no headers), and no ring
// holds it but as its first row, so the rows between a ring's first
// and the place an unset left in `resume` stay deleted, and the search goes
// on from there: a long run of unsets costs each one step.  Queries only
// read `resume`; zel_unset alone writes it (index_unset), so queries may run
// side by side.
inline size_t first_visible(const zel_handle *h, size_t first) {
    if (!(row_entry(h, first).flags & ENTRY_DELETED)) return first;
    const zel_index *ix = &h->index;
    size_t row = first < ix->resume_count && ix->resume[first] != 0 ? ix->resume[first] - 1 : first;
    while (row_entry(h, row).flags & ENTRY_DELETED) {
        row = next_copy(h, row);
        if (row == NO_ROW) break;
    }
    return row;
}

// After zel_unset deleted `row`, the first visible row of the ring whose
// first row is `first`: the search for the next one may resume there.
inline void index_unset(zel_index *ix, size_t first, size_t row) {
    if (row != first && first < ix->resume_count) {
        ix->resume[first] = static_cast<uint32_t>(row + 1);
    }
}

// ---- The probe ----

// The answer of a lookup so far: a row, and the first row of its ring.
struct IndexHit {
    size_t row = NO_ROW;
    size_t first = NO_ROW;

    // Takes the ring whose first row is `first_copy`, when it answers with
    // a lower row.
    void offer(const zel_handle *h, size_t first_copy, bool include_deleted) {
        const size_t r = include_deleted ? first_copy : first_visible(h, first_copy);
        if (r < row) {
            row = r;
            first = first_copy;
        }
    }
};

// The rings that match `key` hold spellings of it (under case folding) with
// its hash: they share its tag and home group, and their slots lie along the
// probe from it in the order of their first rows, with only slots of rings
// whose first rows came earlier still between them (index.cpp).  So a slot
// whose first row is not below the answer so far ends the search, as does a
// first row that is the answer, and the probe ends at a group with room.
inline void probe_slots(const zel_handle *handle, const char *key, uint64_t hash,
                        bool include_deleted, IndexHit &hit) {
    const zel_index *ix = &handle->index;
    const bool exact = handle->options & ZEL_CASE_SENSITIVE;
    const uint32_t rows = (uint32_t{1} << ix->row_bits) - 1;
    const uint32_t tag = slot_tag(hash, ix->row_bits);
    for (size_t g = home_group(hash, ix->shift);; g = (g + 1) & ix->group_mask) {
        const uint32_t *group = ix->slots + g * GROUP_SLOTS;
        const size_t filled = ix->fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;  // GROUP_SLOTS < 32
        for (uint32_t m = group_match(group, ~rows, tag) & used; m != 0; m &= m - 1) {
            const size_t first = row_entry(handle, (group[__builtin_ctz(m)] & rows) - 1).next;
            if (first >= hit.row) return;
            const char *other = row_entry(handle, first).key;
            // Equal bytes are equal under strcasecmp too, in any locale, and
            // most lookups spell the key as the file does.
            if (strcmp(key, other) != 0 && (exact || strcasecmp(key, other) != 0)) continue;
            hit.offer(handle, first, include_deleted);
            if (hit.row == first) return;
        }
        if (filled < GROUP_SLOTS) return;
    }
}

// The key's hash, made once for every search of one call (and for the
// index's entry when the key is added).
inline void hash_key(uint32_t options, NormalKey &key) {
    if (key.hashed) return;
    key.hash = key_hash(options, key.key, key.len, &key.wide);
    key.hashed = true;
}

// True when the index can answer a lookup of `key` exactly: it is built (or
// built now, index_ready), the key is not one for the wide list, and the
// caller's locale folds ASCII as plain ASCII does.  Hashes the key.
[[nodiscard]] inline bool index_answers(const zel_handle *handle, NormalKey &key) {
    if (!index_ready(handle)) return false;
    hash_key(handle->options, key);
    if (on_wide_list(handle->options, key.wide)) return false;
    return (handle->options & ZEL_CASE_SENSITIVE) || ascii_fold_is_safe(&handle->index);
}

// Looks `key` up through the index: the first visible row of the handle
// whose key matches (with `include_deleted`, the first pair row), and the
// first row of that row's ring.  Returns false when the index cannot
// answer exactly (index_answers); the caller then scans.  Inline, so that a
// lookup is one call into the C library's comparison.
[[nodiscard]] inline bool index_find(const zel_handle *handle, NormalKey &key,
                                     bool include_deleted, IndexHit &hit) {
    if (!index_answers(handle, key)) return false;
    const zel_index *ix = &handle->index;
    probe_slots(handle, key.key, key.hash, include_deleted, hit);
    // Keys on the wide list may match under the locale's folding whatever
    // their hash.
    for (size_t j = 0; j < ix->wide_count && ix->wide[j] < hit.row; j++) {
        if (strcasecmp(key.key, row_entry(handle, ix->wide[j]).key) == 0) {
            hit.offer(handle, ix->wide[j], include_deleted);
        }
    }
    return true;
}

}  // namespace zel

#endif  // ZEL_INDEX_HPP
