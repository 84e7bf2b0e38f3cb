// The document's side of the key index: the rows it lends the index
// (DocumentRows), when the index is built, what a lookup asks of it and
// how the answer is checked against the rows (the probe, the first visible
// copy of a ring, where the unsets left the search to resume), and the
// index kept up to date by adds.  Used by the lookups and edits
// (lookup.cpp, edit.cpp, sections.cpp, enumerate.cpp), the parser (which
// marks the index wanted) and index_feed.cpp, which builds and grows it.
#ifndef ZEL_PROBE_HPP
#define ZEL_PROBE_HPP

#include "index.hpp"
#include "sections.hpp"

namespace zel {

static_assert(RING_END == NO_ROW, "a ring ends where a search finds no row");

// ---- The rows lent to the index ----

// True when rows `a` and `b` are copies of one key: their keys are equal
// under the index's comparison (same_under_index), and, in a document with
// headers, so are their sections' names.  A lookup's one comparison with a
// ring's first row then stands for every row of the ring.
inline bool same_copy(const zel_handle *h, size_t a, size_t b) {
    const zel_index *ix = &h->index;
    if (!same_under_index(ix, row_entry(h, a).key, row_entry(h, b).key)) return false;
    if (h->sections.block_count == 0) return true;
    const char *na = block_name(h, block_of(h, a));
    const char *nb = block_name(h, block_of(h, b));
    return na == nb || same_under_index(ix, na, nb);
}

// The rows of a handle as the index sees them (index.hpp, Rows): each
// row's `next` holds its ring's link.
struct DocumentRows {
    const zel_handle *h;
    uint32_t &link(size_t row) const { return row_entry(h, row).next; }
    bool same_copy(size_t a, size_t b) const { return zel::same_copy(h, a, b); }
};

// The row after row `row` in its ring, or NO_ROW after the last.  Only for
// rows the index entered.
inline size_t next_copy(const zel_handle *h, size_t row) {
    return ring_next(DocumentRows{h}, row);
}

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
// building it; true when it is built (index_feed.cpp).
[[nodiscard]] bool build_due_index(const zel_handle *handle);

// The first lookup of a handle whose index is wanted: the index is due from
// here on, and this lookup scans (index_feed.cpp).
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

// ---- Adds (index_feed.cpp) ----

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
    probe_rings(&handle->index, DocumentRows{handle}, hash, [&](size_t first, size_t) {
        if (first >= hit.row) return false;
        if (!same(first)) return true;
        hit.offer(handle, first, include_deleted);
        return hit.row != first;
    });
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
