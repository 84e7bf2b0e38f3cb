// The line parser: cuts the handle's buffer into lines in place and fills
// the loaded table, with one table allocation and no string copies.
//
// Both passes read the text sixteen bytes at a time with GCC vector
// extensions (plain compares on 16-byte vectors, which compile to SSE2 on
// x86-64 and to NEON on AArch64): the first counts line endings, the
// second finds each line's end and its "=" without a branch per byte.  The
// loaders leave TEXT_PADDING zero bytes after the text's NUL, so a 16-byte
// read that starts inside the text never leaves the buffer.
#include "internal.hpp"

#include <cstring>

namespace zel {
namespace {

typedef unsigned char u8x16 __attribute__((vector_size(16)));

constexpr u8x16 splat(unsigned char c) {
    return u8x16{c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c};
}

constexpr u8x16 V_LF = splat('\n');
constexpr u8x16 V_CR = splat('\r');
constexpr u8x16 V_EQ = splat('=');
constexpr u8x16 V_NUL = splat('\0');

inline u8x16 load16(const char *p) {
    u8x16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void halves(u8x16 m, uint64_t &lo, uint64_t &hi) {
    memcpy(&lo, &m, 8);
    memcpy(&hi, reinterpret_cast<const char *>(&m) + 8, 8);
}

// Position of the first nonzero byte of a nonzero compare mask.
inline unsigned first_set(u8x16 m) {
    uint64_t lo, hi;
    halves(m, lo, hi);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return lo != 0 ? static_cast<unsigned>(__builtin_clzll(lo)) / 8
                   : 8 + static_cast<unsigned>(__builtin_clzll(hi)) / 8;
#else
    return lo != 0 ? static_cast<unsigned>(__builtin_ctzll(lo)) / 8
                   : 8 + static_cast<unsigned>(__builtin_ctzll(hi)) / 8;
#endif
}

inline bool any(u8x16 m) {
    uint64_t lo, hi;
    halves(m, lo, hi);
    return (lo | hi) != 0;
}

// Sum of the sixteen byte counters of `acc`.
inline size_t byte_sum(u8x16 acc) {
    uint64_t lo, hi;
    halves(acc, lo, hi);
    const uint64_t even = 0x00FF00FF00FF00FFull;
    uint64_t x = (lo & even) + ((lo >> 8) & even) + (hi & even) + ((hi >> 8) & even);
    return static_cast<size_t>((x * 0x0001000100010001ull) >> 48);
}

struct ByteCounts {
    size_t lf = 0;
    size_t cr = 0;
    size_t eq = 0;
    bool nul = false;
};

// The first pass: LF, CR and "=" counted, a NUL byte noticed.  Each byte
// counter holds at most 255 blocks before it is added up.
ByteCounts count_bytes(const char *p, size_t n) {
    ByteCounts c;
    size_t i = 0;
    u8x16 nul = {};
    while (i + 16 <= n) {
        u8x16 lf = {}, cr = {}, eq = {};
        const size_t stop = (n - i) / 16 > 255 ? i + 16 * 255 : n;
        for (; i + 16 <= stop; i += 16) {
            const u8x16 v = load16(p + i);
            lf -= (u8x16)(v == V_LF);
            cr -= (u8x16)(v == V_CR);
            eq -= (u8x16)(v == V_EQ);
            nul |= (u8x16)(v == V_NUL);
        }
        c.lf += byte_sum(lf);
        c.cr += byte_sum(cr);
        c.eq += byte_sum(eq);
    }
    c.nul = any(nul);
    for (; i < n; i++) {
        c.lf += p[i] == '\n';
        c.cr += p[i] == '\r';
        c.eq += p[i] == '=';
        c.nul |= p[i] == '\0';
    }
    return c;
}

// CR LF pairs among the first n bytes (p[n] is readable: the text's NUL).
size_t count_crlf(const char *p, size_t n) {
    size_t count = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const u8x16 pair = (u8x16)(load16(p + i) == V_CR) & (u8x16)(load16(p + i + 1) == V_LF);
        count += byte_sum(pair) / 255;
    }
    for (; i < n; i++) count += p[i] == '\r' && p[i + 1] == '\n';
    return count;
}

// The first LF, CR or NUL at or after p (CR only when the text has one).
template <bool CR>
inline char *find_eol(char *p) {
    for (;; p += 16) {
        const u8x16 v = load16(p);
        u8x16 m = (u8x16)(v == V_LF) | (u8x16)(v == V_NUL);
        if (CR) m |= (u8x16)(v == V_CR);
        if (any(m)) return p + first_set(m);
    }
}

// The first "=", LF, CR or NUL at or after p.
template <bool CR>
inline char *find_eq_or_eol(char *p) {
    for (;; p += 16) {
        const u8x16 v = load16(p);
        u8x16 m = (u8x16)(v == V_LF) | (u8x16)(v == V_NUL) | (u8x16)(v == V_EQ);
        if (CR) m |= (u8x16)(v == V_CR);
        if (any(m)) return p + first_set(m);
    }
}

inline char *skip_blanks(char *p) {
    while (is_blank(*p)) p++;
    return p;
}

// Overwrites the blanks that end [begin, end) with NUL; returns the new end.
inline char *cut_trailing_blanks(char *begin, char *end) {
    while (end > begin && is_blank(end[-1])) *--end = '\0';
    return end;
}

// The second pass.  For each line: its first non-blank; then, unless that
// is "#", the first "=" or line end after it (the bytes before it are
// blanks, so this is the first "=" of the key's part); then the line end.
template <bool CR>
int split_lines(zel_handle *handle) {
    const uint32_t options = handle->options;
    const bool trim_keys = options & ZEL_TRIM_KEYS;
    const bool trim_values = options & ZEL_TRIM_VALUES;
    const bool has_verbatim = handle->verbatim_keys != nullptr;
    const bool indexed = handle->index.slots != nullptr;
    char *const text_end = handle->buf + handle->len;
    zel_entry *const table = handle->entries;
    char *start = handle->buf;
    size_t n = 0;
    size_t pairs = 0;
    // Rows wait in a short queue between hashing and entering the index, so
    // that the slot each one needs has been fetched meanwhile; they still
    // enter in row order.
    constexpr size_t QUEUE = 16;
    struct Pending {
        uint64_t hash;
        size_t row;
        bool wide;
    } queue[QUEUE];
    size_t queued = 0;
    for (;;) {
        zel_entry &e = table[n];
        char *first = skip_blanks(start);
        char *eq = nullptr;
        char *end;
        if (*first == '#') {
            end = find_eol<CR>(first);
        } else {
            end = find_eq_or_eol<CR>(first);
            if (*end == '=') {
                eq = end;
                end = find_eol<CR>(eq + 1);
            }
        }
        char *next = end + 1;
        if (end == text_end) {
            e.eol = static_cast<uint8_t>(handle->default_eol);
        } else if (*end == '\n') {
            e.eol = ZEL_EOL_LF;
        } else if (end[1] == '\n') {
            e.eol = ZEL_EOL_CRLF;
            next = end + 2;
        } else {
            e.eol = ZEL_EOL_CR;
        }
        *end = '\0';
        if (eq == nullptr) {
            e.key = start;
            e.flags = ENTRY_TEXT;
        } else {
            *eq = '\0';
            char *keystart = trim_keys ? first : start;
            char *keyend = trim_keys ? cut_trailing_blanks(keystart, eq) : eq;
            e.key = keystart;
            char *value = eq + 1;
            if (has_verbatim && is_verbatim(handle, keystart)) {
                e.flags = ENTRY_VERBATIM;
            } else if (trim_values) {
                value = skip_blanks(value);
                cut_trailing_blanks(value, end);
            }
            e.value = value;
            pairs++;
            if (indexed) {
                Pending &p = queue[queued++ % QUEUE];
                if (queued > QUEUE) {
                    if (int rc = index_insert(handle, p.row, p.hash, p.wide); rc != 0) return rc;
                }
                p.row = n;
                p.hash = key_hash(options, keystart, static_cast<size_t>(keyend - keystart),
                                  &p.wide);
                __builtin_prefetch(index_home(handle->index, p.hash), 1);
            }
        }
        n++;
        if (next >= text_end) break;
        start = next;
    }
    for (size_t i = queued > QUEUE ? queued - QUEUE : 0; i < queued; i++) {
        const Pending &p = queue[i % QUEUE];
        if (int rc = index_insert(handle, p.row, p.hash, p.wide); rc != 0) return rc;
    }
    handle->entry_count = n;
    handle->visible_count = pairs;
    return 0;
}

}  // namespace

// Two passes: count the lines to size the table exactly, then cut them.
// A NUL byte inside the text is refused: it could not be held in a C string
// nor written back unchanged.
int parse_buffer(zel_handle *handle) {
    const size_t len = handle->len;
    if (len == 0) return 0;
    char *buf = handle->buf;
    const ByteCounts c = count_bytes(buf, len);
    if (c.nul) return -EINVAL;

    const size_t lines = 1 + c.lf + c.cr - (c.cr ? count_crlf(buf, len) : 0);
    auto *table = static_cast<zel_entry *>(calloc(lines, sizeof(zel_entry)));
    if (table == nullptr) return -ENOMEM;
    handle->entries = table;
    handle->line_capacity = lines;
    if (lines >= INDEX_MIN_ROWS) {
        // No more pairs than lines, nor than "=" bytes.
        if (int rc = index_create(handle, c.eq < lines ? c.eq : lines); rc != 0) return rc;
    }
    return c.cr ? split_lines<true>(handle) : split_lines<false>(handle);
}

}  // namespace zel
