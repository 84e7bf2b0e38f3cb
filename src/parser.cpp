// The line parser: cuts the handle's buffer into lines in place and fills
// the loaded table, with one table allocation and no string copies.
//
// Both passes read the text sixteen bytes at a time with GCC vector
// extensions (plain compares on 16-byte vectors, which compile to SSE2 on
// x86-64 and to NEON on AArch64): the first counts line endings (and
// copies a text given in memory into the buffer on the way), the second
// finds each line's end and its "=" without a branch per byte.  No read
// leaves the text and its NUL: the first pass takes its last bytes one at a
// time, and the second copies its last, shorter block into a zeroed one.
#include "probe.hpp"
#include "load.hpp"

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
    // Four 16-bit sums of at most 4 * 255 each; the multiply adds them all
    // into the top 16 bits.
    return static_cast<size_t>((x * 0x0001000100010001ull) >> 48);
}

struct ByteCounts {
    size_t lf = 0;
    bool cr = false;
    bool nul = false;
};

// The first pass: LF counted, a CR and a NUL byte noticed.  With
// COPY, the n bytes at `from` are also copied to `to` on the way, so that a
// text given in memory is read once for both.  Two vectors a step; each
// byte counter holds at most 2 * 127 of them before it is added up.
template <bool COPY>
ByteCounts count_bytes(char *to, const char *from, size_t n) {
    ByteCounts c;
    size_t i = 0;
    u8x16 cr = {}, nul = {};
    while (i + 32 <= n) {
        u8x16 lf = {};
        const size_t stop = (n - i) / 32 > 127 ? i + 32 * 127 : n;
        for (; i + 32 <= stop; i += 32) {
            const u8x16 v = load16(from + i), w = load16(from + i + 16);
            if (COPY) {
                memcpy(to + i, &v, sizeof v);
                memcpy(to + i + 16, &w, sizeof w);
            }
            lf -= (u8x16)(v == V_LF);
            lf -= (u8x16)(w == V_LF);
            cr |= (u8x16)(v == V_CR) | (u8x16)(w == V_CR);
            nul |= (u8x16)(v == V_NUL) | (u8x16)(w == V_NUL);
        }
        c.lf += byte_sum(lf);
    }
    c.cr = any(cr);
    c.nul = any(nul);
    for (; i < n; i++) {
        if (COPY) to[i] = from[i];
        c.lf += from[i] == '\n';
        c.cr |= from[i] == '\r';
        c.nul |= from[i] == '\0';
    }
    return c;
}

// CRs among the first n bytes that are not followed by LF: each ends a
// line of its own (p[n] is readable: the text's NUL).
size_t count_lone_cr(const char *p, size_t n) {
    size_t count = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const u8x16 lone = (u8x16)(load16(p + i) == V_CR) & ~(u8x16)(load16(p + i + 1) == V_LF);
        count += byte_sum(lone) / 255;  // a true compare is a byte of 0xFF
    }
    for (; i < n; i++) count += p[i] == '\r' && p[i + 1] != '\n';
    return count;
}

// Overwrites the blanks that end [begin, end) with NUL; returns the new end.
inline char *cut_trailing_blanks(char *begin, char *end) {
    while (end > begin && is_blank(end[-1])) *--end = '\0';
    return end;
}

// The same under ZEL_KEEP_LAYOUT: only the first of those blanks becomes
// NUL, and `cuts` records that one was cut (`cut`) and whether it was a tab
// (`tab`); the others stay, so that commit can write the line as it was.
inline char *cut_first_trailing_blank(char *begin, char *end, uint8_t &cuts, uint8_t cut,
                                      uint8_t tab) {
    char *p = end;
    while (p > begin && is_blank(p[-1])) p--;
    if (p < end) {
        cuts = static_cast<uint8_t>(cuts | (*p == '\t' ? cut | tab : cut));
        *p = '\0';
    }
    return p;
}

// ---- Bit masks of line ends and "=" ----
//
// The second pass reads the text in 64-byte blocks and makes, for each, one
// 64-bit mask of its line ends (LF, and CR when the text has one) and one
// of its "=" bytes, bit i standing for byte i.  Lines are then taken in
// order by clearing the lowest bit of the ends mask, whatever their length,
// instead of a loop whose trip count the processor has to guess.

// Bit i set for each byte i of `m` that is 0xFF (the others are 0).
inline uint64_t byte_bits(u8x16 m) {
#if defined(__SSE2__)
    typedef char i8x16 __attribute__((vector_size(16)));
    return static_cast<uint32_t>(__builtin_ia32_pmovmskb128((i8x16)m));
#else
    uint64_t lo, hi;
    halves(m, lo, hi);
    // One bit of each byte gathered into the top byte by a multiply.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint64_t pick = 0x0102040810204080ull;
#else
    const uint64_t pick = 0x8040201008040201ull;
#endif
    return ((lo & pick) * ONES) >> 56 | ((hi & pick) * ONES) >> 56 << 8;
#endif
}

struct BlockMasks {
    uint64_t ends;
    uint64_t eqs;
};

template <bool CR>
inline BlockMasks block_masks(const char *p) {
    BlockMasks b{0, 0};
    for (unsigned j = 0; j < 4; j++) {
        const u8x16 v = load16(p + 16 * j);
        u8x16 m = (u8x16)(v == V_LF);
        if (CR) m |= (u8x16)(v == V_CR);
        b.ends |= byte_bits(m) << (16 * j);
        b.eqs |= byte_bits((u8x16)(v == V_EQ)) << (16 * j);
    }
    return b;
}

// The masks of the block at `offset`, the last one (shorter than 64 bytes,
// maybe empty) included: the text's end counts as a line end there.
template <bool CR>
inline BlockMasks masks_at(const char *text, size_t len, size_t offset) {
    if (offset + 64 <= len) return block_masks<CR>(text + offset);
    char tail[64] = {};
    memcpy(tail, text + offset, len - offset);
    BlockMasks b = block_masks<CR>(tail);
    b.ends |= uint64_t{1} << (len - offset);
    return b;
}

constexpr size_t NONE = SIZE_MAX;

// The handle's rules for cutting a line into a row: trimming, the verbatim
// keys whose values are kept as they are, and whether a section header that
// holds "=" is a text line.  LAYOUT: the handle keeps its layout
// (ZEL_KEEP_LAYOUT), and each row records what trimming cut from it.
template <bool LAYOUT>
struct LineCutter {
    bool trim_keys;
    bool trim_values;
    const zel_handle *handle;  // the handle, when it has verbatim keys; else null
    bool headers;              // ZEL_SECTIONS
    bool header_comments;      // ZEL_HEADER_COMMENTS

    // Fills row `e` with the line [start, end), whose first "=" is `eq`
    // (null when it has none), writing NUL bytes into the text.  True for
    // a pair, whose key's length goes to the row's `next` for the index's
    // build (KEY_LENGTH_UNKNOWN when it would not fit); false for a text
    // line.
    bool cut(zel_entry &e, char *start, char *end, char *eq) const {
        *end = '\0';
        if (LAYOUT) e.cuts = 0;
        char *first = skip_blanks(start);
        const bool header =
            *first == '[' && headers && is_header_line(first, end, header_comments);
        if (eq == nullptr || *first == '#' || header) {
            e.key = start;
            e.value = nullptr;
            e.flags = header ? ENTRY_TEXT | ENTRY_HEADER : ENTRY_TEXT;
            return false;
        }
        *eq = '\0';
        char *key = trim_keys ? first : start;
        char *key_end = !trim_keys ? eq
                        : LAYOUT   ? cut_first_trailing_blank(key, eq, e.cuts, CUT_KEY, CUT_KEY_TAB)
                                   : cut_trailing_blanks(key, eq);
        const size_t key_len = static_cast<size_t>(key_end - key);
        e.next = key_len < KEY_LENGTH_UNKNOWN ? static_cast<uint32_t>(key_len) : KEY_LENGTH_UNKNOWN;
        char *value = eq + 1;
        e.key = key;
        e.flags = 0;
        if (handle != nullptr && is_verbatim(handle, key)) {
            e.flags = ENTRY_VERBATIM;
        } else if (trim_values) {
            value = skip_blanks(value);
            if (LAYOUT) {
                cut_first_trailing_blank(value, end, e.cuts, CUT_VALUE, CUT_VALUE_TAB);
            } else {
                cut_trailing_blanks(value, end);
            }
        }
        e.value = value;
        return true;
    }
};

// The ending of the line that ends at text[end]; `next` is set to where
// the following line starts.
template <bool CR>
inline uint8_t line_ending(const char *text, size_t len, size_t end, uint8_t last_eol,
                           size_t &next) {
    next = end + 1;
    if (end == len) return last_eol;
    if (!CR || text[end] == '\n') return ZEL_EOL_LF;
    if (text[end + 1] != '\n') return ZEL_EOL_CR;
    next = end + 2;
    return ZEL_EOL_CRLF;
}

// The second pass: every line cut into its row.  A line ends at the next set bit of the ends masks, and its
// "=" is the first "=" after its start if that comes before its end (the
// bytes before the first non-blank are blanks, so that is the first "=" of
// the key's part).
template <bool CR, bool LAYOUT>
int split_lines(zel_handle *handle) {
    const uint32_t options = handle->options;
    const LineCutter<LAYOUT> cutter{(options & ZEL_TRIM_KEYS) != 0,
                                    (options & ZEL_TRIM_VALUES) != 0,
                                    handle->verbatim_keys != nullptr ? handle : nullptr,
                                    (options & ZEL_SECTIONS) != 0,
                                    (options & ZEL_HEADER_COMMENTS) != 0};
    const uint8_t last_eol = static_cast<uint8_t>(handle->default_eol);
    char *const text = handle->buf;
    const size_t len = handle->len;
    zel_entry *const table = handle->entries;
    size_t n = 0;
    size_t pairs = 0;
    size_t start = 0;       // where the current line starts
    size_t line_eq = NONE;  // its first "=", when in an earlier block
    // At the top of each block: every line before `start` has its row;
    // `start` is the first byte of the next line (at or past `offset`, or
    // before it when that line began in an earlier block, whose first "="
    // is then `line_eq`, or NONE); the block's masks `b` hold the ends and
    // "=" of bytes offset..offset+63, of which the loop clears each end as
    // it takes it, and each "=" up to the end of the line it took.
    for (size_t offset = 0; start < len; offset += 64) {
        BlockMasks b = masks_at<CR>(text, len, offset);
        while (b.ends != 0 && start < len) {
            const size_t bit = static_cast<size_t>(__builtin_ctzll(b.ends));
            const size_t end = offset + bit;
            b.ends &= b.ends - 1;
            if (CR && end < start) continue;  // the LF of a CR LF
            const size_t here = b.eqs != 0 ? offset + static_cast<size_t>(__builtin_ctzll(b.eqs)) : NONE;
            const size_t eq = line_eq < here ? line_eq : here;
            b.eqs &= bit == 63 ? 0 : ~uint64_t{0} << (bit + 1);  // none left up to the end
            line_eq = NONE;

            zel_entry &e = table[n++];
            size_t next;
            e.eol = line_ending<CR>(text, len, end, last_eol, next);
            pairs += cutter.cut(e, text + start, text + end, eq < end ? text + eq : nullptr);
            start = next;
        }
        // The block ends inside a line: keep that line's first "=".
        if (line_eq == NONE && b.eqs != 0) line_eq = offset + static_cast<size_t>(__builtin_ctzll(b.eqs));
    }
    // Rows the count allowed for but the text did not fill (a final line
    // end starts no line) stay zero.
    memset(table + n, 0, (handle->entry_capacity - n) * sizeof(zel_entry));
    handle->entry_count = n;
    handle->visible_count = pairs;
    handle->loaded_pairs = pairs;
    handle->key_lengths = true;
    // The second lookup builds the index (probe.hpp says why).
    if (n >= INDEX_MIN_ROWS) handle->index_state.store(INDEX_LOADED, std::memory_order_relaxed);
    return 0;
}

// The rest of both passes, once the text in handle->buf has been counted.
// A NUL byte inside the text is refused: it could not be held in a C string
// nor written back unchanged.
int parse_counted(zel_handle *handle, const ByteCounts &c) {
    if (c.nul) return -EINVAL;
    const size_t len = handle->len;
    char *buf = handle->buf;
    // A line ends at each LF, and at each CR that is not the start of CR LF.
    const size_t lines = 1 + c.lf + (c.cr ? count_lone_cr(buf, len) : 0);
    // Every row is written by the second pass: no need to zero them first.
    if (lines > SIZE_MAX / sizeof(zel_entry)) return -ENOMEM;
    auto *table = static_cast<zel_entry *>(malloc(lines * sizeof(zel_entry)));
    if (table == nullptr) return -ENOMEM;
    prefault_large_block(table, lines * sizeof(zel_entry));
    handle->entries = table;
    handle->entry_capacity = lines;
    int rc;
    if (handle->options & ZEL_KEEP_LAYOUT) {
        rc = c.cr ? split_lines<true, true>(handle) : split_lines<false, true>(handle);
    } else {
        rc = c.cr ? split_lines<true, false>(handle) : split_lines<false, false>(handle);
    }
    if (rc != 0 || !(handle->options & ZEL_SECTIONS)) return rc;
    return find_sections(handle);
}

}  // namespace

// Two passes: count the lines to size the table exactly, then cut them.
int parse_buffer(zel_handle *handle) {
    if (handle->len == 0) return 0;
    return parse_counted(handle, count_bytes<false>(nullptr, handle->buf, handle->len));
}

int copy_and_parse(zel_handle *handle, const char *data) {
    if (handle->len == 0) return 0;
    return parse_counted(handle, count_bytes<true>(handle->buf, data, handle->len));
}

}  // namespace zel
