// Lookups, sets, unsets, counts, lists and enumeration, checked against a
// plain linear model over many generated documents and edit sequences, in
// the C locale and in locales that fold bytes above 0x7F (and, in Turkish,
// the ASCII letter I) their own way.  Documents come small and large, so
// that both the linear search and the key index answer; with ZEL_SECTIONS
// they have headers, and lookups and edits name a section.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "zel.h"

namespace {

using fixture::shown;

struct Row {
    std::string key;  // the key, or the line of a text row
    std::string value;
    bool text = false;
    bool deleted = false;
    std::string section{};  // with ZEL_SECTIONS: the name of the row's block
};

// The document as the linear rules see it.
struct Model {
    uint32_t options = 0;
    std::vector<Row> entries;
    std::vector<Row> added;

    bool same(const std::string &a, const std::string &b) const {
        return (options & ZEL_CASE_SENSITIVE) ? strcmp(a.c_str(), b.c_str()) == 0
                                              : strcasecmp(a.c_str(), b.c_str()) == 0;
    }
    // The first row of `key` (with ZEL_SECTIONS, in section `section`).
    Row *find(const std::string &key, bool include_deleted, const std::string &section = "") {
        const bool sections = options & ZEL_SECTIONS;
        for (auto *table : {&entries, &added}) {
            for (Row &r : *table) {
                if (r.text || (r.deleted && !include_deleted)) continue;
                if (sections && !same(section, r.section)) continue;
                if (same(key, r.key)) return &r;
            }
        }
        return nullptr;
    }
    void set(const std::string &key, const std::string &value, const std::string &section = "") {
        if (Row *r = find(key, true, section)) {
            r->value = value;
            r->deleted = false;
        } else {
            added.push_back({key, value, false, false, section});
        }
    }
    void unset(const std::string &key, const std::string &section = "") {
        if (Row *r = find(key, false, section)) r->deleted = true;
    }
    // The visible rows of `key` (of every key, when null), of section
    // `section` or (null) of all.
    std::vector<Row *> copies(const std::string *key, const std::string *section) {
        std::vector<Row *> out;
        for (auto *table : {&entries, &added}) {
            for (Row &r : *table) {
                if (r.text || r.deleted || (key != nullptr && !same(*key, r.key))) continue;
                if (section != nullptr && (options & ZEL_SECTIONS) && !same(*section, r.section)) {
                    continue;
                }
                out.push_back(&r);
            }
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> visible() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto *table : {&entries, &added}) {
            for (const Row &r : *table) {
                if (!r.text && !r.deleted) out.emplace_back(r.key, r.value);
            }
        }
        return out;
    }
};

// Pieces of keys: ASCII letters in both cases (I and i among them), dots,
// and Latin-1/Latin-5 letters that the locales fold: 0xC4/0xE4 (A and a
// with diaeresis), 0xDD (dotted capital I, lowered to 'i' in Turkish) and
// 0xFD (dotless small i, the Turkish lower case of 'I').
const char *const PIECES[] = {"i", "I", "a", "A", "k", "K", ".", "server", "SeRvEr",
                              "tls", "port", "\xC4", "\xE4", "\xDD", "\xFD", "7"};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

    // A key as the library would store it: no CR, LF or "=", not starting
    // with "#" or a blank, not ending with a blank.
    std::string key() {
        std::string k;
        const size_t pieces = 1 + below(chance(20) ? 10 : 4);
        for (size_t i = 0; i < pieces; i++) k += PIECES[below(std::size(PIECES))];
        return k;
    }
    // Another spelling of a key: some letters' case flipped (ASCII only, so
    // that it may or may not match under the locale's own rules).
    std::string variant(std::string k) {
        for (char &c : k) {
            if (chance(30) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
        }
        return k;
    }
    // A section name: a few, in several spellings, one above 0x7F.
    std::string section() {
        static const char *const names[] = {"", "s", "S", "mysqld", "MySQLd", "client",
                                            "tls.I", "tls.i", "\xC4x", "\xE4x"};
        return names[below(std::size(names))];
    }
    std::string value() {
        static const char *const values[] = {"", "1", "on", "a=b", "x y", "\xE4\xFD",
                                             "a much longer value than the others"};
        return values[below(std::size(values))];
    }

private:
    std::mt19937 rng_;
};

std::string blanks(Generator &g, bool allowed) {
    if (!allowed) return "";
    static const char *const b[] = {"", " ", "\t", "  "};
    return b[g.below(4)];
}

// A text of `lines` lines and the model of it.  With a `pool` of keys, every
// pair has one of them (or, now and then, another spelling of one), so that
// each is written hundreds or thousands of times.
std::string make_document(Generator &g, size_t lines, Model &m, std::vector<std::string> &keys,
                          size_t pool = 0) {
    std::vector<std::string> common(pool);
    for (std::string &k : common) k = g.key();
    const bool trim_keys = m.options & ZEL_TRIM_KEYS;
    const bool trim_values = m.options & ZEL_TRIM_VALUES;
    static const char *const eols[] = {"\n", "\r\n", "\r"};
    const bool sections = m.options & ZEL_SECTIONS;
    std::string section;  // of the lines so far
    std::string text;
    for (size_t i = 0; i < lines; i++) {
        const int kind = static_cast<int>(g.below(10));
        std::string line;
        if (sections && kind == 1 && g.chance(50)) {  // a header, maybe spaced
            section = g.section();
            line = blanks(g, true) + "[" + blanks(g, true) + section + blanks(g, true) + "]" +
                   blanks(g, true);
            m.entries.push_back({line, "", true});
        } else if (kind == 0) {  // a comment holding a pair
            line = blanks(g, true) + "# " + g.key() + "=1";
            m.entries.push_back({line, "", true});
        } else if (kind == 1) {  // a blank line, or a word that equals a key
            line = g.chance(50) ? "" : g.key();
            m.entries.push_back({line, "", true});
        } else {
            // Reuse a key (or a spelling of it) often, for duplicates.
            std::string k;
            if (pool != 0) {
                k = common[g.below(pool)];
                if (g.chance(10)) k = g.variant(k);
            } else {
                k = !keys.empty() && g.chance(30) ? g.variant(keys[g.below(keys.size())]) : g.key();
            }
            std::string v = g.value();
            line = blanks(g, trim_keys) + k + blanks(g, trim_keys) + "=" +
                   blanks(g, trim_values) + v + blanks(g, trim_values);
            m.entries.push_back({k, v, false, false, section});
            keys.push_back(k);
        }
        text += line;
        // The last line may stop without an ending.
        if (i + 1 < lines || g.chance(50)) text += eols[g.chance(90) ? 0 : 1 + g.below(2)];
    }
    return text;
}

void expect_same_pairs(zel_handle *h, const Model &m, const std::string &where) {
    const auto want = m.visible();
    ASSERT_EQ(zel_get_count(h), want.size()) << where;
    zel_item *items = nullptr;
    const size_t n = zel_get_all(h, &items);
    ASSERT_EQ(n, want.size()) << where;
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(shown(items[i].key), shown(want[i].first)) << where << " item " << i;
        ASSERT_EQ(shown(items[i].value), shown(want[i].second)) << where << " item " << i;
    }
    zel_free_items(items);

    zel_enum *it = zel_enum_init(h);
    ASSERT_NE(it, nullptr);
    zel_item *item = nullptr;
    size_t i = 0;
    while (zel_enum_next(it, &item) == 0) {
        ASSERT_LT(i, want.size()) << where;
        ASSERT_EQ(shown(item->key), shown(want[i].first)) << where << " enum " << i;
        ASSERT_EQ(shown(item->value), shown(want[i].second)) << where << " enum " << i;
        i++;
    }
    EXPECT_EQ(i, want.size()) << where;
    zel_enum_end(it);
}

// One document: a generated text of `lines` lines, loaded in `load_locale`,
// then `ops` random edits and queries (by default a few more than the
// document has pairs) made in `query_locale`, every answer compared with
// the model's.
void run_document(uint32_t seed, size_t lines, uint32_t options, const char *load_locale,
                  const char *query_locale, size_t ops = 0, size_t pool = 0) {
    Generator g(seed);
    Model m;
    m.options = options;
    std::vector<std::string> keys;
    const std::string text = make_document(g, lines, m, keys, pool);
    const std::string where = "seed " + std::to_string(seed) + ", " + std::to_string(lines) +
                              " lines of " + (pool != 0 ? std::to_string(pool) : "any") +
                              " keys, options " + std::to_string(options) + ", " +
                              load_locale + " -> " + query_locale;

    ASSERT_NE(setlocale(LC_ALL, load_locale), nullptr);
    zel_handle *h;
    if (options & ZEL_KEEP_LAYOUT) {
        // From a file, so that the handle keeps the text as read; every
        // other time after a byte-order mark, which is no part of any key.
        fixture::TempDir dir;
        const std::string path = dir.file("doc.conf");
        fixture::write_file(path, (seed % 2 ? "\xEF\xBB\xBF" : "") + text);
        h = zel_load(path.c_str(), options);
    } else {
        h = zel_load_buf(text.data(), text.size(), options);
    }
    ASSERT_NE(h, nullptr) << where;
    // Two lookups, so that the index of a large document is built in the
    // load locale (the first lookup scans, the second builds).
    for (int i = 0; i < 2; i++) (void)zel_get(h, "no such key");
    ASSERT_NE(setlocale(LC_ALL, query_locale), nullptr);
    expect_same_pairs(h, m, where + ", after load");

    if (ops == 0) ops = 150 + lines / 4;
    for (size_t op = 0; op < ops && !testing::Test::HasFatalFailure(); op++) {
        std::string k;
        if (!keys.empty() && g.chance(60)) {
            k = keys[g.below(keys.size())];
            if (g.chance(40)) k = g.variant(k);
        } else {
            k = g.key();
        }
        const std::string step = where + ", op " + std::to_string(op) + " key " + shown(k);
        const int what = static_cast<int>(g.below(13));
        // With ZEL_SECTIONS most calls name a section, as the file spells it
        // or with blanks around; the others act on the section "".
        const bool in = (options & ZEL_SECTIONS) && g.chance(60);
        const std::string section = in ? g.section() : "";
        const std::string name = in && g.chance(20) ? " " + section + "\t" : section;
        const std::string at = in ? step + " in [" + shown(section) + "]" : step;
        if (what < 5) {
            const Row *r = m.find(k, false, section);
            const char *got = in ? zel_get_in(h, name.c_str(), k.c_str()) : zel_get(h, k.c_str());
            if (r == nullptr) {
                EXPECT_EQ(got, nullptr) << at << " got " << shown(got);
            } else {
                ASSERT_NE(got, nullptr) << at;
                EXPECT_EQ(shown(got), shown(r->value)) << at;
            }
        } else if (what < 8) {
            const std::string v = g.value();
            ASSERT_EQ(in ? zel_set_in(h, name.c_str(), k.c_str(), v.c_str())
                         : zel_set(h, k.c_str(), v.c_str()),
                      0)
                << at;
            if (m.find(k, true, section) == nullptr) keys.push_back(k);
            m.set(k, v, section);
        } else if (what < 10) {
            ASSERT_EQ(in ? zel_unset_in(h, name.c_str(), k.c_str()) : zel_unset(h, k.c_str()), 0)
                << at;
            m.unset(k, section);
        } else if (what == 10) {
            const std::string v = g.value();
            ASSERT_EQ(in ? zel_add_in(h, name.c_str(), k.c_str(), v.c_str())
                         : zel_add(h, k.c_str(), v.c_str()),
                      0)
                << at;
            if (m.find(k, true, section) == nullptr) keys.push_back(k);
            m.added.push_back({k, v, false, false, section});
        } else if (what == 12) {
            // A walk of every line, inserting pairs after two: each joins
            // the line's section and is looked up as an added pair.  The
            // walk hands out every visible pair, whatever it inserts.
            const size_t pairs = zel_get_count(h);
            zel_enum *e = zel_enum_lines(h);
            ASSERT_NE(e, nullptr) << at;
            size_t walked = 0, inserted = 0;
            zel_item *item = nullptr;
            while (zel_enum_next(e, &item) == 0) {
                walked += item->value != nullptr;
                // A header is a line of ZEL_SECTIONS that is no pair, its
                // name between its brackets.
                const int header = zel_enum_is_header(e);
                ASSERT_TRUE(header == 0 || header == 1) << at;
                if (header == 1) {
                    const std::string line = item->key;
                    const size_t open = line.find_first_not_of(" \t");
                    EXPECT_TRUE((options & ZEL_SECTIONS) && item->value == nullptr &&
                                open != std::string::npos && line[open] == '[' &&
                                line.find(zel_enum_section(e), open) != std::string::npos)
                        << at << " header " << shown(line);
                }
                if (inserted == 2 || !g.chance(5)) continue;
                inserted++;
                const std::string line_section = zel_enum_section(e);
                const std::string nk =
                    keys.empty() || g.chance(50) ? g.key() : keys[g.below(keys.size())];
                const std::string v = g.value();
                ASSERT_EQ(zel_enum_insert(e, nk.c_str(), v.c_str()), 0) << at;
                if (m.find(nk, true, line_section) == nullptr) keys.push_back(nk);
                m.added.push_back({nk, v, false, false, line_section});
            }
            zel_enum_end(e);
            EXPECT_EQ(walked, pairs) << at;
        } else {
            // A walk of the key's copies (of one section, or of all when
            // the call names none), or of every pair of one section,
            // changing some of them on the way.
            const bool every = in && g.chance(30);
            const std::vector<Row *> want = m.copies(every ? nullptr : &k, in ? &section : nullptr);
            zel_enum *e =
                zel_enum_key(h, in ? name.c_str() : nullptr, every ? nullptr : k.c_str());
            ASSERT_NE(e, nullptr) << at;
            zel_item *item = nullptr;
            size_t i = 0;
            for (; zel_enum_next(e, &item) == 0; i++) {
                ASSERT_LT(i, want.size()) << at;
                EXPECT_EQ(shown(item->key), shown(want[i]->key)) << at << " copy " << i;
                EXPECT_EQ(shown(item->value), shown(want[i]->value)) << at << " copy " << i;
                if (g.chance(15)) {
                    ASSERT_EQ(zel_enum_unset(e), 0) << at;
                    want[i]->deleted = true;
                } else if (g.chance(15)) {
                    const std::string v = g.value();
                    ASSERT_EQ(zel_enum_set(e, v.c_str()), 0) << at;
                    want[i]->value = v;
                }
            }
            EXPECT_EQ(i, want.size()) << at;
            zel_enum_end(e);
        }
        if (op % 37 == 0) expect_same_pairs(h, m, step);
    }
    expect_same_pairs(h, m, where + ", at the end");
    zel_unload(h);
}

struct LocaleRun {
    const char *load;
    const char *query;
};

void PrintTo(const LocaleRun &run, std::ostream *os) { *os << run.load << " -> " << run.query; }

class IndexAgainstModel : public testing::TestWithParam<LocaleRun> {
protected:
    void SetUp() override {
        for (const char *name : {GetParam().load, GetParam().query}) {
            if (setlocale(LC_ALL, name) == nullptr) {
                setlocale(LC_ALL, "C");
                GTEST_SKIP() << "locale " << name << " is not installed";
            }
        }
        setlocale(LC_ALL, "C");
    }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

// Every answer of the library equals the model's, for documents below and
// above the index threshold, with and without case, with and without
// trimming, with and without ZEL_KEEP_LAYOUT (which changes only what a
// commit writes), with ZEL_SECTIONS (headers in the text, calls within a
// section), keys added until the index is built or regrown on the way, and
// (the long runs) until the rows outgrow what the index was built for
// several times over.
TEST_P(IndexAgainstModel, EveryAnswerMatchesTheLinearRules) {
    static const uint32_t option_sets[] = {0, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
                                           ZEL_CASE_SENSITIVE,
                                           ZEL_CASE_SENSITIVE | ZEL_TRIM_KEYS,
                                           ZEL_KEEP_LAYOUT | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
                                           ZEL_KEEP_LAYOUT | ZEL_CASE_SENSITIVE,
                                           ZEL_SECTIONS,
                                           ZEL_SECTIONS | ZEL_CASE_SENSITIVE | ZEL_TRIM_KEYS,
                                           ZEL_SECTIONS | ZEL_KEEP_LAYOUT | ZEL_TRIM_KEYS |
                                               ZEL_TRIM_VALUES};
    static const size_t sizes[] = {0, 1, 5, 20, 23, 24, 25, 60, 200, 1500};
    uint32_t seed = 1;
    for (uint32_t options : option_sets) {
        for (size_t lines : sizes) {
            for (int rep = 0; rep < 3; rep++) {
                run_document(seed++, lines, options, GetParam().load, GetParam().query);
                if (HasFatalFailure()) return;
            }
        }
        for (size_t lines : {24, 60}) {
            run_document(seed++, lines, options, GetParam().load, GetParam().query, 800);
            if (HasFatalFailure()) return;
        }
    }
}

// Documents made of a few keys, each written hundreds or thousands of times
// (with ZEL_SECTIONS, in several sections and spellings of their names):
// every answer still equals the model's while the copies of a key are
// removed one after another, its first copy revived and removed again, and
// keys added until the index is built, regrown and rebuilt for more rows.
TEST_P(IndexAgainstModel, KeysWrittenThousandsOfTimesMatchTheLinearRules) {
    static const uint32_t option_sets[] = {0, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, ZEL_CASE_SENSITIVE,
                                           ZEL_KEEP_LAYOUT | ZEL_CASE_SENSITIVE, ZEL_SECTIONS,
                                           ZEL_SECTIONS | ZEL_CASE_SENSITIVE | ZEL_TRIM_KEYS};
    uint32_t seed = 5000;
    for (uint32_t options : option_sets) {
        for (size_t pool : {1, 3}) {
            for (size_t lines : {20, 60, 3000}) {
                const size_t ops = lines < 100 ? 1000 : 2500;
                run_document(seed++, lines, options, GetParam().load, GetParam().query, ops, pool);
                if (HasFatalFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locales, IndexAgainstModel,
    testing::Values(LocaleRun{"C", "C"}, LocaleRun{"de_DE.ISO-8859-1", "de_DE.ISO-8859-1"},
                    LocaleRun{"tr_TR.ISO-8859-9", "tr_TR.ISO-8859-9"},
                    LocaleRun{"C", "tr_TR.ISO-8859-9"}, LocaleRun{"tr_TR.ISO-8859-9", "C"},
                    LocaleRun{"de_DE.ISO-8859-1", "tr_TR.ISO-8859-9"}),
    [](const testing::TestParamInfo<LocaleRun> &info) {
        auto name = [](const char *l) {
            std::string s = l;
            return s.substr(0, s.find('.')) == "C" ? std::string("C") : s.substr(0, 2);
        };
        return name(info.param.load) + "_then_" + name(info.param.query);
    });

// A key written more often than one group of the index holds spills into
// the groups after its home, among other keys: each copy is found in turn
// as the ones before it are removed, loaded and added alike, and the other
// keys stay found throughout.
TEST(IndexGroups, KeyRepeatedPastAGroupIsFoundInRowOrder) {
    for (uint32_t options : {0u, static_cast<uint32_t>(ZEL_CASE_SENSITIVE)}) {
        SCOPED_TRACE(options);
        std::string text;
        for (int i = 0; i < 40; i++) {
            text += "dup=" + std::to_string(i) + "\n";
            for (int j = 0; j < 5; j++) text += "k" + std::to_string(5 * i + j) + "=v\n";
        }
        zel_handle *h = zel_load_buf(text.data(), text.size(), options);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 20; i++) ASSERT_EQ(zel_set(h, ("new" + std::to_string(i)).c_str(), "n"), 0);
        for (int i = 0; i < 40; i++) {
            EXPECT_STREQ(zel_get(h, "dup"), std::to_string(i).c_str());
            ASSERT_EQ(zel_unset(h, "dup"), 0);
            EXPECT_STREQ(zel_get(h, ("k" + std::to_string(5 * i)).c_str()), "v");
        }
        EXPECT_EQ(zel_get(h, "dup"), nullptr);
        ASSERT_EQ(zel_set(h, "dup", "again"), 0);  // a new row, after every other
        EXPECT_STREQ(zel_get(h, "dup"), "again");
        for (int i = 0; i < 200; i++) EXPECT_STREQ(zel_get(h, ("k" + std::to_string(i)).c_str()), "v");
        for (int i = 0; i < 20; i++) EXPECT_STREQ(zel_get(h, ("new" + std::to_string(i)).c_str()), "n");
        zel_unload(h);
    }
}

// Loads `copies` lines "KEY=i" after many other keys, so that the group of
// KEY is shared by some of them until adds spread them over a larger table;
// removes `removed` copies through `spelling`, revives the first copy and
// removes it again when `removed` is odd, adds keys until the index has
// been rebuilt for more rows (which may gather the copies differently),
// then removes the rest one by one: each time the next copy must be found.
void remove_copies_across_rebuild(uint32_t options, const std::string &key,
                                  const char *spelling, int removed) {
    constexpr int COPIES = 200;
    constexpr int OTHERS = 600;
    std::string text;
    for (int i = 0; i < OTHERS; i++) text += "k" + std::to_string(i) + "=v\n";
    for (int i = 0; i < COPIES; i++) text += key + "=" + std::to_string(i) + "\n";
    SCOPED_TRACE("options " + std::to_string(options) + ", " + std::to_string(removed) +
                 " removed before the rebuild");
    zel_handle *h = zel_load_buf(text.data(), text.size(), options);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < removed; i++) {
        ASSERT_STREQ(zel_get(h, spelling), std::to_string(i).c_str());
        ASSERT_EQ(zel_unset(h, spelling), 0);
    }
    if (removed % 2 == 1) {
        ASSERT_EQ(zel_set(h, spelling, "back"), 0);  // the first copy, revived
        ASSERT_STREQ(zel_get(h, key.c_str()), "back");
        ASSERT_EQ(zel_unset(h, spelling), 0);
    }
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(zel_set(h, ("new" + std::to_string(i)).c_str(), "n"), 0);
    }
    for (int i = removed; i < COPIES; i++) {
        ASSERT_STREQ(zel_get(h, spelling), std::to_string(i).c_str());
        ASSERT_EQ(zel_unset(h, spelling), 0);
    }
    EXPECT_EQ(zel_get(h, spelling), nullptr);
    ASSERT_EQ(zel_set(h, spelling, "again"), 0);  // the first copy once more, not a new row
    EXPECT_STREQ(zel_get(h, key.c_str()), "again");
    EXPECT_EQ(zel_get_count(h), OTHERS + 3000u + 1u);
    zel_item *items = nullptr;
    ASSERT_EQ(zel_get_all(h, &items), OTHERS + 3001u);
    EXPECT_EQ(shown(items[OTHERS].key), shown(key));
    EXPECT_STREQ(items[OTHERS].value, "again");
    zel_free_items(items);
    zel_unload(h);
}

// The copies of a key written hundreds of times are found one after another
// as they are removed, from any number removed before a rebuild, with and
// without case.
TEST(IndexGroups, RemovedCopiesOfAKeyLeaveTheNextCopyFound) {
    for (int removed = 0; removed <= 40 && !HasFatalFailure(); removed++) {
        remove_copies_across_rebuild(0, "key", "KEY", removed);
        remove_copies_across_rebuild(ZEL_CASE_SENSITIVE, "key", "key", removed);
    }
}

// A key whose bytes above 0x7F fold onto ASCII in the query locale is found
// by its ASCII spelling, in a document large enough to be indexed.
TEST(IndexLocales, AsciiKeyFindsWideKeyOfLargeDocument) {
    if (setlocale(LC_ALL, "tr_TR.ISO-8859-9") == nullptr) GTEST_SKIP() << "no tr_TR";
    // A sanitizer's strcasecmp folds ASCII only, whatever the locale.
    if (strcasecmp("\xDD", "i") != 0 || strcasecmp("I", "i") == 0) {
        setlocale(LC_ALL, "C");
        GTEST_SKIP() << "this strcasecmp ignores the locale";
    }
    std::string text;
    for (int i = 0; i < 100; i++) text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "\xDDp=wide\nip=ascii\n";
    setlocale(LC_ALL, "C");
    zel_handle *h = zel_load_buf(text.data(), text.size(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h, "ip"), "ascii");  // C: 0xDD is no letter
    setlocale(LC_ALL, "tr_TR.ISO-8859-9");
    EXPECT_STREQ(zel_get(h, "ip"), "wide");   // tr_TR: 0xDD lowers to i
    EXPECT_STREQ(zel_get(h, "IP"), nullptr);  // tr_TR: I lowers to dotless i
    EXPECT_STREQ(zel_get(h, "\xFDp"), nullptr) << "no key lowers to dotless i";
    setlocale(LC_ALL, "C");
    zel_unload(h);
}

// The same for a key above 0x7F that an ASCII key matches in the locale: its
// copies are found by the ASCII spelling one after another, across rebuilds.
TEST(IndexLocales, RemovedCopiesOfAWideKeyLeaveTheNextCopyFound) {
    if (setlocale(LC_ALL, "tr_TR.ISO-8859-9") == nullptr) GTEST_SKIP() << "no tr_TR";
    if (strcasecmp("\xDD", "i") != 0 || strcasecmp("I", "i") == 0) {
        setlocale(LC_ALL, "C");
        GTEST_SKIP() << "this strcasecmp ignores the locale";
    }
    for (int removed = 0; removed <= 40 && !HasFatalFailure(); removed++) {
        remove_copies_across_rebuild(0, "\xDDp", "ip", removed);
    }
    setlocale(LC_ALL, "C");
}

// An index built in tr_TR holds "\xDDp" and "ip" as copies of one key.  A
// copy that a lookup in C (which must scan) revives after its ring's
// removals had moved on past it is found again back in tr_TR, and so are
// the copies after it.
TEST(IndexLocales, CopyRevivedInAnotherLocaleIsFoundInTheLocaleOfTheBuild) {
    if (setlocale(LC_ALL, "tr_TR.ISO-8859-9") == nullptr) GTEST_SKIP() << "no tr_TR";
    if (strcasecmp("\xDD", "i") != 0 || strcasecmp("I", "i") == 0) {
        setlocale(LC_ALL, "C");
        GTEST_SKIP() << "this strcasecmp ignores the locale";
    }
    std::string text;
    for (int i = 0; i < 30; i++) text += "key" + std::to_string(i) + "=k\n";
    // More copies than a group of the index holds, so that the last ones
    // share a ring with the first.
    for (int i = 0; i < 16; i++) text += "\xDDp=wide" + std::to_string(i) + "\n";
    for (int i = 16; i < 20; i++) text += "ip=ascii" + std::to_string(i) + "\n";
    zel_handle *h = zel_load_buf(text.data(), text.size(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h, "key0"), "k");  // scans
    EXPECT_STREQ(zel_get(h, "IP"), nullptr);  // builds in tr_TR: I lowers to dotless i
    for (int i = 0; i < 18; i++) ASSERT_EQ(zel_unset(h, "ip"), 0);
    EXPECT_STREQ(zel_get(h, "ip"), "ascii18");
    setlocale(LC_ALL, "C");
    EXPECT_EQ(zel_set(h, "ip", "again"), 0);  // the first "ip" of C: the 17th copy
    setlocale(LC_ALL, "tr_TR.ISO-8859-9");
    EXPECT_STREQ(zel_get(h, "\xDDP"), "again");
    ASSERT_EQ(zel_unset(h, "ip"), 0);
    EXPECT_STREQ(zel_get(h, "ip"), "ascii18");
    ASSERT_EQ(zel_unset(h, "ip"), 0);
    EXPECT_STREQ(zel_get(h, "ip"), "ascii19");
    setlocale(LC_ALL, "C");
    zel_unload(h);
}

// The second lookup of a large document builds its index, and lookups may
// overlap: while one builds, the others still answer, and every answer is
// the document's, whichever lookup came first.
TEST(IndexBuild, LookupsThatOverlapOnAFreshDocumentAllAnswer) {
    std::string text;
    const int pairs = 4000;
    for (int i = 0; i < pairs; i++) {
        text += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        if (i % 100 == 0) text += "KEY" + std::to_string(i) + " = later copy\n";
    }
    for (uint32_t options : {0u, unsigned{ZEL_CASE_SENSITIVE}, unsigned{ZEL_SECTIONS}}) {
        for (int round = 0; round < 10; round++) {
            zel_handle *h = zel_load_buf(text.data(), text.size(),
                                         options | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
            ASSERT_NE(h, nullptr);
            std::vector<int> wrong(4, 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; t++) {
                threads.emplace_back([h, t, &wrong] {
                    // Each thread starts at another key, so that some look
                    // up before the index is built and some after.
                    for (int n = 0; n < pairs; n += 7) {
                        const int i = (n + t * pairs / 4) % pairs;
                        const char *v = zel_get(h, ("key" + std::to_string(i)).c_str());
                        if (v == nullptr || std::to_string(i) != v) wrong[t]++;
                    }
                });
            }
            for (std::thread &t : threads) t.join();
            for (int t = 0; t < 4; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
            EXPECT_STREQ(zel_get(h, "KEY100"), (options & ZEL_CASE_SENSITIVE) ? "later copy" : "100");
            zel_unload(h);
        }
    }
}

}  // namespace
