// How a lookup reads the key index: the probe along a key's slots, the
// first visible row of a ring (where the unsets left the search to resume),
// and whether the index may answer in the caller's locale.  Used by the
// lookups and edits (lookup.cpp, edit.cpp, sections.cpp, enumerate.cpp) and
// index.cpp.
#ifndef ZEL_PROBE_HPP
#define ZEL_PROBE_HPP

#include "index.hpp"

namespace zel {

// ---- The first visible copy ----

// The first visible row of the ring whose first row is `first`, or NO_ROW.
// Only the first copy of a key in a section is ever revived (zel_set and
// zel_set_in find no other), and no ring holds it but as its first row (the
// rows of a ring lie in one section), so the rows between a ring's first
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

// A deleted row that a linear scan found is revived: it may lie inside its
// ring, before the place where unsets resume, so the resume places are
// forgotten (a walk of each ring from its first row is always right).
inline void index_revived(zel_index *ix) {
    if (ix->resume != nullptr) memset(ix->resume, 0, ix->resume_count * sizeof(uint32_t));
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

// The rings that match a key hold spellings of it (under case folding) with
// its hash: they share its tag and home group, and their slots lie along the
// probe from it in the order of their first rows, with only slots of rings
// whose first rows came earlier still between them (index.cpp).  So a slot
// whose first row is not below the answer so far ends the search, as does a
// first row that is the answer, and the probe ends at a group with room.
// `same(row)` confirms that the ring whose first row is `row` matches.
template <typename Same>
inline void probe_slots(const zel_handle *handle, uint64_t hash, bool include_deleted,
                        IndexHit &hit, Same same) {
    const zel_index *ix = &handle->index;
    const uint32_t rows = (uint32_t{1} << ix->row_bits) - 1;
    const uint32_t tag = slot_tag(hash, ix->row_bits);
    for (size_t g = home_group(hash, ix->shift);; g = (g + 1) & ix->group_mask) {
        const uint32_t *group = ix->slots + g * GROUP_SLOTS;
        const size_t filled = ix->fill[g];
        const uint32_t used = (uint32_t{1} << filled) - 1;  // GROUP_SLOTS < 32
        for (uint32_t m = group_match(group, ~rows, tag) & used; m != 0; m &= m - 1) {
            const size_t first = row_entry(handle, (group[__builtin_ctz(m)] & rows) - 1).next;
            if (first >= hit.row) return;
            if (!same(first)) continue;
            hit.offer(handle, first, include_deleted);
            if (hit.row == first) return;
        }
        if (filled < GROUP_SLOTS) return;
    }
}

// True when `key` matches the key of row `row` under the handle's case rule.
// Equal bytes are equal under strcasecmp too, in any locale, and most
// lookups spell the key as the file does.
inline bool same_key(const zel_handle *handle, const char *key, size_t row) {
    const char *other = row_entry(handle, row).key;
    return strcmp(key, other) == 0 ||
           (!(handle->options & ZEL_CASE_SENSITIVE) && strcasecmp(key, other) == 0);
}

// The key's hash salted with `salt` (section_salt), made once for every
// search of one call (and for the index's entry when the key is added).
inline void hash_key(const zel_handle *handle, NormalKey &key, uint64_t salt) {
    if (key.hashed && key.salt == salt) return;
    key.hash = key_hash(&handle->index, handle->options, salt, key.key, key.len, &key.wide);
    key.salt = salt;
    key.salt_of = nullptr;  // the caller names the section
    key.hashed = true;
}

// The section whose salt `key` was hashed with, when it is `name`.
inline bool salted_for(const NormalKey &key, const char *name) {
    return key.hashed && key.salt_of != nullptr && strcmp(key.salt_of, name) == 0;
}

// True when the index can answer a lookup of `key` exactly: it is built (or
// built now, index_ready), and the handle compares bytes exactly or the
// caller's locale folds as the index does (locale_fits; `wide` tells
// whether the section sought has a byte above 0x7F).  Hashes the key.
[[nodiscard]] inline bool index_answers(const zel_handle *handle, NormalKey &key,
                                        uint64_t salt, bool wide) {
    if (!index_ready(handle)) return false;
    hash_key(handle, key, salt);
    return (handle->options & ZEL_CASE_SENSITIVE) ||
           locale_fits(&handle->index, wide || key.wide);
}

// Looks `key` up through the index, in a document without headers: the first
// visible row of the handle whose key matches (with `include_deleted`, the
// first pair row), and the first row of that row's ring.  Returns false
// when the index cannot answer exactly (index_answers); the caller then
// scans.  Inline, so that a lookup is one call into the C library's
// comparison.
[[nodiscard]] inline bool index_find(const zel_handle *handle, NormalKey &key,
                                     bool include_deleted, IndexHit &hit) {
    if (!index_answers(handle, key, 0, false)) return false;
    key.salt_of = "";
    key.salt_wide = false;
    const char *k = key.key;
    probe_slots(handle, key.hash, include_deleted, hit,
                [handle, k](size_t row) { return same_key(handle, k, row); });
    return true;
}

}  // namespace zel

#endif  // ZEL_PROBE_HPP
