// Setting, adding and removing pairs.  Nothing reaches the file until commit.
#include "index.hpp"

#include <cstring>

namespace zel {
namespace {

// added starts at five rows and doubles, so that adding keys costs the
// same per key however many there are.
constexpr size_t ADDED_FIRST = 5;

void cut_trailing_blanks(char *s) {
    size_t n = strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = '\0';
}

// A key or value that would be written back as more than one line, as
// another key or as a comment is refused, so that stored input cannot plant
// settings in the file.
bool is_safe_value(const char *value) { return strpbrk(value, "\r\n") == nullptr; }

bool is_safe_key(const char *key) {
    return strpbrk(key, "\r\n=") == nullptr && *skip_blanks(key) != '#';
}

// True when `value` is `stored` followed by blanks only.
bool equals_but_trailing_blanks(const char *value, const char *stored) {
    const size_t n = strlen(stored);
    return strncmp(value, stored, n) == 0 && *skip_blanks(value + n) == '\0';
}

// Whether storing `value` (its leading blanks already skipped when `trim`)
// would leave `stored` as it is.  Byte for byte; under ZEL_KEEP_LAYOUT, where
// a changed value rewrites its line, blanks that trimming cuts count too.
bool is_same_value(uint32_t options, bool trim, const char *value, const char *stored) {
    if (strcmp(value, stored) == 0) return true;
    return trim && (options & ZEL_KEEP_LAYOUT) && equals_but_trailing_blanks(value, stored);
}

// Gives an existing pair row `value` and keeps the handle's count of
// visible pairs.  Values that fit are written over the
// old bytes (the source may lie inside them, hence memmove); longer ones get
// a private copy.  A deleted row is revived only once the value is stored.
int replace_value(zel_handle *handle, zel_entry &e, const char *value) {
    const bool trim = (handle->options & ZEL_TRIM_VALUES) && !(e.flags & ENTRY_VERBATIM);
    if (trim) value = skip_blanks(value);
    if (!is_same_value(handle->options, trim, value, e.value)) {
        const size_t n = strlen(value);
        // Under ZEL_KEEP_LAYOUT the loaded text stays as it was: commit
        // reads the line around the old value there.
        const bool keep = (handle->options & ZEL_KEEP_LAYOUT) && !(e.flags & ENTRY_OWNED);
        if (n > strlen(e.value) || keep) {
            char *copy = strdup(value);
            if (copy == nullptr) return -ENOMEM;
            if ((e.flags & (ENTRY_OWNED | ENTRY_JOINT)) == ENTRY_OWNED) free(e.value);
            e.value = copy;
            e.flags = static_cast<uint8_t>((e.flags | ENTRY_OWNED) & ~ENTRY_JOINT);
            handle->owned_values++;
        } else {
            memmove(e.value, value, n + 1);
        }
        if (trim) cut_trailing_blanks(e.value);
        e.flags |= ENTRY_CHANGED;
    }
    if (e.flags & ENTRY_DELETED) handle->visible_count++;
    e.flags &= static_cast<uint8_t>(~ENTRY_DELETED);
    return 0;
}

// Makes room for one more row of `added`.
int reserve_added(zel_handle *handle) {
    if (handle->added_count < handle->added_capacity) return 0;
    const size_t old = handle->added_capacity;
    const size_t capacity = old != 0 ? 2 * old : ADDED_FIRST;
    if (capacity > SIZE_MAX / sizeof(zel_entry)) return -ENOMEM;
    void *grown = realloc(handle->added, capacity * sizeof(zel_entry));
    if (grown == nullptr) return -ENOMEM;
    handle->added = static_cast<zel_entry *>(grown);
    memset(handle->added + old, 0, (capacity - old) * sizeof(zel_entry));
    handle->added_capacity = capacity;
    return 0;
}

// Appends a new pair row for a key found in neither table.  Key and value
// share one allocation (the value marked ENTRY_JOINT until it is replaced
// by a longer one).  Room in the index and in added is made before
// anything is changed.
int add_pair(zel_handle *handle, NormalKey &k, const char *value) {
    const bool verbatim = is_verbatim(handle, k.key);
    const bool trim = (handle->options & ZEL_TRIM_VALUES) && !verbatim;
    if (trim) value = skip_blanks(value);
    const size_t value_len = strlen(value);
    FreeGuard<char> copy(static_cast<char *>(malloc(k.len + value_len + 2)));
    if (copy.get() == nullptr) return -ENOMEM;
    if (!k.hashed) {
        k.hash = key_hash(handle->options, k.key, k.len, &k.wide);
        k.hashed = true;
    }
    if (int rc = index_reserve(handle, k.wide); rc != 0) return rc;
    if (int rc = reserve_added(handle); rc != 0) return rc;
    char *key_copy = copy.release();
    memcpy(key_copy, k.key, k.len + 1);
    char *value_copy = key_copy + k.len + 1;
    memcpy(value_copy, value, value_len + 1);
    if (trim) cut_trailing_blanks(value_copy);

    const size_t row = handle->entry_count + handle->added_count;
    zel_entry &e = handle->added[handle->added_count++];
    e.key = key_copy;
    e.value = value_copy;
    e.eol = static_cast<uint8_t>(handle->default_eol);
    e.flags = static_cast<uint8_t>(ENTRY_OWNED | ENTRY_JOINT |
                                   (verbatim ? ENTRY_VERBATIM : 0));
    handle->visible_count++;
    if (handle->index.slots != nullptr) {
        const int rc = index_insert(handle, row, k.hash, k.wide);
        assert(rc == 0 && "index_reserve made the room");
        (void)rc;
    }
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

    if (zel_entry *e = find_pair(handle, k, true); e != nullptr) {
        return replace_value(handle, *e, value);
    }
    return add_pair(handle, k, value);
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
    if (zel_entry *e = find_pair(handle, k, false); e != nullptr) {
        e->flags |= ENTRY_DELETED;
        handle->visible_count--;
    }
    return 0;
}
