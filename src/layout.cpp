// What ZEL_KEEP_LAYOUT keeps: a byte-order mark, and every byte of the
// loaded lines, from which the writer (write.hpp) writes each line back.
//
// The parser cuts buf in place: NUL bytes over each "=", over the first
// byte of each line's ending and, under trimming, over the blanks that end
// keys and values.  Text lines keep all their other bytes, and so does a
// pair line without trimming: it is its key, "=" and its value again.  Under
// ZEL_KEEP_LAYOUT the parser overwrites only the first of the blanks that end
// a key or a value, and records in the row's cut bits that it did and
// whether that blank was a tab.  A line is then found again in buf from its
// key, which never moves; nothing is written into buf afterwards (a set
// value always gets a copy of its own), so the old value and what follows
// it are there too.
#include "load.hpp"
#include "write.hpp"

#include <cstring>

namespace zel {
namespace {

constexpr char BOM[] = "\xEF\xBB\xBF";
constexpr size_t BOM_LENGTH = 3;

constexpr uint32_t TRIMS = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;

bool trims_value(const zel_handle *h, const zel_entry &e) {
    return (h->options & ZEL_TRIM_VALUES) && !(e.flags & ENTRY_VERBATIM);
}

// A loaded pair's line in buf: [begin, end) without its ending, the NUL
// bytes that end its key and its value, its "=" (a NUL too), and where its
// value, as loaded, begins.
struct PairLine {
    const char *begin;
    const char *key_end;
    const char *eq;
    const char *value;
    const char *value_end;
    const char *end;
};

PairLine pair_line(const zel_handle *h, const zel_entry &e) {
    PairLine l;
    // Before the key there are only the blanks that trimming skipped.
    l.begin = e.key;
    while (l.begin > h->buf && is_blank(l.begin[-1])) l.begin--;
    l.key_end = e.key + strlen(e.key);
    l.eq = e.cuts & CUT_KEY ? skip_blanks(l.key_end + 1) : l.key_end;
    l.value = trims_value(h, e) ? skip_blanks(l.eq + 1) : l.eq + 1;
    l.value_end = l.value + strlen(l.value);
    l.end = e.cuts & CUT_VALUE ? skip_blanks(l.value_end + 1) : l.value_end;
    return l;
}

char cut_blank(uint8_t cuts, uint8_t tab) { return cuts & tab ? '\t' : ' '; }

// The byte the text held at `p`, a position in the line `l` of row `e`.
char byte_at(const PairLine &l, const zel_entry &e, const char *p) {
    if (p == l.eq) return '=';
    if (p == l.key_end && (e.cuts & CUT_KEY)) return cut_blank(e.cuts, CUT_KEY_TAB);
    if (p == l.value_end && (e.cuts & CUT_VALUE)) return cut_blank(e.cuts, CUT_VALUE_TAB);
    return *p;
}

// A loaded pair's line, without its ending: as read, or with its value set
// since in place of the old one.
void write_pair_line(const zel_handle *h, const zel_entry &e, Out &out) {
    const PairLine l = pair_line(h, e);
    out.put(l.begin, l.key_end);
    if (e.cuts & CUT_KEY) {
        out.put(cut_blank(e.cuts, CUT_KEY_TAB));
        out.put(l.key_end + 1, l.eq);
    }
    out.put('=');
    out.put(l.eq + 1, l.value);
    if (e.flags & ENTRY_CHANGED) {
        out.put(e.value);
    } else {
        out.put(l.value, l.value_end);
    }
    if (e.cuts & CUT_VALUE) {
        out.put(cut_blank(e.cuts, CUT_VALUE_TAB));
        out.put(l.value_end + 1, l.end);
    }
}

// The blanks written around the "=" of a new pair when the document has no
// pair left to spell it as (every loaded pair deleted): those next to the
// "=" of the document's first pair when it has one on
// each side, else none.  Only when both keys and values are trimmed, so
// that the blanks read back as nothing.
struct Spacing {
    char before = 0;
    char after = 0;
};

Spacing added_spacing(const zel_handle *h) {
    Spacing s;
    if ((h->options & TRIMS) != TRIMS) return s;
    for (size_t i = 0; i < h->entry_count; i++) {
        const zel_entry &e = h->entries[i];
        if (e.flags & ENTRY_TEXT) continue;
        const PairLine l = pair_line(h, e);
        if (l.eq > l.begin && l.eq + 1 < l.end) {
            const char before = byte_at(l, e, l.eq - 1);
            const char after = byte_at(l, e, l.eq + 1);
            if (is_blank(before) && is_blank(after)) {
                s.before = before;
                s.after = after;
            }
        }
        break;
    }
    return s;
}

// The last loaded pair, not deleted, of rows [first, end) of entries; null
// when there is none.
const zel_entry *last_pair(const zel_handle *h, size_t first, size_t end) {
    for (size_t i = end; i > first; i--) {
        if (is_visible(h->entries[i - 1])) return &h->entries[i - 1];
    }
    return nullptr;
}

// The neighbour of the pairs added to block `block`: the last loaded pair,
// not deleted, of its section (the last pair of the block when it has one,
// else of the section's blocks before it); null when the section has none,
// as a new section has not.  Without headers the whole document is block 0.
const zel_entry *neighbour(const zel_handle *h, uint32_t block) {
    const zel_sections &s = h->sections;
    const char *name = block_name(h, block);
    for (size_t b = (block < s.loaded_blocks ? block : s.loaded_blocks) + 1; b-- > 0;) {
        if (b != block && !same_name(h->options, name, block_name(h, static_cast<uint32_t>(b)))) {
            continue;
        }
        const size_t first = b == 0 ? 0 : s.blocks[b - 1].row + 1;
        const size_t end = b < s.loaded_blocks ? s.blocks[b].row : h->entry_count;
        if (const zel_entry *e = last_pair(h, first, end)) return e;
    }
    return nullptr;
}

// The first loaded pair, not deleted, of the document; null when it has
// none.
const zel_entry *first_pair(const zel_handle *h) {
    for (size_t i = 0; i < h->entry_count; i++) {
        if (is_visible(h->entries[i])) return &h->entries[i];
    }
    return nullptr;
}

// How the pairs added to one section are spelled: after a neighbour's line,
// or, when the document has no pair left, by its first pair's spacing.
struct AddedLayout {
    Spacing spacing;                   // without a neighbour
    const zel_entry *near = nullptr;   // the neighbour
    PairLine line{};                   // its line, when there is one
    uint32_t block = UINT32_MAX;       // the block these are for
    size_t after = 0;                  // and the row they follow (added_anchor)
};

// The blanks of the neighbour's line in [from, to), as it was read.
void put_blanks(const AddedLayout &a, const char *from, const char *to, Out &out) {
    for (const char *p = from; p < to; p++) out.put(byte_at(a.line, *a.near, p));
}

// How a pair of `added` is spelled, without its ending.  With a neighbour:
// its indentation when keys are trimmed, and the blanks around its "=" when
// values are too (they read back as nothing; those before the "=" on both
// sides when its value is empty).  Without one (the document has no pair
// left): the spacing of its first pair.  A verbatim key's value keeps its blanks, so
// nothing may stand between its "=" and it; an empty value gets no blank
// after the "=".
void write_added_pair(const zel_handle *h, const AddedLayout &a, const zel_entry &e, Out &out) {
    const bool value_blank = !(e.flags & ENTRY_VERBATIM) && e.value[0] != '\0';
    if (a.near != nullptr) {
        const PairLine &l = a.line;
        if (h->options & ZEL_TRIM_KEYS) out.put(l.begin, a.near->key);
        out.put(e.key);
        if ((h->options & TRIMS) != TRIMS) {
            out.put('=');
        } else {
            put_blanks(a, l.key_end, l.eq, out);
            out.put('=');
            // After an empty value, the blanks after its "=" are those
            // that end the line: the ones before it stand for both.
            if (value_blank && l.value == l.value_end) {
                put_blanks(a, l.key_end, l.eq, out);
            } else if (value_blank) {
                put_blanks(a, l.eq + 1, l.value, out);
            }
        }
        out.put(e.value);
        return;
    }
    const bool spaced = a.spacing.before != 0 && !(e.flags & ENTRY_VERBATIM);
    out.put(e.key);
    if (spaced) out.put(a.spacing.before);
    out.put('=');
    if (spaced && value_blank) out.put(a.spacing.after);
    out.put(e.value);
}

// The line's own ending, or with ZEL_REWRITE_EOL the handle's default.
void write_eol(const zel_handle *h, const zel_entry &e, Out &out) {
    const uint32_t eol = written_eol(h, e);
    out.put(eol_bytes[eol], eol_length[eol]);
}

}  // namespace

size_t bom_length(uint32_t options, const char *text, size_t n) {
    const bool bom = (options & ZEL_KEEP_LAYOUT) && n >= BOM_LENGTH &&
                     memcmp(text, BOM, BOM_LENGTH) == 0;
    return bom ? BOM_LENGTH : 0;
}

int parse_keeping_layout(zel_handle *h) {
    h->bom = static_cast<uint32_t>(bom_length(h->options, h->buf, h->len));
    if (h->bom != 0) {
        memmove(h->buf, h->buf + h->bom, h->len - h->bom);
        h->len -= h->bom;
        h->buf[h->len] = '\0';
    }
    return parse_buffer(h);
}

void write_layout(const zel_handle *h, const WritePlan &plan, Out &out) {
    if (h->bom != 0) out.put(BOM, BOM_LENGTH);
    AddedLayout layout;
    layout.spacing = added_spacing(h);
    // Added pairs with no neighbour in their section (a new section, one
    // without pairs, a line of text they were placed after) are spelled as
    // the nearest loaded pair of the document: the last written before them,
    // else the first of all, found once.
    const zel_entry *written_pair = nullptr;
    const zel_entry *first = nullptr;
    bool first_found = false;
    auto nearest_pair = [&]() -> const zel_entry * {
        if (written_pair != nullptr) return written_pair;
        if (!first_found) first = first_pair(h);
        first_found = true;
        return first;
    };
    for_each_written(h, plan, [&](const zel_entry &e, bool added) {
        if (e.flags & ENTRY_TEXT) {
            out.put(e.key);
        } else if (added) {
            // The added rows of one block come one after the other: its
            // neighbour is looked for once.  A copy placed after a loaded
            // pair is spelled as that one.
            const size_t i = static_cast<size_t>(&e - h->added);
            const uint32_t block = block_of(h, h->entry_count + i);
            const size_t after = added_anchor(h, i);
            if (block != layout.block || after != layout.after) {
                layout.block = block;
                layout.after = after;
                const bool after_pair =
                    after != 0 && !(h->entries[after - 1].flags & ENTRY_TEXT);
                layout.near = after_pair ? &h->entries[after - 1]
                                         : after != 0 ? nullptr : neighbour(h, block);
                if (layout.near == nullptr) layout.near = nearest_pair();
                if (layout.near != nullptr) layout.line = pair_line(h, *layout.near);
            }
            write_added_pair(h, layout, e, out);
        } else {
            write_pair_line(h, e, out);
            written_pair = &e;
        }
        write_eol(h, e, out);
    });
}

}  // namespace zel
