// Fuzzes the queries and edits of a memory handle.  The input chooses the
// option bits (the top bit of the first byte ZEL_KEEP_LAYOUT, that of the
// second ZEL_SECTIONS, the next ZEL_HEADER_COMMENTS), a verbatim-key list and the text, then a sequence of
// calls: get, set, set_batch, unset, add, their _in forms, a few enumeration
// steps, a walk of one key's copies that sets and unsets some of them,
// set_default_eol and commit.  After every call it checks what a caller can
// see:
//  - zel_get_count, zel_get_all and a full enumeration agree on the pairs,
//    in the same order, pointing at the same strings;
//  - zel_get of a key is the value of the first listed pair it matches (in
//    the section "" with ZEL_SECTIONS), zel_get_in of a key and a section
//    that of the first listed pair of that section it matches;
//  - a set value reads back (trimmed where the options say), a refused set
//    changes nothing, an unset removes the first match only;
//  - an add adds one pair, and the document written and read again has it
//    as the key's last copy; a walk of a key's copies hands out the listed
//    pairs that match it, in their order.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "zel.h"

namespace {

// Words the input picks from, so that keys meet each other often.
const char *const kWords[] = {"a",  "A",   "b",  " a ",  "key", "KEY", "k\t",  "raw",
                              "x y", "",   " ",  "#c",   "a=b", "v\r", " pad ", "\tlong value"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Section names, the unsafe ones included.
const char *const kSections[] = {"", "s", "S", " s ", "t", "a]b", "[u]", "x\ny"};
constexpr size_t kSectionCount = sizeof kSections / sizeof kSections[0];

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    // A word of the list, or up to 15 raw bytes (cut at a NUL as C sees it).
    std::string str() {
        const uint8_t b = byte();
        if (b < 0x80) return kWords[b % kWordCount];
        size_t len = b & 0x0F;
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char *>(p), len);
        p += len;
        n -= len;
        return s.c_str();
    }
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) b++;
    while (e > b && blank(s[e - 1])) e--;
    return s.substr(b, e - b);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Doc {
    uint32_t options;
    bool has_verbatim;
    zel_handle *h;
    // A pair was inserted after a line (op_lines): lookups see it after
    // every loaded pair, wherever it is written, so a key's copies are no
    // longer written in the order lookups see them.
    mutable bool inserted = false;

    bool sections() const { return options & ZEL_SECTIONS; }

    std::string norm(const std::string &key) const {
        return (options & ZEL_TRIM_KEYS) ? trim(key) : key;
    }
    bool same(const char *a, const char *b) const {
        return (options & ZEL_CASE_SENSITIVE) ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
    }
    // The value a set of `v` may store: exactly `v`, or trimmed.
    bool stored_as(const char *got, const std::string &v) const {
        if (got == nullptr) return false;
        if (!(options & ZEL_TRIM_VALUES)) return v == got;
        if (!has_verbatim) return trim(v) == got;
        return v == got || trim(v) == got;
    }

    std::vector<zel_item> items() const {
        zel_item sentinel{};
        zel_item *out = &sentinel;
        const size_t n = zel_get_all(h, &out);
        if (n == 0) {
            CHECK(out == &sentinel);
            return {};
        }
        std::vector<zel_item> v(out, out + n);
        zel_free_items(out);
        return v;
    }
    Pairs pairs() const {
        Pairs p;
        for (const zel_item &i : items()) p.emplace_back(i.key, i.value);
        return p;
    }
    // The section of each listed pair, from an enumeration.
    std::vector<std::string> sections_listed() const {
        std::vector<std::string> out;
        zel_enum *e = zel_enum_init(h);
        CHECK(e != nullptr);
        CHECK(zel_enum_section(e) == nullptr);
        zel_item *item = nullptr;
        while (zel_enum_next(e, &item) == 0) out.push_back(zel_enum_section(e));
        zel_enum_end(e);
        return out;
    }
    // Index of the first listed pair matching `key` as a lookup sees it;
    // with ZEL_SECTIONS, among those of section `section` (listed in `secs`).
    ptrdiff_t first_match(const std::vector<zel_item> &list, const std::string &key,
                          size_t from = 0, const std::vector<std::string> *secs = nullptr,
                          const std::string &section = "") const {
        const std::string k = norm(key);
        const std::string name = trim(section);
        for (size_t i = from; i < list.size(); i++) {
            if (!same(k.c_str(), list[i].key)) continue;
            if (secs != nullptr && !same(name.c_str(), (*secs)[i].c_str())) continue;
            return static_cast<ptrdiff_t>(i);
        }
        return -1;
    }
    // The same for the calls without a section.
    ptrdiff_t plain_match(const std::vector<zel_item> &list, const std::string &key,
                          size_t from = 0) const {
        if (!sections()) return first_match(list, key, from);
        const std::vector<std::string> secs = sections_listed();
        return first_match(list, key, from, &secs, "");
    }
};

bool safe_section(const std::string &s) { return s.find_first_of("]\r\n") == std::string::npos; }

// Under ZEL_SECTIONS, a pair that would read back as a header: its line,
// with ZEL_HEADER_COMMENTS cut at a ';' or '#' after a blank, starts with
// '[' and ends with ']' but for blanks.
// A value is judged as written right after the '=', its blanks trimmed,
// where a first ';' or '#' starts no comment.
bool reads_as_header(const Doc &d, const std::string &k, const std::string &v) {
    if (!d.sections()) return false;
    const std::string key = trim(k);
    if (key.empty() || key[0] != '[') return false;
    // The text before the first ';' or '#' after a blank, from `from` on.
    auto before_comment = [](const std::string &s, size_t from) {
        for (size_t i = from; i < s.size(); i++) {
            if ((s[i] == ';' || s[i] == '#') && blank(s[i - 1])) return s.substr(0, i);
        }
        return s;
    };
    std::string tail = v;
    if (d.options & ZEL_HEADER_COMMENTS) {
        const std::string cut = before_comment(key, 1);
        if (cut.size() != key.size()) {
            const std::string t = trim(cut);
            return t.size() > 1 && t.back() == ']';
        }
        tail = before_comment(trim(v), 1);
    }
    const std::string t = trim(tail);
    return !t.empty() && t.back() == ']';
}

bool safe_key(const std::string &k) {
    if (k.find_first_of("\r\n=") != std::string::npos) return false;
    size_t i = 0;
    while (i < k.size() && blank(k[i])) i++;
    return i == k.size() || k[i] != '#';
}
bool safe_value(const std::string &v) { return v.find_first_of("\r\n") == std::string::npos; }

void check_invariants(const Doc &d) {
    const std::vector<zel_item> list = d.items();
    CHECK(zel_get_count(d.h) == list.size());
    zel_enum *e = zel_enum_init(d.h);
    CHECK(e != nullptr);
    size_t walked = 0;
    zel_item *item = nullptr;
    int rc;
    while ((rc = zel_enum_next(e, &item)) == 0) {
        CHECK(walked < list.size());
        CHECK(item->key == list[walked].key && item->value == list[walked].value);
        walked++;
    }
    CHECK(rc == 1);
    CHECK(zel_enum_end(e) == 0);
    CHECK(walked == list.size());
    const size_t checked = list.size() < 48 ? list.size() : 48;
    const std::vector<std::string> secs = d.sections_listed();
    CHECK(secs.size() == list.size());
    for (size_t i = 0; i < checked; i++) {
        CHECK(strpbrk(list[i].key, "\r\n") == nullptr);
        CHECK(strpbrk(list[i].value, "\r\n") == nullptr);
        if (!d.sections()) {
            CHECK(secs[i].empty());
            const ptrdiff_t j = d.first_match(list, list[i].key);
            CHECK(j >= 0 && j <= static_cast<ptrdiff_t>(i));
            CHECK(zel_get(d.h, list[i].key) == list[j].value);
            CHECK(zel_get_in(d.h, "", list[i].key) == nullptr);
            continue;
        }
        const ptrdiff_t j = d.first_match(list, list[i].key, 0, &secs, secs[i]);
        CHECK(j >= 0 && j <= static_cast<ptrdiff_t>(i));
        const char *in = zel_get_in(d.h, secs[i].c_str(), list[i].key);
        CHECK(in == (safe_section(secs[i]) ? list[j].value : nullptr));
        if (secs[i].empty()) CHECK(zel_get(d.h, list[i].key) == list[j].value);
    }
}

void op_get(const Doc &d, Input &in) {
    const std::string k = in.str();
    const std::vector<zel_item> list = d.items();
    const ptrdiff_t j = d.plain_match(list, k);
    CHECK(zel_get(d.h, k.c_str()) == (j >= 0 ? list[j].value : nullptr));
}

void op_set(const Doc &d, Input &in) {
    const std::string k = in.str(), v = in.str();
    const Pairs before = d.pairs();
    const bool had = d.plain_match(d.items(), k) >= 0;
    const int rc = zel_set(d.h, k.c_str(), v.c_str());
    if (!safe_key(k) || !safe_value(v) || reads_as_header(d, k, v)) {
        CHECK(rc == -EINVAL);
        CHECK(d.pairs() == before);
        return;
    }
    CHECK(rc == 0);
    CHECK(d.stored_as(zel_get(d.h, k.c_str()), v));
    const size_t n = zel_get_count(d.h);
    if (had) {
        CHECK(n == before.size() || n == before.size() + 1);
    } else {
        CHECK(n == before.size() + 1);
    }
}

void op_set_batch(const Doc &d, Input &in) {
    const size_t count = in.byte() % 4 + 1;
    std::vector<std::string> keys(count), values(count);
    std::vector<zel_item> items(count);
    bool all_ok = true;
    for (size_t i = 0; i < count; i++) {
        const uint8_t shape = in.byte();
        keys[i] = in.str();
        values[i] = in.str();
        items[i].key = (shape & 7) == 1 ? nullptr : keys[i].c_str();
        items[i].value = (shape & 7) == 2 ? nullptr : values[i].c_str();
        if (items[i].value == nullptr) values[i].clear();
        if (items[i].key != nullptr) {
            all_ok &= safe_key(keys[i]) && safe_value(values[i]) &&
                      !reads_as_header(d, keys[i], values[i]);
        }
    }
    const int rc = zel_set_batch(d.h, items.data(), count);
    CHECK(rc == (all_ok ? 0 : -EINVAL));
    for (size_t i = 0; i < count; i++) {
        auto ok = [&](size_t j) {
            return items[j].key != nullptr && safe_key(keys[j]) && safe_value(values[j]) &&
                   !reads_as_header(d, keys[j], values[j]);
        };
        if (!ok(i)) continue;
        bool overridden = false;
        for (size_t j = i + 1; j < count; j++) {
            overridden |= ok(j) && d.same(d.norm(keys[i]).c_str(), d.norm(keys[j]).c_str());
        }
        if (!overridden) CHECK(d.stored_as(zel_get(d.h, keys[i].c_str()), values[i]));
    }
}

void op_unset(const Doc &d, Input &in) {
    const std::string k = in.str();
    const std::vector<zel_item> list = d.items();
    const ptrdiff_t first = d.plain_match(list, k);
    const ptrdiff_t second = first >= 0 ? d.plain_match(list, k, first + 1) : -1;
    // The value strings of the remaining pairs stay where they were.
    const char *next_value = second >= 0 ? list[second].value : nullptr;
    CHECK(zel_unset(d.h, k.c_str()) == 0);
    CHECK(zel_get_count(d.h) == list.size() - (first >= 0 ? 1 : 0));
    CHECK(zel_get(d.h, k.c_str()) == next_value);
}

// The _in calls: refused without ZEL_SECTIONS and for unsafe names; else
// as the plain calls, on the pairs of one section.
void op_in(const Doc &d, Input &in, char what) {
    const std::string section = kSections[in.byte() % kSectionCount];
    const std::string k = in.str(), v = what == 's' ? in.str() : "";
    const std::vector<zel_item> list = d.items();
    const std::vector<std::string> secs = d.sections_listed();
    const Pairs before = d.pairs();
    const bool usable = d.sections() && safe_section(section);
    const ptrdiff_t first = d.first_match(list, k, 0, &secs, section);
    if (what == 'g') {
        const char *got = zel_get_in(d.h, section.c_str(), k.c_str());
        CHECK(got == (usable && first >= 0 ? list[first].value : nullptr));
        return;
    }
    if (what == 'u') {
        const int rc = zel_unset_in(d.h, section.c_str(), k.c_str());
        CHECK(rc == (usable ? 0 : -EINVAL));
        if (!usable) {
            CHECK(d.pairs() == before);
            return;
        }
        const ptrdiff_t second =
            first >= 0 ? d.first_match(list, k, first + 1, &secs, section) : -1;
        CHECK(zel_get_count(d.h) == list.size() - (first >= 0 ? 1 : 0));
        CHECK(zel_get_in(d.h, section.c_str(), k.c_str()) ==
              (second >= 0 ? list[second].value : nullptr));
        return;
    }
    const int rc = zel_set_in(d.h, section.c_str(), k.c_str(), v.c_str());
    if (!usable || !safe_key(k) || !safe_value(v) || reads_as_header(d, k, v)) {
        CHECK(rc == -EINVAL);
        CHECK(d.pairs() == before);
        return;
    }
    CHECK(rc == 0);
    CHECK(d.stored_as(zel_get_in(d.h, section.c_str(), k.c_str()), v));
    const size_t n = zel_get_count(d.h);
    CHECK(n == before.size() + (first >= 0 ? 0 : 1) || (first >= 0 && n == before.size() + 1));
    // The other sections' pairs are as they were.
    const std::vector<zel_item> after = d.items();
    const std::vector<std::string> after_secs = d.sections_listed();
    const std::string name = trim(section);
    for (size_t i = 0, j = 0; i < list.size(); i++) {
        if (d.same(name.c_str(), secs[i].c_str())) continue;
        while (j < after.size() && after[j].key != list[i].key) j++;
        CHECK(j < after.size());
        CHECK(after[j].value == list[i].value && after_secs[j] == secs[i]);
    }
}

// The document as a commit would write it, read again with the same
// options, and the values of the copies of `key` in it (in `section`, or
// in the section "" of a handle with sections when it is null).
std::vector<std::string> copies_written(const Doc &d, const std::vector<const char *> &verbatim,
                                        const std::string *section, const std::string &key) {
    const std::string text = written(d.h);
    zel_handle *again = zel_load_buf_opt(text.data(), text.size(), d.options,
                                         d.has_verbatim ? verbatim.data() : nullptr);
    CHECK(again != nullptr);
    const char *name = section != nullptr ? section->c_str() : (d.sections() ? "" : nullptr);
    zel_enum *e = zel_enum_key(again, name, key.c_str());
    CHECK(e != nullptr);
    std::vector<std::string> out;
    zel_item *item = nullptr;
    while (zel_enum_next(e, &item) == 0) out.push_back(item->value);
    zel_enum_end(e);
    zel_unload(again);
    return out;
}

// zel_add and zel_add_in: refused as set is, else one pair more, and the
// key's last copy once written and read again.  Written only when nothing
// a commit leaves out could change what is read.
void op_add(const Doc &d, Input &in, const std::vector<const char *> &verbatim) {
    const bool within = in.byte() & 1;
    const std::string section = kSections[in.byte() % kSectionCount];
    const std::string k = in.str(), v = in.str();
    const Pairs before = d.pairs();
    const bool usable = !within || (d.sections() && safe_section(section));
    const int rc = within ? zel_add_in(d.h, section.c_str(), k.c_str(), v.c_str())
                          : zel_add(d.h, k.c_str(), v.c_str());
    if (!usable || !safe_key(k) || !safe_value(v) || reads_as_header(d, k, v)) {
        CHECK(rc == -EINVAL);
        CHECK(d.pairs() == before);
        return;
    }
    CHECK(rc == 0);
    CHECK(zel_get_count(d.h) == before.size() + 1);
    const std::vector<zel_item> list = d.items();
    CHECK(d.stored_as(list.back().value, v));
    if (d.inserted || (d.options & (ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES))) return;
    const std::vector<std::string> got = copies_written(d, verbatim, within ? &section : nullptr, k);
    CHECK(!got.empty() && got.back() == list.back().value);
}

// A walk of one key's copies, in one section or all, or of every pair of
// one section, hands out the listed pairs that match, in order; some are
// set or unset on the way.
void op_walk(const Doc &d, Input &in) {
    const uint8_t how = in.byte();
    const bool within = how & 1;
    const bool every = within && (how & 0x80);  // every pair of the section
    const std::string section = kSections[in.byte() % kSectionCount];
    const std::string k = in.str();
    const std::vector<zel_item> list = d.items();
    const std::vector<std::string> secs = d.sections_listed();
    auto next_match = [&](ptrdiff_t from) {
        if (!every) {
            return within ? d.first_match(list, k, from, &secs, section)
                          : d.first_match(list, k, from);
        }
        const std::string name = trim(section);
        for (size_t i = static_cast<size_t>(from); i < list.size(); i++) {
            if (d.same(name.c_str(), secs[i].c_str())) return static_cast<ptrdiff_t>(i);
        }
        return ptrdiff_t{-1};
    };
    errno = 0;
    zel_enum *e = zel_enum_key(d.h, within ? section.c_str() : nullptr, every ? nullptr : k.c_str());
    if (within && !(d.sections() && safe_section(section))) {
        CHECK(e == nullptr && errno == EINVAL);
        return;
    }
    CHECK(e != nullptr);
    ptrdiff_t j = -1;
    zel_item *item = nullptr;
    size_t removed = 0;
    for (uint8_t step = 0; zel_enum_next(e, &item) == 0; step++) {
        j = next_match(j + 1);
        CHECK(j >= 0 && item->key == list[j].key && item->value == list[j].value);
        const uint8_t act = (how >> 1) + step;
        if (act % 5 == 1) {
            CHECK(zel_enum_unset(e) == 0);
            removed++;
            CHECK(zel_enum_set(e, "x") == -ENOENT);
        } else if (act % 5 == 2) {
            const std::string v = in.str();
            const int rc = zel_enum_set(e, v.c_str());
            if (!safe_value(v) || reads_as_header(d, item->key, v)) {
                CHECK(rc == -EINVAL);
            } else {
                CHECK(rc == 0 && d.stored_as(item->value, v));
            }
        }
    }
    j = next_match(j + 1);
    CHECK(j < 0);
    CHECK(zel_enum_end(e) == 0);
    CHECK(zel_get_count(d.h) == list.size() - removed);
}

// Whether a line a walk of every line hands out reads as a section header:
// a line of a ZEL_SECTIONS document that is no pair, whose text past its
// blanks starts with '[' and ends with ']', before a comment under
// ZEL_HEADER_COMMENTS (';' or '#' after a blank).
bool reads_as_header_line(const Doc &d, const zel_item *item) {
    if (!d.sections() || item->value != nullptr) return false;
    std::string line = item->key;
    if (d.options & ZEL_HEADER_COMMENTS) {
        for (size_t i = 1; i < line.size(); i++) {
            if ((line[i] == ';' || line[i] == '#') && blank(line[i - 1])) {
                line.resize(i);
                break;
            }
        }
    }
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t");
    return first != std::string::npos && last > first && line[first] == '[' && line[last] == ']';
}

// The lines a walk of every line hands out, each as key=value or as its
// text; `pairs` counts the pairs among them.
std::vector<std::string> walked_lines(const Doc &d, size_t *pairs) {
    zel_enum *e = zel_enum_lines(d.h);
    CHECK(e != nullptr);
    std::vector<std::string> out;
    *pairs = 0;
    zel_item *item = nullptr;
    while (zel_enum_next(e, &item) == 0) {
        CHECK(zel_enum_section(e) != nullptr);
        CHECK(zel_enum_is_header(e) == (reads_as_header_line(d, item) ? 1 : 0));
        out.push_back(std::string(item->key) +
                      (item->value != nullptr ? std::string("=") + item->value : ""));
        *pairs += item->value != nullptr;
    }
    CHECK(zel_enum_end(e) == 0);
    return out;
}

// A walk of every line: text lines are removed (never a header), pairs
// set, and pairs inserted after lines, refused as zel_add refuses them.
// Then a second walk hands out every visible pair and, without the layout
// or the drop options, the lines zel_write_to writes, but for the blank
// lines written before new sections.
void op_lines(const Doc &d, Input &in) {
    const uint8_t how = in.byte();
    zel_enum *e = zel_enum_lines(d.h);
    CHECK(e != nullptr);
    CHECK(zel_enum_insert(e, "k", "v") == -EINVAL);
    size_t count = zel_get_count(d.h);
    zel_item *item = nullptr;
    for (uint8_t step = 0; zel_enum_next(e, &item) == 0; step++) {
        const uint8_t act = static_cast<uint8_t>((how >> 1) + step) % 7;
        const bool text = item->value == nullptr;
        const int header = zel_enum_is_header(e);
        CHECK(header == (reads_as_header_line(d, item) ? 1 : 0));
        if (act == 1) {
            const int rc = zel_enum_unset(e);
            if (header == 1) {
                CHECK(rc == -EINVAL);
            } else {
                CHECK(rc == 0);
                count -= !text;
            }
        } else if (act == 2 && text) {
            CHECK(zel_enum_set(e, "x") == -EINVAL);
        } else if (act == 3) {
            const std::string k = in.str(), v = in.str();
            const int rc = zel_enum_insert(e, k.c_str(), v.c_str());
            if (!safe_key(k) || !safe_value(v) || reads_as_header(d, k, v)) {
                CHECK(rc == -EINVAL);
            } else {
                CHECK(rc == 0);
                count++;
                d.inserted = true;
            }
        }
    }
    CHECK(zel_enum_end(e) == 0);
    CHECK(zel_get_count(d.h) == count);

    size_t pairs = 0;
    std::vector<std::string> got = walked_lines(d, &pairs);
    CHECK(pairs == count);
    if (d.options & (ZEL_KEEP_LAYOUT | ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES)) return;
    const std::string text = written(d.h);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find_first_of("\r\n", start);
        lines.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    auto drop_empty = [](std::vector<std::string> &v) {
        v.erase(std::remove(v.begin(), v.end(), std::string()), v.end());
    };
    drop_empty(got);
    drop_empty(lines);
    CHECK(got == lines);
}

// Steps a cursor kept across calls, so edits fall between its steps; every
// item it hands out must be one of the visible pairs at that moment.
void op_enum(const Doc &d, Input &in, zel_enum *&cursor) {
    if (cursor == nullptr) {
        cursor = zel_enum_init(d.h);
        CHECK(cursor != nullptr);
    }
    for (int steps = in.byte() % 4; steps > 0; steps--) {
        zel_item *item = nullptr;
        const int rc = zel_enum_next(cursor, &item);
        if (rc == 1) {
            CHECK(zel_enum_end(cursor) == 0);
            cursor = nullptr;
            return;
        }
        CHECK(rc == 0);
        bool visible = false;
        for (const zel_item &i : d.items()) visible |= i.key == item->key && i.value == item->value;
        CHECK(visible);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    Doc d{};
    const uint8_t bits = in.byte();
    d.options = (bits & 0x7F) | (bits & 0x80 ? ZEL_KEEP_LAYOUT : 0);
    const uint8_t more = in.byte();
    if (more & 0x80) d.options |= ZEL_SECTIONS;
    if (more & 0x40) d.options |= ZEL_HEADER_COMMENTS;
    std::vector<std::string> verbatim(more % 4);
    for (std::string &k : verbatim) k = in.str();
    d.has_verbatim = !verbatim.empty();
    std::vector<const char *> list;
    for (const std::string &k : verbatim) list.push_back(k.c_str());
    list.push_back(nullptr);

    size_t len = in.byte() | static_cast<size_t>(in.byte()) << 8;
    if (len > in.n) len = in.n;
    const char *text = reinterpret_cast<const char *>(in.p);
    in.p += len;
    in.n -= len;
    d.h = zel_load_buf_opt(text, len, d.options, d.has_verbatim ? list.data() : nullptr);
    if (memchr(text, '\0', len) != nullptr) {
        CHECK(d.h == nullptr);
        return 0;
    }
    CHECK(d.h != nullptr);
    check_invariants(d);

    zel_enum *cursor = nullptr;
    for (int ops = 0; ops < 64 && in.n > 0; ops++) {
        switch (in.byte() % 15) {
        case 0: op_get(d, in); break;
        case 1: CHECK(zel_get_count(d.h) == d.items().size()); break;
        case 2: check_invariants(d); break;
        case 3: op_set(d, in); break;
        case 4: op_set_batch(d, in); break;
        case 5: op_unset(d, in); break;
        case 6: op_enum(d, in, cursor); break;
        case 7: {
            const uint32_t eol = in.byte() % 5;
            CHECK(zel_set_default_eol(d.h, eol) == (eol <= ZEL_EOL_CRLF ? 0 : -EINVAL));
            break;
        }
        case 8: CHECK(zel_commit(d.h) == 0); break;
        case 9: op_in(d, in, 'g'); break;
        case 10: op_in(d, in, 's'); break;
        case 11: op_in(d, in, 'u'); break;
        case 12: op_add(d, in, list); break;
        case 13: op_walk(d, in); break;
        case 14: op_lines(d, in); break;
        }
        check_invariants(d);
    }
    if (cursor != nullptr) zel_enum_end(cursor);
    zel_unload(d.h);
    return 0;
}
