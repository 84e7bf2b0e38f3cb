// Setting, adding and removing pairs.  Nothing reaches the file until commit.
#include "probe.hpp"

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

// True when [from, end), less its trailing blanks, ends with "]".
bool ends_in_bracket(const char *from, const char *end) {
    while (end > from && is_blank(end[-1])) end--;
    return end > from && end[-1] == ']';
}

// Under ZEL_SECTIONS a pair line that starts with "[" and ends with "]"
// would read back as a header; under ZEL_HEADER_COMMENTS too when it does
// so before a comment, which may start in the key or in the value.  The
// value may be written right after the "=" (its blanks trimmed), where a
// first ';' or '#' starts no comment: it is judged so.
bool reads_as_header(uint32_t options, const char *key, const char *value) {
    if (!(options & ZEL_SECTIONS) || *skip_blanks(key) != '[') return false;
    const char *end = value + strlen(value);
    if (options & ZEL_HEADER_COMMENTS) {
        const char *first = skip_blanks(key);
        const char *key_end = first + strlen(first);
        if (const char *c = header_comment(first, key_end); c != key_end) {
            return ends_in_bracket(first + 1, c);
        }
        value = skip_blanks(value);
        if (*value != '\0') end = header_comment(value, end);
    }
    return ends_in_bracket(value, end);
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

// Makes room for `rows` more rows of `added` (and of their blocks, in a
// handle with sections).
int reserve_added(zel_handle *handle, size_t rows = 1) {
    if (handle->added_capacity - handle->added_count < rows) {
        const size_t old = handle->added_capacity;
        const size_t capacity = old != 0 ? 2 * old : ADDED_FIRST;
        if (capacity > SIZE_MAX / sizeof(zel_entry)) return -ENOMEM;
        void *grown = realloc(handle->added, capacity * sizeof(zel_entry));
        if (grown == nullptr) return -ENOMEM;
        handle->added = static_cast<zel_entry *>(grown);
        memset(handle->added + old, 0, (capacity - old) * sizeof(zel_entry));
        handle->added_capacity = capacity;
    }
    return handle->sections.block_count != 0 ? reserve_added_blocks(handle) : 0;
}

// Makes room in added_after for every row of added.  0 or -ENOMEM.
int reserve_added_after(zel_handle *handle) {
    const size_t old = handle->added_after_capacity;
    if (old >= handle->added_capacity) return 0;
    void *grown = realloc(handle->added_after, handle->added_capacity * sizeof(size_t));
    if (grown == nullptr) return -ENOMEM;
    handle->added_after = static_cast<size_t *>(grown);
    memset(handle->added_after + old, 0, (handle->added_capacity - old) * sizeof(size_t));
    handle->added_after_capacity = handle->added_capacity;
    return 0;
}

// Appends a new pair row, in block `block`, written after row `after` - 1
// of entries (0: where zel_set puts a new key).  Key and value share one
// allocation (the value marked ENTRY_JOINT until it is replaced by a longer
// one).  Room in the index and in added is made before anything is
// changed.
int add_pair(zel_handle *handle, NormalKey &k, const char *value, uint32_t block = 0,
             size_t after = 0) {
    const bool verbatim = is_verbatim(handle, k.key);
    const bool trim = (handle->options & ZEL_TRIM_VALUES) && !verbatim;
    if (trim) value = skip_blanks(value);
    const size_t value_len = strlen(value);
    FreeGuard<char> copy(static_cast<char *>(malloc(k.len + value_len + 2)));
    if (copy.get() == nullptr) return -ENOMEM;
    if (int rc = index_reserve(handle); rc != 0) return rc;
    if (int rc = reserve_added(handle); rc != 0) return rc;
    if (after != 0) {
        if (int rc = reserve_added_after(handle); rc != 0) return rc;
        handle->added_after[handle->added_count] = after;
    }
    char *key_copy = copy.release();
    memcpy(key_copy, k.key, k.len + 1);
    char *value_copy = key_copy + k.len + 1;
    memcpy(value_copy, value, value_len + 1);
    if (trim) cut_trailing_blanks(value_copy);

    const size_t row = handle->entry_count + handle->added_count;
    if (handle->sections.added_block != nullptr) {
        handle->sections.added_block[handle->added_count] = block;
    }
    zel_entry &e = handle->added[handle->added_count++];
    e.key = key_copy;
    e.value = value_copy;
    e.eol = static_cast<uint8_t>(handle->default_eol);
    e.flags = static_cast<uint8_t>(ENTRY_OWNED | ENTRY_JOINT |
                                   (verbatim ? ENTRY_VERBATIM : 0));
    handle->visible_count++;
    if (handle->index.slots != nullptr) {
        // The lookup before may have hashed the key for this block's name.
        bool wide = (k.wide || k.salt_wide) && !(handle->options & ZEL_CASE_SENSITIVE);
        const uint64_t hash = salted_for(k, block_name(handle, block)) ? k.hash
                                                                        : row_hash(handle, row, &wide);
        index_insert(handle, row, hash, wide);
    }
    return 0;
}

// Appends the header row "[name]" of a new section, the block it opens
// last; its block number is stored in `*block`.  The name is kept after the
// header's text, in the same allocation.
int add_header(zel_handle *handle, const NormalKey &name, uint32_t *block) {
    zel_sections &s = handle->sections;
    if (int rc = reserve_block(handle); rc != 0) return rc;
    // The header and the pair that follows it.
    if (int rc = reserve_added(handle, 2); rc != 0) return rc;
    if (int rc = reserve_added_blocks(handle); rc != 0) return rc;
    char *text = static_cast<char *>(malloc(2 * name.len + 4));
    if (text == nullptr) return -ENOMEM;
    text[0] = '[';
    memcpy(text + 1, name.key, name.len);
    memcpy(text + name.len + 1, "]", 2);
    char *copy = text + name.len + 3;
    memcpy(copy, name.key, name.len + 1);

    const size_t row = handle->entry_count + handle->added_count;
    *block = static_cast<uint32_t>(s.block_count + 1);
    s.blocks[s.block_count++] = zel_block{row, copy, 0};
    s.added_block[handle->added_count] = *block;
    zel_entry &e = handle->added[handle->added_count++];
    e.key = text;
    e.value = nullptr;
    e.eol = static_cast<uint8_t>(handle->default_eol);
    e.flags = ENTRY_TEXT | ENTRY_HEADER | ENTRY_OWNED | ENTRY_JOINT;
    return 0;
}

// Takes back the header add_header appended last.
void drop_header(zel_handle *handle) {
    handle->sections.block_count--;
    zel_entry &e = handle->added[--handle->added_count];
    free(e.key);
    e = zel_entry{};
}

// Adds a pair to the last block of `section`, or to a new section.
int add_to_section(zel_handle *handle, const NormalKey &section, NormalKey &k,
                   const char *value) {
    uint32_t block;
    if (last_block(handle, section.key, &block, &k)) return add_pair(handle, k, value, block);
    if (int rc = add_header(handle, section, &block); rc != 0) return rc;
    const int rc = add_pair(handle, k, value, block);
    if (rc != 0) {
        drop_header(handle);
        return rc;
    }
    index_name(handle, block, k);
    return 0;
}

// The checks that zel_set and zel_add make of a pair before they touch the
// document; on success `k` holds the key as the index compares it.
[[nodiscard]] int checked_pair(const zel_handle *handle, const char *key, const char *value,
                               NormalKey &k) {
    if (key == nullptr || value == nullptr) return -EINVAL;
    if (!is_safe_key(key) || !is_safe_value(value)) return -EINVAL;
    if (reads_as_header(handle->options, key, value)) return -EINVAL;
    return normalize_key(handle->options, key, k);
}

// zel_set and zel_set_in once the section is known: the checks of the pair,
// then its first row in the section replaced, or a row added to the
// section's last block (or to a new section).
int set_checked(zel_handle *handle, const NormalKey &section, const char *key,
                const char *value) {
    NormalKey k;
    if (int rc = checked_pair(handle, key, value, k); rc != 0) return rc;
    size_t first;
    if (const size_t row = find_in_section(handle, section.key, k, true, &first); row != NO_ROW) {
        zel_entry &e = row_entry(handle, row);
        const bool revived = e.flags & ENTRY_DELETED;
        const int rc = replace_value(handle, e, value);
        if (rc == 0 && revived && first == NO_ROW) index_revived(&handle->index);
        return rc;
    }
    return add_to_section(handle, section, k, value);
}

// zel_add and zel_add_in once the section is known: the checks of
// set_checked, then a new row after the key's last visible copy in the
// section (beside it in its block, written right after it), or where
// set_checked adds a new key when the section has no copy.
int add_checked(zel_handle *handle, const NormalKey &section, const char *key,
                const char *value) {
    NormalKey k;
    if (int rc = checked_pair(handle, key, value, k); rc != 0) return rc;
    const size_t last = last_copy(handle, section.key, k);
    if (last == NO_ROW) return add_to_section(handle, section, k, value);
    // A copy of added is followed by where it stands; rows placed at one
    // spot are written in the order they were added.
    const size_t after =
        last < handle->entry_count ? last + 1 : added_anchor(handle, last - handle->entry_count);
    return add_pair(handle, k, value, block_of(handle, last), after);
}

int unset_checked(zel_handle *handle, const char *section, const char *key) {
    if (key == nullptr) return -EINVAL;
    NormalKey k;
    if (int rc = normalize_key(handle->options, key, k); rc != 0) return rc;
    size_t first;
    if (const size_t row = find_in_section(handle, section, k, false, &first); row != NO_ROW) {
        row_entry(handle, row).flags |= ENTRY_DELETED;
        handle->visible_count--;
        if (first != NO_ROW) index_unset(&handle->index, first, row);
    }
    return 0;
}

}  // namespace
}  // namespace zel

using namespace zel;

// Through the section "", as zel_unset below.
extern "C" int zel_set(zel_handle *handle, const char *key, const char *value) {
    if (handle == nullptr) return -EINVAL;
    NormalKey top;
    top.key = "";
    return set_checked(handle, top, key, value);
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

// Every row of a handle without headers is in the section "", so one road
// serves handles with and without ZEL_SECTIONS.
extern "C" int zel_unset(zel_handle *handle, const char *key) {
    if (handle == nullptr) return -EINVAL;
    return unset_checked(handle, "", key);
}

extern "C" int zel_set_in(zel_handle *handle, const char *section, const char *key,
                          const char *value) {
    NormalKey name;
    if (int rc = normalize_section(handle, section, name); rc != 0) return rc;
    return set_checked(handle, name, key, value);
}

extern "C" int zel_unset_in(zel_handle *handle, const char *section, const char *key) {
    NormalKey name;
    if (int rc = normalize_section(handle, section, name); rc != 0) return rc;
    return unset_checked(handle, name.key, key);
}

extern "C" int zel_add(zel_handle *handle, const char *key, const char *value) {
    if (handle == nullptr) return -EINVAL;
    NormalKey top;
    top.key = "";
    return add_checked(handle, top, key, value);
}

extern "C" int zel_add_in(zel_handle *handle, const char *section, const char *key,
                          const char *value) {
    NormalKey name;
    if (int rc = normalize_section(handle, section, name); rc != 0) return rc;
    return add_checked(handle, name, key, value);
}

// The row a cursor handed out last (a pair, or a line of a walk of every
// line), or null before the first.
static zel_entry *last_handed_out(zel_enum *cursor) {
    if (cursor == nullptr || cursor->last == 0) return nullptr;
    return &row_entry(cursor->handle, cursor->last - 1);
}

extern "C" int zel_enum_set(zel_enum *cursor, const char *value) {
    zel_entry *e = last_handed_out(cursor);
    if (e == nullptr || value == nullptr || (e->flags & ENTRY_TEXT)) return -EINVAL;
    if (e->flags & ENTRY_DELETED) return -ENOENT;
    zel_handle *h = cursor->handle;
    if (!is_safe_value(value) || reads_as_header(h->options, e->key, value)) return -EINVAL;
    return replace_value(h, *e, value);
}

// The index's note of where a search for a ring's first visible row may
// resume stays right: it only ever passes rows that are deleted, and this
// deletes one more.
// A text line is removed as a pair is, by its flag; it never counted among
// the visible pairs.  A header stays: its pairs would move to the section
// before.
extern "C" int zel_enum_unset(zel_enum *cursor) {
    zel_entry *e = last_handed_out(cursor);
    if (e == nullptr || (e->flags & ENTRY_HEADER)) return -EINVAL;
    if (!(e->flags & ENTRY_DELETED)) {
        e->flags |= ENTRY_DELETED;
        if (!(e->flags & ENTRY_TEXT)) cursor->handle->visible_count--;
    }
    return 0;
}

// The new pair is written where a row placed after the line last handed
// out is: a row of entries is followed by the rows placed after it, in the
// order added; a row of added by the rows placed where it is (after the
// same row of entries, or in the same block's group), and the walk's plan,
// made before, hands out none of them that came after it.
extern "C" int zel_enum_insert(zel_enum *cursor, const char *key, const char *value) {
    if (cursor == nullptr || cursor->phase != 3 || cursor->last == 0) return -EINVAL;
    zel_handle *h = cursor->handle;
    NormalKey k;
    if (int rc = checked_pair(h, key, value, k); rc != 0) return rc;
    const size_t row = cursor->last - 1;
    const size_t after = row < h->entry_count ? row + 1 : added_anchor(h, row - h->entry_count);
    if (int rc = add_pair(h, k, value, block_of(h, row), after); rc != 0) return rc;
    cursor->last = h->entry_count + h->added_count;
    return 0;
}
