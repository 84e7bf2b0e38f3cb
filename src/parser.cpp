// The line parser: cuts the handle's buffer into lines in place and fills
// the loaded table, with one allocation and no string copies.
#include "internal.hpp"

#include <cstring>

namespace zel {
namespace {

size_t count_byte(const char *p, size_t n, char c) {
    size_t count = 0;
    const char *end = p + n;
    while ((p = static_cast<const char *>(memchr(p, c, end - p))) != nullptr) {
        count++;
        p++;
    }
    return count;
}

size_t count_crlf(const char *p, size_t n) {
    size_t count = 0;
    const char *end = p + n;
    while ((p = static_cast<const char *>(memchr(p, '\r', end - p))) != nullptr) {
        if (p + 1 < end && p[1] == '\n') count++;
        p++;
    }
    return count;
}

// The first LF at or after `p`, or `end`.
char *find_lf(char *p, char *end) {
    char *lf = static_cast<char *>(memchr(p, '\n', end - p));
    return lf != nullptr ? lf : end;
}

// Where the line starting at `p` ends: the first CR or LF before `end`, or
// `end` itself.  `has_cr` false lets the scan look for LF alone.  `lf` holds
// the first LF at or after the previous line's start and is moved on only
// once `p` has passed it, so lines ended by CR alone do not each scan the
// rest of the text for an LF.
char *line_end(char *p, char *end, bool has_cr, char *&lf) {
    if (lf < p) lf = find_lf(p, end);
    if (!has_cr) return lf;
    char *cr = static_cast<char *>(memchr(p, '\r', lf - p));
    return cr != nullptr ? cr : lf;
}

// Overwrites the blanks that end [begin, end) with NUL.
void cut_trailing_blanks(char *begin, char *end) {
    while (end > begin && is_blank(end[-1])) *--end = '\0';
}

char *skip_blanks(char *p) {
    while (is_blank(*p)) p++;
    return p;
}

// Fills `e` from one line [line, end), already NUL-terminated at `end`.
void split_line(const zel_handle *handle, char *line, char *end, zel_entry &e) {
    const uint32_t options = handle->options;
    char *first = skip_blanks(line);
    char *keystart = (options & ZEL_TRIM_KEYS) ? first : line;
    char *eq = (*first == '#')
                   ? nullptr
                   : static_cast<char *>(memchr(keystart, '=', end - keystart));
    if (eq == nullptr) {
        e.key = line;
        e.flags = ENTRY_TEXT;
        return;
    }
    *eq = '\0';
    if (options & ZEL_TRIM_KEYS) cut_trailing_blanks(keystart, eq);
    e.key = keystart;
    char *value = eq + 1;
    if (is_verbatim(handle, keystart)) {
        e.flags = ENTRY_VERBATIM;
    } else if (options & ZEL_TRIM_VALUES) {
        value = skip_blanks(value);
        cut_trailing_blanks(value, end);
    }
    e.value = value;
}

}  // namespace

// Two passes: count the lines to size the table exactly, then cut them.
// A NUL byte inside the text is refused: it could not be held in a C string
// nor written back unchanged.
int parse_buffer(zel_handle *handle) {
    const size_t len = handle->len;
    if (len == 0) return 0;
    char *buf = handle->buf;
    if (memchr(buf, '\0', len) != nullptr) return -EINVAL;

    const size_t crs = count_byte(buf, len, '\r');
    const size_t lines =
        1 + count_byte(buf, len, '\n') + crs - (crs ? count_crlf(buf, len) : 0);
    auto *table = static_cast<zel_entry *>(calloc(lines, sizeof(zel_entry)));
    if (table == nullptr) return -ENOMEM;
    handle->entries = table;
    handle->line_capacity = lines;

    char *const text_end = buf + len;
    char *start = buf;
    char *lf = find_lf(buf, text_end);
    size_t n = 0;
    for (;;) {
        char *end = line_end(start, text_end, crs != 0, lf);
        zel_entry &e = table[n++];
        char *next;
        if (end == text_end) {
            e.eol = static_cast<uint8_t>(handle->default_eol);
            next = end + 1;
        } else if (*end == '\r' && end[1] == '\n') {
            e.eol = ZEL_EOL_CRLF;
            next = end + 2;
        } else {
            e.eol = (*end == '\r') ? ZEL_EOL_CR : ZEL_EOL_LF;
            next = end + 1;
        }
        *end = '\0';
        split_line(handle, start, end, e);
        if (next >= text_end) break;
        start = next;
    }
    handle->entry_count = n;
    return 0;
}

}  // namespace zel
