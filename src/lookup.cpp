// Key matching and the read-only queries.
#include "probe.hpp"

#include <cassert>
#include <cstring>
#include <strings.h>

namespace zel {

// Cuts the trailing blanks into a heap copy, leaving the caller's string unchanged: "ab" plus two
// blanks comes in as n = 4 and leaves as "ab" with len 2. The block is recorded in copy_ as well
// as key; on -ENOMEM nothing in `out` has been set.
int copy_trimmed_key(const char *key, size_t n, NormalKey &out) {
    // normalize_key calls this only for a key with leading blanks skipped
    // and a trailing blank to cut.
    assert(n != 0 && !is_blank(key[0]) && is_blank(key[n - 1]));
    while (is_blank(key[n - 1])) n--;  // stops at key[0], which is not blank
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr) return -ENOMEM;
    memcpy(copy, key, n);
    copy[n] = '\0';
    out.copy_ = copy;
    out.key = copy;
    out.len = n;
    return 0;
}

// Linear scan that returns the lowest matching index, so the first of several duplicate keys wins;
// an empty table gives -1.
ptrdiff_t find_entry(uint32_t options, const zel_entry *table, size_t count,
                     const char *key, bool include_deleted) {
    const uint8_t skip = include_deleted ? ENTRY_TEXT : ENTRY_TEXT | ENTRY_DELETED;
    const bool exact = options & ZEL_CASE_SENSITIVE;
    for (size_t i = 0; i < count; i++) {
        if (table[i].flags & skip) continue;
        // strcasecmp folds by the caller's current locale, which is why this scan can answer when
        // the index's own folding does not fit.
        int diff = exact ? strcmp(key, table[i].key) : strcasecmp(key, table[i].key);
        if (diff == 0) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

// Rows are numbered through both tables, loaded ones first: with entry_count 5, index 2 of `added`
// is row 7. `*first` stays NO_ROW when the answer comes from a scan.
size_t find_pair(const zel_handle *handle, NormalKey &key, bool include_deleted,
                 size_t *first) {
    if (first != nullptr) *first = NO_ROW;
    // True means the index's answer is final, even when hit.row is NO_ROW; only false leads to the
    // scans.
    if (IndexHit hit; index_find(handle, key, include_deleted, hit)) {
        if (first != nullptr) *first = hit.first;
        return hit.row;
    }
    ptrdiff_t i = find_entry(handle->options, handle->entries, handle->entry_count,
                             key.key, include_deleted);
    if (i >= 0) return static_cast<size_t>(i);
    i = find_entry(handle->options, handle->added, handle->added_count, key.key,
                   include_deleted);
    return i >= 0 ? handle->entry_count + static_cast<size_t>(i) : NO_ROW;
}

namespace {

// Copies the visible pairs of a table into `out`; returns the next free slot.
zel_item *copy_visible(const zel_entry *table, size_t count, zel_item *out) {
    for (size_t i = 0; i < count; i++) {
        if (!is_visible(table[i])) continue;
        // Only pointers are copied, so the strings still belong to the handle.
        out->key = table[i].key;
        out->value = table[i].value;
        out++;
    }
    return out;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" const char *zel_get(const zel_handle *handle, const char *key) {
    if (handle == nullptr || key == nullptr) return nullptr;
    NormalKey k;
    // A failed key copy also ends here, so null does not always mean that the key is absent.
    if (normalize_key(handle->options, key, k) != 0) return nullptr;
    const size_t row = (handle->options & ZEL_SECTIONS) ? find_in_section(handle, "", k, false)
                                                        : find_pair(handle, k, false);
    return row != NO_ROW ? row_entry(handle, row).value : nullptr;
}

extern "C" const char *zel_get_in(const zel_handle *handle, const char *section,
                                  const char *key) {
    if (key == nullptr) return nullptr;
    NormalKey name;
    if (normalize_section(handle, section, name) != 0) return nullptr;
    NormalKey k;
    if (normalize_key(handle->options, key, k) != 0) return nullptr;
    const size_t row = find_in_section(handle, name.key, k, false);
    return row != NO_ROW ? row_entry(handle, row).value : nullptr;
}

extern "C" size_t zel_get_count(const zel_handle *handle) {
    return handle != nullptr ? handle->visible_count : 0;
}

extern "C" size_t zel_get_all(const zel_handle *handle, zel_item **out) {
    if (handle == nullptr || out == nullptr) return 0;
    // copy_visible has no bound of its own: visible_count must equal the visible pairs of both
    // tables together, or the array would overflow.
    const size_t n = zel_get_count(handle);
    // Every return of 0 leaves `*out` unset.
    if (n == 0) return 0;
    auto *items = static_cast<zel_item *>(malloc(n * sizeof(zel_item)));
    if (items == nullptr) return 0;
    zel_item *next = copy_visible(handle->entries, handle->entry_count, items);
    copy_visible(handle->added, handle->added_count, next);
    *out = items;
    return n;
}

// Frees the array alone, not the strings its items point to.
extern "C" void zel_free_items(zel_item *items) { free(items); }
