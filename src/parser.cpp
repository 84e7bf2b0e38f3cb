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

// Overwrites the blanks that end [begin, end) with NUL; returns the new end.
inline char *cut_trailing_blanks(char *begin, char *end) {
    while (end > begin && is_blank(end[-1])) *--end = '\0';
    return end;
}

// ---- Bit masks of line ends and "=" ----
//
// The second pass works on windows of the text: for each 64-byte block of
// a window, one 64-bit mask of its line ends (LF, and CR when the text has
// one; the text's end counts as one) and one of its "=" bytes, bit i
// standing for byte i.  A line is then cut with a few bit operations
// (the first set bit at or after a position), whatever its length, instead
// of a loop whose trip count the processor has to guess.

constexpr size_t WINDOW_WORDS = 64;  // masks of 4 KiB of text per window
constexpr size_t GUARD_WORDS = 2;    // more, so that lines may run past it
constexpr size_t MASK_WORDS = WINDOW_WORDS + GUARD_WORDS;
constexpr size_t NOT_FOUND = SIZE_MAX;

// Bit k set for each byte k (in memory order) of `m` that is 0xFF.
inline uint64_t pack8(uint64_t m) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return ((m & 0x0102040810204080ull) * 0x0101010101010101ull) >> 56;
#else
    return ((m & 0x8040201008040201ull) * 0x0101010101010101ull) >> 56;
#endif
}

inline uint64_t pack16(u8x16 m) {
    uint64_t lo, hi;
    halves(m, lo, hi);
    return pack8(lo) | pack8(hi) << 8;
}

template <bool CR>
inline void block_masks(const char *p, uint64_t &ends, uint64_t &eqs) {
    uint64_t e = 0, q = 0;
    for (unsigned j = 0; j < 4; j++) {
        const u8x16 v = load16(p + 16 * j);
        u8x16 m = (u8x16)(v == V_LF);
        if (CR) m |= (u8x16)(v == V_CR);
        e |= pack16(m) << (16 * j);
        q |= pack16((u8x16)(v == V_EQ)) << (16 * j);
    }
    ends = e;
    eqs = q;
}

template <bool CR>
struct Window {
    const char *base;  // byte 0 of the masks
    uint64_t ends[MASK_WORDS + 1];
    uint64_t eqs[MASK_WORDS + 1];

    // Masks for the text from `from`; bytes at and past `text_end` are
    // line ends.
    void fill(const char *from, const char *text_end) {
        base = from;
        for (size_t w = 0; w < MASK_WORDS; w++) {
            const char *p = from + 64 * w;
            if (p + 64 <= text_end) {
                block_masks<CR>(p, ends[w], eqs[w]);
            } else if (p < text_end) {
                char tail[64];
                memset(tail, '\n', sizeof tail);
                memcpy(tail, p, static_cast<size_t>(text_end - p));
                block_masks<CR>(tail, ends[w], eqs[w]);
            } else {
                ends[w] = ~uint64_t{0};
                eqs[w] = 0;
            }
        }
        ends[MASK_WORDS] = 0;
        eqs[MASK_WORDS] = 0;
    }

    // The first set bit of `m` at or after bit `rel` (< 64 * MASK_WORDS),
    // or NOT_FOUND.  The next 128 bits are looked at without a branch.
    static size_t next(const uint64_t *m, size_t rel) {
        size_t w = rel / 64;
        const uint64_t a = m[w] & (~uint64_t{0} << (rel % 64));
        const uint64_t b = m[w + 1];
        const uint64_t pick = a != 0 ? a : b;
        if (pick != 0) {
            return 64 * w + (a != 0 ? 0 : 64) + static_cast<size_t>(__builtin_ctzll(pick));
        }
        for (w += 2; w < MASK_WORDS; w++) {
            if (m[w] != 0) return 64 * w + static_cast<size_t>(__builtin_ctzll(m[w]));
        }
        return NOT_FOUND;
    }
};

// The second pass.  For each line: its first non-blank; its end; and,
// unless the first non-blank is "#", the first "=" after it (the bytes
// before it are blanks, so this is the first "=" of the key's part) if it
// comes before the end.  Lines that run past a window's masks are cut with
// the 16-byte scanners instead.
template <bool CR>
int split_lines(zel_handle *handle) {
    const uint32_t options = handle->options;
    const bool trim_keys = options & ZEL_TRIM_KEYS;
    const bool trim_values = options & ZEL_TRIM_VALUES;
    const bool has_verbatim = handle->verbatim_keys != nullptr;
    const bool indexed = handle->index.slots != nullptr;
    const bool hash_all = options & ZEL_CASE_SENSITIVE;
    zel_index &ix = handle->index;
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
    auto enter = [&](const Pending &p) -> int {
        if (!p.wide || hash_all) {
            index_place(ix, p.row, p.hash);
            return 0;
        }
        return index_insert(handle, p.row, p.hash, p.wide);
    };
    Window<CR> win;
    win.fill(start, text_end);
    for (;;) {
        if (static_cast<size_t>(start - win.base) >= 64 * WINDOW_WORDS) win.fill(start, text_end);
        zel_entry &e = table[n];
        char *first = skip_blanks(start);
        char *eq = nullptr;
        char *end;
        const size_t rel = static_cast<size_t>(first - win.base);
        size_t rel_end = rel < 64 * MASK_WORDS ? Window<CR>::next(win.ends, rel) : NOT_FOUND;
        if (rel_end != NOT_FOUND) {
            end = const_cast<char *>(win.base) + rel_end;
            const size_t rel_eq = Window<CR>::next(win.eqs, rel);
            if (*first != '#' && rel_eq < rel_end) eq = const_cast<char *>(win.base) + rel_eq;
        } else if (*first == '#') {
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
        } else if (!CR || *end == '\n') {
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
            e.value = nullptr;
            e.flags = ENTRY_TEXT;
        } else {
            *eq = '\0';
            char *keystart = trim_keys ? first : start;
            char *keyend = trim_keys ? cut_trailing_blanks(keystart, eq) : eq;
            e.key = keystart;
            char *value = eq + 1;
            e.flags = 0;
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
                    if (int rc = enter(p); rc != 0) return rc;
                }
                p.row = n;
                p.hash = key_hash(options, keystart, static_cast<size_t>(keyend - keystart),
                                  &p.wide);
                __builtin_prefetch(index_home(ix, p.hash), 1);
            }
        }
        n++;
        if (next >= text_end) break;
        start = next;
    }
    for (size_t i = queued > QUEUE ? queued - QUEUE : 0; i < queued; i++) {
        if (int rc = enter(queue[i % QUEUE]); rc != 0) return rc;
    }
    // Rows the count allowed for but the text did not fill (a final line
    // end starts no line) stay zero.
    memset(table + n, 0, (handle->line_capacity - n) * sizeof(zel_entry));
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
    // Every row is written by the second pass: no need to zero them first.
    if (lines > SIZE_MAX / sizeof(zel_entry)) return -ENOMEM;
    auto *table = static_cast<zel_entry *>(malloc(lines * sizeof(zel_entry)));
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
