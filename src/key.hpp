// Keys as lookups see them (trimmed, hashed once per call), and the search
// for a key's first or last copy.  Used by every query and edit (lookup.cpp,
// edit.cpp, enumerate.cpp, sections.cpp) and the index (probe.hpp).
#ifndef ZEL_KEY_HPP
#define ZEL_KEY_HPP

#include "internal.hpp"

namespace zel {

// ---- lookup.cpp: keys, and the search ----

// A key ready to be searched for: the caller's key, or a trimmed private
// copy that is freed when this goes out of scope.
class NormalKey {
public:
    NormalKey() = default;
    ~NormalKey() {
        if (copy_ != nullptr) free(copy_);
    }
    NormalKey(const NormalKey &) = delete;
    NormalKey &operator=(const NormalKey &) = delete;
    const char *key = nullptr;
    size_t len = 0;         // strlen(key)
    uint64_t hash = 0;      // key_hash of it, once `hashed`, from `salt`
    uint64_t salt = 0;
    const char *salt_of = nullptr;  // the section `salt` is of, when a lookup
    bool salt_wide = false;         // said so; its name has a byte above 0x7F
    bool wide = false;
    bool hashed = false;

private:
    friend int copy_trimmed_key(const char *, size_t, NormalKey &);
    char *copy_ = nullptr;
};

// The slow part of normalize_key: a private copy of the first `len` bytes
// of `key` less its trailing blanks.  0 or -ENOMEM.
[[nodiscard]] int copy_trimmed_key(const char *key, size_t len, NormalKey &out);

// Fills `out` with `key` as lookups see it (trimmed under ZEL_TRIM_KEYS).
// Returns 0, or -ENOMEM when the trimmed copy cannot be made.  Inline: only
// a key with trailing blanks to cut needs a copy.
[[nodiscard]] inline int normalize_key(uint32_t options, const char *key,
                                       NormalKey &out) {
    const bool trim = options & ZEL_TRIM_KEYS;
    if (trim) key = skip_blanks(key);
    const size_t n = strlen(key);
    if (trim && n != 0 && is_blank(key[n - 1])) return copy_trimmed_key(key, n, out);
    out.key = key;
    out.len = n;
    return 0;
}

// Index of the first pair row of `table` whose key matches `key` under the
// handle's case rule, skipping deleted rows unless `include_deleted`; -1 when
// none matches.
[[nodiscard]] ptrdiff_t find_entry(uint32_t options, const zel_entry *table,
                                   size_t count, const char *key,
                                   bool include_deleted);

// The row of the first visible pair (or, with `include_deleted`, the first
// pair row) of the handle whose key matches `key`, searching entries, then
// added; NO_ROW when none matches.  Uses the index where it gives the same
// answer as the linear rules of find_entry; then `*first`, when asked for,
// is the first row of the found row's ring (for index_unset), else NO_ROW.
// Keeps the key's hash in `key` for a later index_insert.
[[nodiscard]] size_t find_pair(const zel_handle *handle, NormalKey &key,
                               bool include_deleted, size_t *first = nullptr);

// ---- enumerate.cpp: the copies of one key ----

// The last visible pair row, in row order, whose key matches `key`, among
// the rows of section `section` (of every section for a null one); NO_ROW
// when there is none.  Where the key index answers it reads the rings of
// the key's copies, not the document.
[[nodiscard]] size_t last_copy(const zel_handle *handle, const char *section, NormalKey &key);

}  // namespace zel

#endif  // ZEL_KEY_HPP
