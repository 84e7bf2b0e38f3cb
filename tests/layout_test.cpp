// ZEL_KEEP_LAYOUT: the bytes a commit writes back for real-looking lines
// under each edit and each trim option, the spelling of added pairs, the
// byte-order mark, and what the option leaves exactly as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "zel.h"

using fixture::TempDir;

namespace {

constexpr uint32_t K = ZEL_TRIM_KEYS;
constexpr uint32_t V = ZEL_TRIM_VALUES;
constexpr uint32_t kTrims[] = {0, K, V, K | V};
const char kBom[] = "\xEF\xBB\xBF";

using fixture::committed;

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// One line of a file, between the lines before and after it, and what a
// commit writes in its place once its value is set to "new", under each
// trim option (none, keys, values, both).  `key` and `value` are the bytes
// before and after its "=", which name the pair and its value under every
// trim option (the arguments are trimmed as the text is).
struct LineCase {
    const char *name;
    std::string before, line, after;
    std::string key, value;
    std::string set_new[4];
    std::string added[4];  // the pair added after the line, its neighbour
};

const LineCase kLines[] = {
    {"key = value", "# c\n", "k = v\n", "# z=9\n", "k ", " v",
     {"k =new\n", "k =new\n", "k = new\n", "k = new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"key=value", "# c\n", "k=v\n", "# z=9\n", "k", "v",
     {"k=new\n", "k=new\n", "k=new\n", "k=new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added=1\n"}},
    {"tabs and trailing blanks", "# c\n", "\tk\t=\tv  \n", "# z=9\n", "\tk\t", "\tv  ",
     {"\tk\t=new\n", "\tk\t=new\n", "\tk\t=\tnew  \n", "\tk\t=\tnew  \n"},
     {"added=1\n", "\tadded=1\n", "added=1\n", "\tadded\t=\t1\n"}},
    {"empty value", "# c\n", "k =\n", "# z=9\n", "k ", "",
     {"k =new\n", "k =new\n", "k =new\n", "k =new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"a '#' inside the value", "# c\n", "k= v # not a comment\n", "# z=9\n", "k",
     " v # not a comment", {"k=new\n", "k=new\n", "k= new\n", "k= new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added= 1\n"}},
    {"CR LF", "# c\r\n", "Key = v\r\n", "# z=9\r\n", "Key ", " v",
     {"Key =new\r\n", "Key =new\r\n", "Key = new\r\n", "Key = new\r\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"CR, a blank before it", "# c\r", "k = v \r", "# z=9\r", "k ", " v ",
     {"k =new\r", "k =new\r", "k = new \r", "k = new \r"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"last line without an ending", "# c\n", "k = v", "", "k ", " v",
     {"k =new\n", "k =new\n", "k = new\n", "k = new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"after a byte-order mark", kBom, "name = x\n", "# z=9\n", "name ", " x",
     {"name =new\n", "name =new\n", "name = new\n", "name = new\n"},
     {"added=1\n", "added=1\n", "added=1\n", "added = 1\n"}},
    {"leading blanks, value with blanks inside", "", "  path =  /a b/c  \n", "# z=9\n",
     "  path ", "  /a b/c  ",
     {"  path =new\n", "  path =new\n", "  path =  new  \n", "  path =  new  \n"},
     {"added=1\n", "  added=1\n", "added=1\n", "  added =  1\n"}},
};

// Each line under every edit and trim option: unchanged lines byte for
// byte, a set value spliced into its own line, an unset line gone, a
// revived key back at its line, an added pair after the last line, spelt
// as the line is (its only neighbour) where trimming lets it be.  Keys
// are given in capitals: the file's own spelling is what is written.
TEST(KeepLayout, EveryEditOfRealLookingLines) {
    for (const LineCase &c : kLines) {
        for (size_t t = 0; t < 4; t++) {
            const uint32_t options = ZEL_KEEP_LAYOUT | kTrims[t];
            SCOPED_TRACE(std::string(c.name) + ", trim options " + std::to_string(kTrims[t]));
            const std::string text = c.before + c.line + c.after;
            const bool ends = !c.line.empty() && (c.line.back() == '\n' || c.line.back() == '\r');
            const std::string as_read = c.before + c.line + (ends ? "" : "\n") + c.after;
            const std::string key = upper(c.key);
            struct Op {
                const char *name;
                std::function<void(zel_handle *)> edit;
                std::string expected;
            };
            const Op ops[] = {
                {"none", {}, as_read},
                {"set to a new value",
                 [&](zel_handle *h) { EXPECT_EQ(zel_set(h, key.c_str(), "new"), 0); },
                 c.before + c.set_new[t] + c.after},
                {"set to the same value",
                 [&](zel_handle *h) {
                     EXPECT_EQ(zel_set(h, key.c_str(), c.value.c_str()), 0);
                 },
                 as_read},
                {"unset",
                 [&](zel_handle *h) {
                     EXPECT_EQ(zel_unset(h, key.c_str()), 0);
                     EXPECT_EQ(zel_get(h, key.c_str()), nullptr);
                 },
                 c.before + c.after},
                {"unset, then set to a new value",
                 [&](zel_handle *h) {
                     EXPECT_EQ(zel_unset(h, key.c_str()), 0);
                     EXPECT_EQ(zel_set(h, key.c_str(), "new"), 0);
                 },
                 c.before + c.set_new[t] + c.after},
                {"unset, then set to the old value",
                 [&](zel_handle *h) {
                     EXPECT_EQ(zel_unset(h, key.c_str()), 0);
                     EXPECT_EQ(zel_set(h, key.c_str(), c.value.c_str()), 0);
                 },
                 as_read},
                {"add", [](zel_handle *h) { EXPECT_EQ(zel_set(h, "added", "1"), 0); },
                 as_read + c.added[t]},
            };
            for (const Op &op : ops) {
                SCOPED_TRACE(op.name);
                EXPECT_EQ(committed(text, options, op.edit), op.expected);
            }
        }
    }
}

// With no edit, every text comes back byte for byte under every trim and
// case option (a last line without an ending gains LF), verbatim keys and
// a byte-order mark included.
TEST(KeepLayout, RoundTripIsByteForByte) {
    const std::string texts[] = {
        "",
        "\n\r\n\r",
        "# only a comment",
        " a = 1 \n\tb\t=\t2\t\r\nurl = x=y \rraw =  keep  \n  = empty key \n",
        "[section]\n  # indented = comment\nplain words \nk =\n=\n==\n",
        "mixed\r\n\r\rk = v\n\r\nlast = no ending  ",
        std::string(kBom),
        std::string(kBom) + "a = 1\r\n",
        std::string(kBom) + "# comment after the mark\n",
        "\xEF\xBB not a whole mark = 1\n",
        "A = 1\na = 2\n A = 3\n",
        "k \t \t=\t \tv \t\t \r\n\t \t=\t \n=\n \t=\t\n",
    };
    const char *const verbatim[] = {"raw", "", nullptr};
    for (const std::string &text : texts) {
        std::string expected = text;
        if (!text.empty() && text.back() != '\n' && text.back() != '\r' && text != kBom) {
            expected += '\n';
        }
        for (uint32_t trim : kTrims) {
            for (uint32_t more : {0u, static_cast<uint32_t>(ZEL_CASE_SENSITIVE)}) {
                const uint32_t options = ZEL_KEEP_LAYOUT | trim | more;
                SCOPED_TRACE(testing::PrintToString(text) + ", options " + std::to_string(options));
                EXPECT_EQ(committed(text, options), expected);
                EXPECT_EQ(committed(text, options, {}, verbatim), expected);
            }
        }
    }
}

// A new pair is spelt as its neighbour, the last pair of the section it
// joins (of the document, without sections): that pair's indentation when
// keys are trimmed, and the blanks around its "=" when values are too.  In
// a section without pairs it is spelt as the nearest pair of the document
// instead; in a document without pairs it is key=value.
// A verbatim key's value would read back with a blank after the "=", so it
// gets none; nor does an empty value.
TEST(KeepLayout, SpellingOfAddedPairs) {
    constexpr uint32_t S = ZEL_SECTIONS;
    struct Case {
        const char *name;
        std::string text;
        uint32_t options;
        const char *section;  // null: zel_set
        const char *key, *value;
        std::string after;
    };
    const Case cases[] = {
        {"indentation and blanks of the last pair, not the first", "a=1\n\tb = 2\n# end\n",
         K | V, nullptr, "new", "v", "a=1\n\tb = 2\n# end\n\tnew = v\n"},
        {"tabs around the neighbour's =", "a\t=\t1\n", K | V, nullptr, "new", "v",
         "a\t=\t1\nnew\t=\tv\n"},
        {"several blanks", "  a  =  1\n", K | V, nullptr, "new", "v", "  a  =  1\n  new  =  v\n"},
        {"last pair written key=value", "a = 1\nb=2\n", K | V, nullptr, "new", "v",
         "a = 1\nb=2\nnew=v\n"},
        {"blank on one side only", "a = 1\nb =2\n", K | V, nullptr, "new", "v",
         "a = 1\nb =2\nnew =v\n"},
        {"neighbour with an empty value", "a=1\nb =\n", K | V, nullptr, "new", "v",
         "a=1\nb =\nnew = v\n"},
        {"no pair at all", "# c\n\n", K | V, nullptr, "new", "v", "# c\n\nnew=v\n"},
        {"keys trimmed only: the indentation", "\ta = 1\n", K, nullptr, "new", "v",
         "\ta = 1\n\tnew=v\n"},
        {"values trimmed only: nothing", "\ta = 1\n", V, nullptr, "new", "v",
         "\ta = 1\nnew=v\n"},
        {"no trimming: nothing", "\ta = 1\n", 0, nullptr, "new", "v", "\ta = 1\nnew=v\n"},
        {"verbatim key: no blank after the =", "\ta = 1\n", K | V, nullptr, "raw", "  r ",
         "\ta = 1\n\traw =  r \n"},
        {"empty value: no blank after the =", "a = 1\n", K | V, nullptr, "new", "",
         "a = 1\nnew =\n"},
        {"value given with blanks", "a = 1\n", K | V, nullptr, " new ", "  v  ",
         "a = 1\nnew = v\n"},
        {"the last pair of the section", "[s]\n\tk = v\n[t]\nj=1\n", S | K | V, "s", "new", "v",
         "[s]\n\tk = v\n\tnew = v\n[t]\nj=1\n"},
        {"the top section of a file with headers", "\ta = 1\n[s]\nk=2\n", S | K | V, nullptr,
         "new", "v", "\ta = 1\n\tnew = v\n[s]\nk=2\n"},
        {"a section without pairs: the nearest pair before it", "[s]\n\tk = v\n[t]\n", S | K | V,
         "t", "new", "v", "[s]\n\tk = v\n[t]\n\tnew = v\n"},
        {"a new section: the document's last pair", "k=1\n\tj = v\n", S | K | V, "n", "new", "v",
         "k=1\n\tj = v\n\n[n]\n\tnew = v\n"},
        {"an earlier block of the section", "[s]\n  k=1\n[t]\nj = 2\n[s]\n# c\n", S | K | V,
         "s", "new", "v", "[s]\n  k=1\n[t]\nj = 2\n[s]\n  new=v\n# c\n"},
    };
    const char *const verbatim[] = {"raw", nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(committed(c.text, ZEL_KEEP_LAYOUT | c.options,
                            [&](zel_handle *h) {
                                EXPECT_EQ(c.section != nullptr
                                              ? zel_set_in(h, c.section, c.key, c.value)
                                              : zel_set(h, c.key, c.value),
                                          0);
                            },
                            verbatim),
                  c.after);
    }
    // A deleted last pair is no neighbour: the one before it is.
    EXPECT_EQ(committed("\ta = 1\nb=2\n", ZEL_KEEP_LAYOUT | K | V,
                        [](zel_handle *h) {
                            EXPECT_EQ(zel_unset(h, "b"), 0);
                            EXPECT_EQ(zel_set(h, "c", "3"), 0);
                        }),
              "\ta = 1\n\tc = 3\n");
}

// A key added to a section that has no pair yet, a new one or one of the
// file, is spelt as the nearest pair of the document: the last before it,
// else the first after it (the section before the first header).  A new
// section's header follows a blank line unless the file's own headers after
// its first have none among the lines before them (a comment between the
// blank line and the header counts as the header's); one header alone, or
// none, tells nothing, and the blank line stays.  A file without pairs
// keeps key=value.
TEST(KeepLayout, AddedSectionsFollowTheFilesHabits) {
    constexpr uint32_t S = ZEL_SECTIONS | K | V;
    struct Case {
        const char *name;
        std::string text;
        const char *section;
        std::string after;
        const char *unset = nullptr;  // a pair of section "b" removed first
    };
    const Case cases[] = {
        {"tab-indented, no blank line between sections",
         "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n", "branch \"main\"",
         "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n[branch \"main\"]\n\tk = v\n"},
        {"a blank line between sections", "[a]\nx = 1\n\n[b]\ny = 2\n", "n",
         "[a]\nx = 1\n\n[b]\ny = 2\n\n[n]\nk = v\n"},
        {"a blank line before some headers only", "[a]\nx=1\n[b]\ny=2\n\n[c]\nz=3\n", "n",
         "[a]\nx=1\n[b]\ny=2\n\n[c]\nz=3\n\n[n]\nk=v\n"},
        {"a blank line, then a comment before the header", "[a]\nx=1\n\n; b\n[b]\ny=2\n", "n",
         "[a]\nx=1\n\n; b\n[b]\ny=2\n\n[n]\nk=v\n"},
        {"one header tells nothing", "[core]\n\tbare = false\n", "n",
         "[core]\n\tbare = false\n\n[n]\n\tk = v\n"},
        {"headers without pairs", "[a]\n[b]\n", "n", "[a]\n[b]\n[n]\nk=v\n"},
        {"no pair at all", "# c\n", "n", "# c\n\n[n]\nk=v\n"},
        {"a section of the file without pairs", "[a]\n  x = 1\n[b]\n[c]\ny=2\n", "b",
         "[a]\n  x = 1\n[b]\n  k = v\n[c]\ny=2\n"},
        {"before the first header: the first pair after it", "# c\n[s]\n\tx = 1\n", "",
         "\tk = v\n# c\n[s]\n\tx = 1\n"},
        {"a removed pair is no neighbour", "[a]\n\tx = 1\n[b]\ny=2\n[c]\n", "c",
         "[a]\n\tx = 1\n[b]\n[c]\n\tk = v\n", "y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(committed(c.text, ZEL_KEEP_LAYOUT | S,
                            [&](zel_handle *h) {
                                if (c.unset != nullptr) {
                                    EXPECT_EQ(zel_unset_in(h, "b", c.unset), 0);
                                }
                                EXPECT_EQ(zel_set_in(h, c.section, "k", "v"), 0);
                            }),
                  c.after);
    }
    // Without the option a new section is key=value after a blank line.
    EXPECT_EQ(committed("[core]\n\tbare = false\n[r]\n\turl = x\n", S,
                        [](zel_handle *h) { EXPECT_EQ(zel_set_in(h, "n", "k", "v"), 0); }),
              "[core]\nbare=false\n[r]\nurl=x\n\n[n]\nk=v\n");
}

// Values are spliced in wherever their bytes now live: a longer value (a
// private copy), a shorter one (written over the old bytes), and again
// longer; a value set back to the old one reads as before.  Only the first
// of two equal keys changes, and a verbatim key's value is all that follows
// its "=".
TEST(KeepLayout, ValuesSplicedIntoTheirLines) {
    const uint32_t options = ZEL_KEEP_LAYOUT | K | V;
    const std::string text = "a = short  # x\r\nb = old  \nb = other\nraw =  keep  \n";
    const char *const verbatim[] = {"raw", nullptr};
    EXPECT_EQ(committed(text, options,
                        [](zel_handle *h) {
                            EXPECT_EQ(zel_set(h, "a", "a much longer value"), 0);
                            EXPECT_EQ(zel_set(h, "a", "s"), 0);
                            EXPECT_EQ(zel_set(h, "a", "longer again"), 0);
                            EXPECT_EQ(zel_set(h, "b", "x"), 0);
                            EXPECT_EQ(zel_set(h, "b", "old"), 0);
                            EXPECT_EQ(zel_set(h, "raw", " r "), 0);
                        },
                        verbatim),
              "a = longer again\r\nb = old  \nb = other\nraw = r \n");
    EXPECT_EQ(committed(text, options,
                        [](zel_handle *h) { EXPECT_EQ(zel_set(h, "b", "new"), 0); }),
              "a = short  # x\r\nb = new  \nb = other\nraw =  keep  \n");
}

// Drop options and endings work as without the option: dropped lines are
// left out, every line keeps its own ending whatever the default, and an
// added pair takes the default of the moment it was added.
TEST(KeepLayout, DropOptionsAndEndings) {
    const std::string text = "# c\r\n\n  x = 1 \r[s]\nlast = 2";
    auto edit = [](zel_handle *h) {
        EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0);
        EXPECT_EQ(zel_set(h, "n1", "1"), 0);
        EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CR), 0);
        EXPECT_EQ(zel_set(h, "n2", "2"), 0);
    };
    struct Case {
        uint32_t drops;
        std::string expected;
    };
    const Case cases[] = {
        {0, "# c\r\n\n  x = 1 \r[s]\nlast = 2\nn1 = 1\r\nn2 = 2\r"},
        {ZEL_DROP_COMMENTS, "\n  x = 1 \r[s]\nlast = 2\nn1 = 1\r\nn2 = 2\r"},
        {ZEL_DROP_OTHER_LINES, "# c\r\n  x = 1 \rlast = 2\nn1 = 1\r\nn2 = 2\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.drops);
        EXPECT_EQ(committed(text, ZEL_KEEP_LAYOUT | K | V | c.drops, edit), c.expected);
    }
}

// ZEL_REWRITE_EOL gives every line the default ending of the commit's
// moment and leaves every other byte as the layout keeps it: a line that
// already ends so is as it was, a last line without an ending gains one,
// and the blank line before a new section and the added pairs take it too.
// Without the layout, it overrides ZEL_KEEP_EOL.
TEST(KeepLayout, RewrittenEndings) {
    const std::string text = "# c\r\n\n\t x = 1 \r[s]\r\nlast =  2";
    struct Case {
        const char *name;
        uint32_t options;
        uint32_t eol;
        std::string expected;
    };
    const Case cases[] = {
        {"layout, LF", ZEL_KEEP_LAYOUT | K | V, ZEL_EOL_LF,
         "# c\n\n\t x = 1 \n[s]\nlast =  3\nn =  1\n\n[t]\nm =  2\n"},
        {"layout, CR LF", ZEL_KEEP_LAYOUT | K | V, ZEL_EOL_CRLF,
         "# c\r\n\r\n\t x = 1 \r\n[s]\r\nlast =  3\r\nn =  1\r\n\r\n[t]\r\nm =  2\r\n"},
        {"layout with ZEL_KEEP_EOL", ZEL_KEEP_LAYOUT | ZEL_KEEP_EOL | K | V, ZEL_EOL_CR,
         "# c\r\r\t x = 1 \r[s]\rlast =  3\rn =  1\r\r[t]\rm =  2\r"},
        {"ZEL_KEEP_EOL alone", ZEL_KEEP_EOL | K | V, ZEL_EOL_CRLF,
         "# c\r\n\r\nx=1\r\n[s]\r\nlast=3\r\nn=1\r\n\r\n[t]\r\nm=2\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(committed(text, c.options | ZEL_SECTIONS | ZEL_REWRITE_EOL,
                            [&](zel_handle *h) {
                                // Pairs added before the ending is chosen
                                // take the commit's too.
                                EXPECT_EQ(zel_set_in(h, "s", "n", "1"), 0);
                                EXPECT_EQ(zel_set_in(h, "s", "last", "3"), 0);
                                EXPECT_EQ(zel_set_in(h, "t", "m", "2"), 0);
                                EXPECT_EQ(zel_set_default_eol(h, c.eol), 0);
                            }),
                  c.expected);
    }
    // Nothing edited and every ending already the default: the same bytes.
    const std::string lf = "a = 1\n[s]\n\tb=2\n";
    EXPECT_EQ(committed(lf, ZEL_KEEP_LAYOUT | ZEL_REWRITE_EOL | K | V | ZEL_SECTIONS), lf);
}

// A byte-order mark before the first key is not part of it under the
// option (the key is found, listed and enumerated bare, and the mark is
// written back); without the option it stays part of the key, as before.
TEST(KeepLayout, ByteOrderMark) {
    const std::string text = std::string(kBom) + "name=x\nport=1\n";
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "memory");
        TempDir dir;
        const std::string path = dir.file("bom.conf");
        fixture::write_file(path, text);
        auto load = [&](uint32_t options) {
            return file ? zel_load(path.c_str(), options)
                        : zel_load_buf(text.data(), text.size(), options);
        };
        zel_handle *h = load(ZEL_KEEP_LAYOUT);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(zel_get(h, "name"), "x");
        zel_item *items = nullptr;
        ASSERT_EQ(zel_get_all(h, &items), 2u);
        EXPECT_STREQ(items[0].key, "name");
        zel_free_items(items);
        zel_enum *it = zel_enum_init(h);
        zel_item *item = nullptr;
        ASSERT_EQ(zel_enum_next(it, &item), 0);
        EXPECT_STREQ(item->key, "name");
        zel_enum_end(it);
        EXPECT_EQ(zel_set(h, "name", "y"), 0);
        EXPECT_EQ(zel_get_count(h), 2u);
        EXPECT_EQ(zel_commit(h), 0);
        zel_unload(h);
        if (file) {
            EXPECT_EQ(fixture::read_file(path), std::string(kBom) + "name=y\nport=1\n");
            fixture::write_file(path, text);
        }

        h = load(0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_get(h, "name"), nullptr);
        EXPECT_STREQ(zel_get(h, (std::string(kBom) + "name").c_str()), "x");
        zel_unload(h);
    }
    // A read-only handle skips the mark too, and still cannot commit.
    TempDir dir;
    const std::string path = dir.file("bom.conf");
    fixture::write_file(path, text);
    zel_handle *h = zel_load(path.c_str(), ZEL_KEEP_LAYOUT | ZEL_READ_ONLY | K | V);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h, "name"), "x");
    EXPECT_EQ(zel_set(h, "name", "y"), 0);
    EXPECT_EQ(zel_commit(h), -EBADF);
    zel_unload(h);
    EXPECT_EQ(fixture::read_file(path), text);
    // A comment after the mark is a comment.
    EXPECT_EQ(committed(std::string(kBom) + "# c\na=1\n", ZEL_KEEP_LAYOUT | ZEL_DROP_COMMENTS),
              std::string(kBom) + "a=1\n");
}

// Without the option nothing changes: trimmed pairs are written trimmed,
// and a set to the same value with trailing blanks is stored as before.
TEST(KeepLayout, WithoutTheOptionTrimmedPairsAreRewritten) {
    EXPECT_EQ(committed(" a = 1 \r\nb = 2\n", K | V | ZEL_KEEP_EOL,
                        [](zel_handle *h) { EXPECT_EQ(zel_set(h, "b", "2  "), 0); }),
              "a=1\r\nb=2\n");
}

// A document large enough for the key index: one set changes one line.
TEST(KeepLayout, IndexedDocumentChangesOneLine) {
    std::string text;
    for (int i = 0; i < 100; i++) {
        text += "key" + std::to_string(i) + (i % 2 ? " = " : "\t=  ") + "value" +
                std::to_string(i) + (i % 3 ? "\n" : " \r\n");
        if (i % 10 == 0) text += "# between\n";
    }
    std::string expected = text;
    const std::string old_line = "key55 = value55\n";
    expected.replace(expected.find(old_line), old_line.size(), "key55 = 55\n");
    EXPECT_EQ(committed(text, ZEL_KEEP_LAYOUT | K | V,
                        [](zel_handle *h) {
                            EXPECT_EQ(zel_set(h, "KEY55", "55"), 0);
                            EXPECT_EQ(zel_set(h, "key58", "value58  "), 0);
                        }),
              expected);
}

}  // namespace
