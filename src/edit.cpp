// Setting, adding and removing pairs.  Nothing reaches the file until commit.
#include "internal.hpp"

#include <cstring>

namespace zel {
namespace {

constexpr size_t ADDED_GROWTH = 5;

void cut_trailing_blanks(char *s) {
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
}

const char *skip_blanks(const char *s) {
    while (is_blank(*s)) s++;
    return s;
}

// A key or value that would be written back as more than one line, as
// another key or as a comment is refused, so that stored input cannot plant
// settings in the file.
bool is_safe_value(const char *value) { return strpbrk(value, "\r\n") == nullptr; }

bool is_safe_key(const char *key) {
    return strpbrk(key, "\r\n=") == nullptr && *skip_blanks(key) != '#';
}

// Gives an existing pair row `value`.  Values that fit are written over the
// old bytes (the source may lie inside them, hence memmove); longer ones get
// a private copy.  A deleted row is revived only once the value is stored.
int replace_value(uint32_t options, zel_entry &e, const char *value) {
    const bool trim = (options & ZEL_TRIM_VALUES) && !(e.flags & ENTRY_VERBATIM);
    if (trim) value = skip_blanks(value);
    if (strcmp(value, e.value) != 0) {
        const size_t n = strlen(value);
        if (n > strlen(e.value)) {
            char *copy = strdup(value);
            if (copy == nullptr) return -ENOMEM;
            if (e.flags & ENTRY_OWNED) free(e.value);
            e.value = copy;
            e.flags |= ENTRY_OWNED;
        } else {
            memmove(e.value, value, n + 1);
        }
        if (trim) cut_trailing_blanks(e.value);
    }
    e.flags &= static_cast<uint8_t>(~ENTRY_DELETED);
    return 0;
}

// Makes room for one more row of `added`.
int reserve_added(zel_handle *handle) {
    if (handle->added_count < handle->added_capacity) return 0;
    const size_t capacity = handle->added_capacity + ADDED_GROWTH;
    void *grown = realloc(handle->added, capacity * sizeof(zel_entry));
    if (grown == nullptr) return -ENOMEM;
    handle->added = static_cast<zel_entry *>(grown);
    memset(handle->added + handle->added_capacity, 0,
           ADDED_GROWTH * sizeof(zel_entry));
    handle->added_capacity = capacity;
    return 0;
}

// Appends a new pair row for a key found in neither table.
int add_pair(zel_handle *handle, const char *key, const char *value) {
    const bool verbatim = is_verbatim(handle, key);
    const bool trim = (handle->options & ZEL_TRIM_VALUES) && !verbatim;
    if (trim) value = skip_blanks(value);
    FreeGuard<char> value_copy(strdup(value));
    if (value_copy.get() == nullptr) return errno_result(ENOMEM);
    FreeGuard<char> key_copy(strdup(key));
    if (key_copy.get() == nullptr) return errno_result(ENOMEM);
    if (int rc = reserve_added(handle); rc != 0) return rc;
    if (trim) cut_trailing_blanks(value_copy.get());

    zel_entry &e = handle->added[handle->added_count++];
    e.key = key_copy.release();
    e.value = value_copy.release();
    e.eol = static_cast<uint8_t>(handle->default_eol);
    e.flags = static_cast<uint8_t>(ENTRY_OWNED | (verbatim ? ENTRY_VERBATIM : 0));
    return 0;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_set(zel_handle *handle, const char *key, const char *value) {
    if (handle == nullptr || key == nullptr || value == nullptr) return -EINVAL;
    if (!is_safe_key(key) || !is_safe_value(value)) return -EINVAL;
    NormalKey k;
    if (int rc = normalize_key(handle->options, key, k); rc != 0) return rc;

    ptrdiff_t i = find_entry(handle->options, handle->entries, handle->entry_count,
                             k.key, true);
    if (i >= 0) return replace_value(handle->options, handle->entries[i], value);
    i = find_entry(handle->options, handle->added, handle->added_count, k.key, true);
    if (i >= 0) return replace_value(handle->options, handle->added[i], value);
    return add_pair(handle, k.key, value);
}

extern "C" int zel_set_batch(zel_handle *handle, const zel_item *items,
                             size_t count) {
    if (handle == nullptr || items == nullptr || count == 0) return -EINVAL;
    int result = 0;
    for (size_t i = 0; i < count; i++) {
        if (items[i].key == nullptr) continue;
        const char *value = items[i].value != nullptr ? items[i].value : "";
        int rc = zel_set(handle, items[i].key, value);
        if (result == 0) result = rc;
    }
    return result;
}

extern "C" int zel_unset(zel_handle *handle, const char *key) {
    if (handle == nullptr || key == nullptr) return -EINVAL;
    NormalKey k;
    if (int rc = normalize_key(handle->options, key, k); rc != 0) return rc;
    ptrdiff_t i = find_entry(handle->options, handle->entries, handle->entry_count,
                             k.key, false);
    if (i >= 0) {
        handle->entries[i].flags |= ENTRY_DELETED;
        return 0;
    }
    i = find_entry(handle->options, handle->added, handle->added_count, k.key, false);
    if (i >= 0) handle->added[i].flags |= ENTRY_DELETED;
    return 0;
}
