// Enumeration: a cursor over the visible pairs that reads the tables afresh
// on every step, cursors over one key's copies and one section's pairs, and
// a cursor over every line in the order a commit writes them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

// A cursor that ends itself.
struct Cursor {
    explicit Cursor(zel_handle *h) : c(zel_enum_init(h)) {}
    explicit Cursor(zel_enum *cursor) : c(cursor) {}
    ~Cursor() { zel_enum_end(c); }
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    // The key of the next pair, or "<end>" once the walk returns 1.
    std::string next() {
        zel_item *item = nullptr;
        const int rc = zel_enum_next(c, &item);
        if (rc == 1) return "<end>";
        if (rc != 0) return "<error " + std::to_string(rc) + ">";
        return item->key;
    }

    zel_enum *c;
};

// A handle without visible pairs ends at once, and stays ended.
TEST(Enumerate, NoPairsEndsAtOnce) {
    Handle empty = zeltest::load("");
    Handle text_only = zeltest::load("# a=1\nword\n\n");
    Handle removed = zeltest::load("a=1\n");
    ASSERT_NE(removed, nullptr);
    ASSERT_EQ(zel_unset(removed.get(), "a"), 0);
    for (zel_handle *h : {empty.get(), text_only.get(), removed.get()}) {
        ASSERT_NE(h, nullptr);
        Cursor cur(h);
        ASSERT_NE(cur.c, nullptr);
        EXPECT_EQ(cur.next(), "<end>");
        EXPECT_EQ(cur.next(), "<end>");
    }
}

// With only added pairs, the first step gives the first added pair.
TEST(Enumerate, OnlyAddedPairs) {
    Handle h = zeltest::load("# only text\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "x", "1"), 0);
    ASSERT_EQ(zel_set(h.get(), "y", "2"), 0);
    Cursor cur(h.get());
    EXPECT_EQ(cur.next(), "x");
    EXPECT_EQ(cur.next(), "y");
    EXPECT_EQ(cur.next(), "<end>");
}

// Loaded pairs among text lines, then added ones: each once, in the order
// zel_get_all gives, with removed pairs of both tables left out.
TEST(Enumerate, SameWalkAsGetAll) {
    Handle h = zeltest::load("# c\na=1\n\nb=2\nword\nc=3\n# end\n");
    ASSERT_NE(h, nullptr);
    for (const char *k : {"d", "e", "f", "g", "h", "i", "j"}) ASSERT_EQ(zel_set(h.get(), k, k), 0);
    ASSERT_EQ(zel_unset(h.get(), "b"), 0);
    ASSERT_EQ(zel_unset(h.get(), "d"), 0);
    ASSERT_EQ(zel_unset(h.get(), "j"), 0);
    const Pairs want{{"a", "1"}, {"c", "3"}, {"e", "e"}, {"f", "f"},
                     {"g", "g"}, {"h", "h"}, {"i", "i"}};
    EXPECT_EQ(zeltest::all_pairs(h.get()), want);
    EXPECT_EQ(zeltest::enum_pairs(h.get()), want);
}

// Keys added during the walk are seen: while it is in the loaded pairs,
// while it is in the added ones, and after it has ended.
TEST(Enumerate, KeysAddedDuringTheWalkAreSeen) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    Cursor cur(h.get());
    EXPECT_EQ(cur.next(), "a");
    ASSERT_EQ(zel_set(h.get(), "x", "1"), 0);
    EXPECT_EQ(cur.next(), "b");
    EXPECT_EQ(cur.next(), "x");
    ASSERT_EQ(zel_set(h.get(), "y", "2"), 0);
    EXPECT_EQ(cur.next(), "y");
    EXPECT_EQ(cur.next(), "<end>");
    ASSERT_EQ(zel_set(h.get(), "z", "3"), 0);
    EXPECT_EQ(cur.next(), "z");
    EXPECT_EQ(cur.next(), "<end>");
}

// A walk that ended before any key was added sees the first one added.
TEST(Enumerate, FirstAddedKeySeenAfterTheEnd) {
    Handle h = zeltest::load("a=1\n");
    ASSERT_NE(h, nullptr);
    Cursor cur(h.get());
    EXPECT_EQ(cur.next(), "a");
    EXPECT_EQ(cur.next(), "<end>");
    EXPECT_EQ(cur.next(), "<end>");
    ASSERT_EQ(zel_set(h.get(), "n", "1"), 0);
    EXPECT_EQ(cur.next(), "n");
    EXPECT_EQ(cur.next(), "<end>");
}

// A pair removed ahead of the cursor is skipped, one revived ahead is seen,
// and removing the pair just handed out does not disturb the walk.
TEST(Enumerate, EditsAheadTakeEffect) {
    Handle h = zeltest::load("a=1\nb=2\nc=3\nd=4\ne=5\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset(h.get(), "d"), 0);
    ASSERT_EQ(zel_set(h.get(), "x", "1"), 0);
    ASSERT_EQ(zel_set(h.get(), "y", "2"), 0);
    Cursor cur(h.get());
    EXPECT_EQ(cur.next(), "a");
    ASSERT_EQ(zel_unset(h.get(), "c"), 0);
    ASSERT_EQ(zel_set(h.get(), "d", "back"), 0);
    ASSERT_EQ(zel_unset(h.get(), "x"), 0);
    EXPECT_EQ(cur.next(), "b");
    ASSERT_EQ(zel_unset(h.get(), "b"), 0);
    EXPECT_EQ(cur.next(), "d");
    EXPECT_EQ(cur.next(), "e");
    EXPECT_EQ(cur.next(), "y");
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);  // behind: already handed out
    EXPECT_EQ(cur.next(), "<end>");
}

// The item is the handle's row itself: a later set of its key shows
// through it, whether the new value fits in place or needs a copy.
TEST(Enumerate, ItemIsTheRowItself) {
    Handle h = zeltest::load("a=hello\nb=2\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "n", "1"), 0);
    zel_enum *c = zel_enum_init(h.get());
    ASSERT_NE(c, nullptr);
    zel_item *first = nullptr;
    ASSERT_EQ(zel_enum_next(c, &first), 0);
    EXPECT_STREQ(first->key, "a");
    EXPECT_EQ(first->value, zel_get(h.get(), "a"));

    ASSERT_EQ(zel_set(h.get(), "a", "hi"), 0);
    EXPECT_STREQ(first->value, "hi");
    ASSERT_EQ(zel_set(h.get(), "a", "a value longer than before"), 0);
    EXPECT_STREQ(first->value, "a value longer than before");
    EXPECT_EQ(first->value, zel_get(h.get(), "a"));

    zel_item *item = nullptr;
    ASSERT_EQ(zel_enum_next(c, &item), 0);
    ASSERT_EQ(zel_enum_next(c, &item), 0);
    EXPECT_STREQ(item->key, "n");
    ASSERT_EQ(zel_set(h.get(), "n", "a longer added value"), 0);  // no new row
    EXPECT_STREQ(item->value, "a longer added value");
    EXPECT_EQ(zel_enum_end(c), 0);
}

// Two cursors on one handle walk independently.
TEST(Enumerate, CursorsAreIndependent) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    Cursor one(h.get());
    Cursor two(h.get());
    EXPECT_EQ(one.next(), "a");
    EXPECT_EQ(one.next(), "b");
    EXPECT_EQ(two.next(), "a");
    EXPECT_EQ(one.next(), "<end>");
    EXPECT_EQ(two.next(), "b");
}

// Null arguments: init gives null, next and end give -EINVAL; a cursor may
// be ended after its handle was unloaded.
TEST(Enumerate, NullArgumentsAndLateEnd) {
    EXPECT_EQ(zel_enum_init(nullptr), nullptr);
    zel_item *item = nullptr;
    EXPECT_EQ(zel_enum_next(nullptr, &item), -EINVAL);
    EXPECT_EQ(zel_enum_end(nullptr), -EINVAL);

    zel_handle *h = zel_load_buf("a=1\n", 4, 0);
    ASSERT_NE(h, nullptr);
    zel_enum *c = zel_enum_init(h);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(zel_enum_next(c, nullptr), -EINVAL);
    ASSERT_EQ(zel_enum_next(c, &item), 0);  // the null out did not advance it
    EXPECT_STREQ(item->key, "a");
    zel_unload(h);
    EXPECT_EQ(zel_enum_end(c), 0);
}

// Each copy a key cursor hands out, as "section:key=value" ("key=value"
// for a null section), or "<end>".
std::vector<std::string> copies(zel_handle *h, const char *section, const char *key) {
    std::vector<std::string> out;
    Cursor c(zel_enum_key(h, section, key));
    if (c.c == nullptr) return {"<null>"};
    zel_item *item = nullptr;
    int rc;
    while ((rc = zel_enum_next(c.c, &item)) == 0) {
        const char *name = zel_enum_section(c.c);
        out.push_back((section == nullptr && name[0] != '\0' ? std::string(name) + ":" : "") +
                      item->key + "=" + item->value);
    }
    if (rc != 1) out.push_back("<error " + std::to_string(rc) + ">");
    return out;
}

using Copies = std::vector<std::string>;

// A key cursor hands out the visible copies of its key, as zel_get matches
// them, in the order of the whole walk: of one section, or of all.
TEST(EnumerateKey, CopiesInTheirOrder) {
    Handle h = zeltest::load("port=1\n[a]\nport=2\nx=0\nPORT=3\n[b]\nport=4\n[a]\n port =5\n",
                             ZEL_SECTIONS | ZEL_TRIM_KEYS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_add_in(h.get(), "a", "Port", "6"), 0);
    ASSERT_EQ(zel_set(h.get(), "x", "1"), 0);
    EXPECT_EQ(copies(h.get(), nullptr, " port"),
              (Copies{"port=1", "a:port=2", "a:PORT=3", "b:port=4", "a:port=5", "a:Port=6"}));
    EXPECT_EQ(copies(h.get(), "a", "port"),
              (Copies{"port=2", "PORT=3", "port=5", "Port=6"}));
    EXPECT_EQ(copies(h.get(), "", "port"), (Copies{"port=1"}));
    EXPECT_EQ(copies(h.get(), "c", "port"), Copies{});
    EXPECT_EQ(copies(h.get(), nullptr, "none"), Copies{});
    // zel_set acts on the section "": a copy there, not a change of [a]'s.
    EXPECT_EQ(copies(h.get(), nullptr, "x"), (Copies{"a:x=0", "x=1"}));

    Handle exact = zeltest::load("k=1\nK=2\nk=3\n", ZEL_CASE_SENSITIVE);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(copies(exact.get(), nullptr, "k"), (Copies{"k=1", "k=3"}));
}

// Through the key index (a document of many lines), a key written in
// several spellings, some in one ring and some in their own slots, and
// bytes above 0x7F (the index's wide list), gives the copies the linear
// rules give.
TEST(EnumerateKey, LargeDocumentAsTheLinearRules) {
    std::string text;
    Copies want_port, want_wide;
    for (int i = 0; i < 400; i++) {
        const std::string n = std::to_string(i);
        if (i % 7 == 0) {
            const std::string key = i % 3 == 0 ? "Port" : (i % 3 == 1 ? "PORT" : "port");
            text += key + "=" + n + "\n";
            want_port.push_back(key + "=" + n);
        } else if (i % 50 == 1) {
            text += "\xC4x=" + n + "\n";
            want_wide.push_back("\xC4x=" + n);
        } else {
            text += "k" + n + "=v\n";
        }
    }
    Handle h = zeltest::load(text);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(zel_get(h.get(), "k2"), nullptr);  // the index is built
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(zel_add(h.get(), "pOrt", std::to_string(1000 + i).c_str()), 0);
        want_port.push_back("pOrt=" + std::to_string(1000 + i));
    }
    EXPECT_EQ(copies(h.get(), nullptr, "port"), want_port);
    EXPECT_EQ(copies(h.get(), nullptr, "\xC4x"), want_wide);
}

// zel_enum_set and zel_enum_unset change the copy handed out last, the
// one in the middle as well, and commit writes just that.
TEST(EnumerateKey, SetAndUnsetTheCopyHandedOut) {
    Handle h = zeltest::load("a=1\nb=0\na=2\na=3\n");
    ASSERT_NE(h, nullptr);
    Cursor c(zel_enum_key(h.get(), nullptr, "a"));
    ASSERT_NE(c.c, nullptr);
    zel_item *item = nullptr;
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    ASSERT_EQ(zel_enum_set(c.c, "one, now longer"), 0);
    EXPECT_STREQ(item->value, "one, now longer");
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    ASSERT_EQ(zel_enum_unset(c.c), 0);
    EXPECT_EQ(zel_enum_unset(c.c), 0);  // once removed, nothing more to do
    EXPECT_EQ(zel_enum_set(c.c, "back"), -ENOENT);
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    EXPECT_STREQ(item->value, "3");
    EXPECT_EQ(zel_enum_set(c.c, "x\ny=1"), -EINVAL);
    EXPECT_STREQ(item->value, "3");
    EXPECT_EQ(zel_enum_next(c.c, &item), 1);
    EXPECT_EQ(zel_get_count(h.get()), 3u);
    EXPECT_EQ(zeltest::all_pairs(h.get()),
              (Pairs{{"a", "one, now longer"}, {"b", "0"}, {"a", "3"}}));
    // zel_unset goes on from the copy zel_get gives.
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "3");

    // The general cursor's pair can be changed as well.
    Cursor all(h.get());
    ASSERT_EQ(all.next(), "b");
    ASSERT_EQ(zel_enum_set(all.c, "9"), 0);
    ASSERT_EQ(zel_enum_unset(all.c), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "3"}}));
}

// Under ZEL_SECTIONS a value that would make a "[key" line read as a header
// is refused, as zel_set_in refuses it; trimming is that of zel_set.
TEST(EnumerateKey, SetRefusesAndTrimsAsSet) {
    Handle h = zeltest::load("[s]\n[k = 1\n", ZEL_SECTIONS | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
    ASSERT_NE(h, nullptr);
    Cursor c(zel_enum_key(h.get(), "s", "[k"));
    ASSERT_NE(c.c, nullptr);
    zel_item *item = nullptr;
    EXPECT_EQ(zel_enum_set(c.c, "2"), -EINVAL);  // before the first pair
    EXPECT_EQ(zel_enum_unset(c.c), -EINVAL);
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    EXPECT_EQ(zel_enum_set(c.c, "x]"), -EINVAL);
    EXPECT_EQ(zel_enum_set(c.c, "  2  "), 0);
    EXPECT_STREQ(zel_get_in(h.get(), "s", "[k"), "2");
}

// A walk of one key's copies skips a copy removed before it is reached, and
// does not hand out copies added after it began, so a walk that adds ends.
TEST(EnumerateKey, RemovedAheadSkippedAddedLaterNotSeen) {
    Handle h = zeltest::load("a=1\na=2\na=3\n");
    ASSERT_NE(h, nullptr);
    Cursor c(zel_enum_key(h.get(), nullptr, "a"));
    ASSERT_NE(c.c, nullptr);
    zel_item *item = nullptr;
    int seen = 0;
    while (zel_enum_next(c.c, &item) == 0 && seen < 10) {
        seen++;
        ASSERT_EQ(zel_add(h.get(), "a", "more"), 0);
        if (seen == 1) {
            ASSERT_EQ(zel_unset(h.get(), "a"), 0);  // the one handed out
            // Remove the third copy ahead of the walk through a second cursor.
            Cursor other(zel_enum_key(h.get(), nullptr, "a"));
            ASSERT_EQ(zel_enum_next(other.c, &item), 0);
            ASSERT_EQ(zel_enum_next(other.c, &item), 0);
            EXPECT_STREQ(item->value, "3");
            ASSERT_EQ(zel_enum_unset(other.c), 0);
        }
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(copies(h.get(), nullptr, "a"), (Copies{"a=2", "a=more", "a=more"}));
}

// The pairs of section `section` as the walk of every pair finds them:
// each pair zel_enum_next hands out whose section has the name, compared as
// the handle compares names.
Copies section_by_full_walk(zel_handle *h, const char *section, bool exact) {
    Copies out;
    Cursor all(h);
    zel_item *item = nullptr;
    while (zel_enum_next(all.c, &item) == 0) {
        const char *name = zel_enum_section(all.c);
        if (exact ? strcmp(name, section) == 0 : strcasecmp(name, section) == 0) {
            out.push_back(std::string(item->key) + "=" + item->value);
        }
    }
    return out;
}

// A null key walks every visible pair of the section, in the order of the
// whole walk: the blocks of each spelling of its name, pairs added to them
// and to new blocks, none removed, no header and no text line.
TEST(EnumerateKey, EveryPairOfASection) {
    const char *text =
        "top=0\n# note\n[a]\nx=1\ngone=1\n[b]\nx=2\n[A]\ny=3\n[ a ]\nz=4\n[]\nw=5\n";
    Handle h = zeltest::load(text, ZEL_SECTIONS | ZEL_TRIM_KEYS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset_in(h.get(), "a", "gone"), 0);
    ASSERT_EQ(zel_add_in(h.get(), "a", "added", "6"), 0);     // into the last [ a ]
    ASSERT_EQ(zel_add_in(h.get(), "c", "new", "7"), 0);       // a new block
    ASSERT_EQ(zel_add_in(h.get(), "", "top2", "8"), 0);       // before the first header
    ASSERT_EQ(zel_set_in(h.get(), "b", "x", "two"), 0);
    struct Case {
        const char *section;
        Copies want;
    };
    const Case cases[] = {
        {"a", {"x=1", "y=3", "z=4", "added=6"}},
        {" A ", {"x=1", "y=3", "z=4", "added=6"}},
        {"b", {"x=two"}},
        {"c", {"new=7"}},
        {"", {"top=0", "w=5", "top2=8"}},
        {"none", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(copies(h.get(), c.section, nullptr), c.want) << "[" << c.section << "]";
    }

    Handle exact = zeltest::load("[s]\nk=1\n[S]\nk=2\n", ZEL_SECTIONS | ZEL_CASE_SENSITIVE);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(copies(exact.get(), "S", nullptr), (Copies{"k=2"}));
    // Without a header every pair is in the section "".
    Handle flat = zeltest::load("k=1\nj=2\n", ZEL_SECTIONS);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(zel_add(flat.get(), "i", "3"), 0);
    EXPECT_EQ(copies(flat.get(), "", nullptr), (Copies{"k=1", "j=2", "i=3"}));
    EXPECT_EQ(copies(flat.get(), "s", nullptr), Copies{});
}

// In a document large enough for the index, whose table of section names
// links each block to the one before it of the same name, a section's walk
// gives what the whole walk gives, for names of several spellings, blocks
// added before and after the table grows, and every section.
TEST(EnumerateKey, SectionWalkThroughTheTableOfNames) {
    std::string text = "lead=0\n";
    for (int i = 0; i < 300; i++) {
        const std::string n = std::to_string(i);
        static const char *const spelling[] = {"Sec", "SEC", "sec", "other"};
        text += "[" + std::string(i % 5 == 0 ? spelling[i % 4] : ("s" + std::to_string(i % 37)).c_str()) +
                "]\nk" + n + "=" + n + "\ncommon=" + n + "\n";
    }
    Handle h = zeltest::load(text, ZEL_SECTIONS);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(zel_get_in(h.get(), "s1", "common"), nullptr);
    ASSERT_NE(zel_get_in(h.get(), "s2", "common"), nullptr);  // the index is built
    // New sections, enough to make the table of names grow, and pairs
    // added to old blocks.
    for (int i = 0; i < 200; i++) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(zel_add_in(h.get(), ("new" + std::to_string(i % 50)).c_str(), "a", n.c_str()), 0);
        ASSERT_EQ(zel_add_in(h.get(), i % 2 ? "sec" : "SEC", "b", n.c_str()), 0);
    }
    ASSERT_EQ(zel_unset_in(h.get(), "sec", "common"), 0);
    const char *const names[] = {"sec", "Other", "s0", "s36", "new0", "new49", "", "missing"};
    for (const char *name : names) {
        const Copies want = section_by_full_walk(h.get(), name, false);
        EXPECT_EQ(copies(h.get(), name, nullptr), want) << "[" << name << "]";
        EXPECT_EQ(name[0] == 'm', want.empty()) << name;
    }
}

// Changes through a section's walk act on the pair handed out.
TEST(EnumerateKey, SetAndUnsetThroughASectionWalk) {
    Handle h = zeltest::load("[a]\nx=1\n[b]\nx=2\n[a]\ny=3\n", ZEL_SECTIONS);
    ASSERT_NE(h, nullptr);
    Cursor c(zel_enum_key(h.get(), "a", nullptr));
    ASSERT_NE(c.c, nullptr);
    zel_item *item = nullptr;
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    EXPECT_STREQ(zel_enum_section(c.c), "a");
    ASSERT_EQ(zel_enum_unset(c.c), 0);
    ASSERT_EQ(zel_enum_next(c.c, &item), 0);
    ASSERT_EQ(zel_enum_set(c.c, "three"), 0);
    EXPECT_EQ(zel_enum_next(c.c, &item), 1);
    EXPECT_EQ(zel_get_in(h.get(), "a", "x"), nullptr);
    EXPECT_STREQ(zel_get_in(h.get(), "a", "y"), "three");
    EXPECT_STREQ(zel_get_in(h.get(), "b", "x"), "2");
}

// Refusals of zel_enum_key: null with errno EINVAL.
TEST(EnumerateKey, Refusals) {
    Handle plain = zeltest::load("a=1\n");
    Handle sections = zeltest::load("[s]\na=1\n", ZEL_SECTIONS);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(sections, nullptr);
    struct Refused {
        zel_handle *h;
        const char *section;
        const char *key;
    };
    const Refused refused[] = {
        {nullptr, nullptr, "a"},        {plain.get(), nullptr, nullptr},
        {plain.get(), "", "a"},         {sections.get(), "s]", "a"},
        {sections.get(), "s\n", "a"},   {sections.get(), nullptr, nullptr},
        {plain.get(), "", nullptr},     {sections.get(), "s]", nullptr},
    };
    for (const Refused &r : refused) {
        errno = 0;
        EXPECT_EQ(zel_enum_key(r.h, r.section, r.key), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(zel_enum_set(nullptr, "1"), -EINVAL);
    EXPECT_EQ(zel_enum_unset(nullptr), -EINVAL);
    EXPECT_EQ(copies(sections.get(), " s ", "a"), Copies{"a=1"});
}

}  // namespace

namespace {

// A text loaded with some options and edited, and what a line cursor
// shows of it (as `show` renders the walk).
struct LineCase {
    const char *name;
    std::string text;
    uint32_t options;
    std::function<void(zel_handle *)> edit;
    std::string lines;
};

template <typename Show>
void check_lines(const LineCase &c, Show show) {
    SCOPED_TRACE(c.name);
    Handle h = zeltest::load(c.text, c.options);
    ASSERT_NE(h, nullptr);
    if (c.edit) c.edit(h.get());
    EXPECT_EQ(show(h.get()), c.lines);
}

// Every line a line cursor hands out, joined by "|": a pair as key=value,
// any other line as its text; with `sections`, each after its section's
// name and ":".  "<error>" for a failed step.
std::string lines_of(zel_handle *h, bool sections = false) {
    Cursor c(zel_enum_lines(h));
    if (c.c == nullptr) return "<null>";
    std::string out;
    zel_item *item = nullptr;
    int rc;
    for (bool first = true; (rc = zel_enum_next(c.c, &item)) == 0; first = false) {
        if (!first) out += "|";
        if (sections) out += std::string(zel_enum_section(c.c)) + ":";
        out += item->key;
        if (item->value != nullptr) out += std::string("=") + item->value;
    }
    return rc == 1 ? out : out + "<error>";
}

// A line cursor hands out every line as a commit writes them: text lines
// as read (blanks kept, ending cut) with a null value, pairs as the other
// cursors do, added pairs and headers where they are written, no removed
// line, and not the blank line written before a new section.
TEST(EnumerateLines, EveryLineInTheOrderWritten) {
    constexpr uint32_t S = ZEL_SECTIONS, KV = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
    const LineCase cases[] = {
        {"text and pairs as loaded", "# c\n\nk=1\nother\n", 0, nullptr, "# c||k=1|other"},
        {"text as read, pairs trimmed, endings cut", "  # c \r\n  k = v  \r\nlast", KV, nullptr,
         "  # c |k=v|last"},
        {"a removed pair left out, a new key at the end", "# c\nk=1\nother\n", 0,
         [](zel_handle *h) {
             EXPECT_EQ(zel_unset(h, "k"), 0);
             EXPECT_EQ(zel_set(h, "n", "2"), 0);
         },
         "# c|other|n=2"},
        {"new keys in their sections, a new section last", "[a]\nx=1\n\n[b]\ny=2\n", S,
         [](zel_handle *h) {
             EXPECT_EQ(zel_set_in(h, "c", "m", "3"), 0);
             EXPECT_EQ(zel_set_in(h, "a", "n", "1"), 0);
         },
         "[a]|x=1|n=1||[b]|y=2|[c]|m=3"},
        {"copies added after the last copy", "k=1\nj=2\nk=3\n# end\n", 0,
         [](zel_handle *h) {
             EXPECT_EQ(zel_add(h, "k", "4"), 0);
             EXPECT_EQ(zel_add(h, "j", "5"), 0);
             EXPECT_EQ(zel_add(h, "k", "6"), 0);
         },
         "k=1|j=2|j=5|k=3|k=4|k=6|# end"},
        {"a key before the first header of a file without one", "# c\n[s]\nx=1\n", S,
         [](zel_handle *h) { EXPECT_EQ(zel_set(h, "top", "1"), 0); }, "top=1|# c|[s]|x=1"},
        {"a byte-order mark is no part of the first line", "\xEF\xBB\xBF# c\nk=1\n",
         ZEL_KEEP_LAYOUT, nullptr, "# c|k=1"},
        {"no line at all", "", 0, nullptr, ""},
    };
    for (const LineCase &c : cases) check_lines(c, [](zel_handle *h) { return lines_of(h); });
    // Each line's section: a header's is the one it opens.
    Handle h = zeltest::load("top\n[a]\nx=1\n[ b ]\n", S);
    EXPECT_EQ(lines_of(h.get(), true), ":top|a:[a]|a:x=1|b:[ b ]");
    Handle plain = zeltest::load("[a]\nx=1\n", 0);
    EXPECT_EQ(lines_of(plain.get(), true), ":[a]|:x=1");
}

// Through a line cursor: a text line is removed, a pair is set or removed,
// a pair is inserted after a pair, a text line, a header, a removed line
// and a pair inserted before (in that order), each insert taking the
// line's section, and the walk goes on with the line after the one handed
// out.  A header is not removed and a text line not set.
TEST(EnumerateLines, EditsThroughTheWalk) {
    const std::string text = "# c\n[a]\nx=1\nbare\n\n[b]\ny=2\n";
    std::string seen;
    const std::string after = fixture::committed(text, ZEL_SECTIONS, [&](zel_handle *h) {
        Cursor c(zel_enum_lines(h));
        ASSERT_NE(c.c, nullptr);
        zel_item *item = nullptr;
        while (zel_enum_next(c.c, &item) == 0) {
            const std::string line = item->key;
            seen += (seen.empty() ? "" : "|") + line;
            if (line == "# c") {
                EXPECT_EQ(zel_enum_set(c.c, "v"), -EINVAL);
                EXPECT_EQ(zel_enum_unset(c.c), 0);
                EXPECT_EQ(zel_enum_unset(c.c), 0);
            } else if (line == "[a]") {
                EXPECT_EQ(zel_enum_unset(c.c), -EINVAL);
                EXPECT_EQ(zel_enum_insert(c.c, "first", "0"), 0);
                EXPECT_STREQ(zel_enum_section(c.c), "a");
            } else if (line == "x") {
                EXPECT_EQ(zel_enum_set(c.c, "10"), 0);
                EXPECT_EQ(zel_enum_insert(c.c, "x2", "11"), 0);
            } else if (line == "bare") {
                EXPECT_EQ(zel_enum_unset(c.c), 0);
                EXPECT_EQ(zel_enum_insert(c.c, "bare", "true"), 0);
                // Set and removed again through the cursor: the new pair.
                EXPECT_EQ(zel_enum_set(c.c, "yes"), 0);
                EXPECT_EQ(zel_enum_insert(c.c, "after", "1"), 0);
            } else if (line == "y") {
                EXPECT_EQ(zel_enum_unset(c.c), 0);
            }
        }
        EXPECT_EQ(zel_get_in(h, "a", "bare"), std::string("yes"));
        EXPECT_EQ(zel_get_in(h, "b", "y"), nullptr);
    });
    EXPECT_EQ(seen, "# c|[a]|x|bare||[b]|y");
    EXPECT_EQ(after, "[a]\nfirst=0\nx=10\nx2=11\nbare=yes\nafter=1\n\n[b]\n");
}

// An insert is refused, with nothing changed, as zel_add refuses the pair,
// before the first line, and on the cursors that walk pairs.
TEST(EnumerateLines, InsertRefusals) {
    Handle h = zeltest::load("[s]\nk=1\n", ZEL_SECTIONS);
    {
        Cursor c(zel_enum_lines(h.get()));
        EXPECT_EQ(zel_enum_insert(c.c, "n", "1"), -EINVAL);  // before the first line
        zel_item *item = nullptr;
        ASSERT_EQ(zel_enum_next(c.c, &item), 0);
        for (const auto &[key, value] : std::vector<std::pair<const char *, const char *>>{
                 {nullptr, "1"}, {"n", nullptr}, {"a=b", "1"}, {"#n", "1"}, {"n", "a\nb=2"},
                 {"n\r", "1"}, {"[n", "x]"}}) {
            SCOPED_TRACE(key != nullptr ? key : "(null)");
            EXPECT_EQ(zel_enum_insert(c.c, key, value), -EINVAL);
        }
    }
    Cursor pairs(zel_enum_init(h.get()));
    Cursor copies(zel_enum_key(h.get(), "s", "k"));
    for (zel_enum *c : {pairs.c, copies.c}) {
        zel_item *item = nullptr;
        ASSERT_EQ(zel_enum_next(c, &item), 0);
        EXPECT_EQ(zel_enum_insert(c, "n", "1"), -EINVAL);
    }
    EXPECT_EQ(zel_enum_insert(nullptr, "n", "1"), -EINVAL);
    EXPECT_EQ(lines_of(h.get()), "[s]|k=1");
    errno = 0;
    EXPECT_EQ(zel_enum_lines(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The walk is of the lines there when it began: a line removed ahead is
// skipped, pairs added during it (a new key, an inserted pair) are not
// handed out, so a walk that inserts after every line ends.
TEST(EnumerateLines, LinesAddedDuringTheWalkNotHandedOut) {
    Handle h = zeltest::load("a=1\n# c\nb=2\n", 0);
    Cursor c(zel_enum_lines(h.get()));
    EXPECT_EQ(c.next(), "a");
    EXPECT_EQ(zel_set(h.get(), "new", "1"), 0);
    EXPECT_EQ(zel_unset(h.get(), "b"), 0);
    EXPECT_EQ(zel_enum_insert(c.c, "i", "1"), 0);
    EXPECT_EQ(c.next(), "# c");
    EXPECT_EQ(zel_enum_insert(c.c, "j", "1"), 0);
    EXPECT_EQ(c.next(), "<end>");
    EXPECT_EQ(lines_of(h.get()), "a=1|i=1|# c|j=1|new=1");
}

// The lines a line cursor hands out, joined by "|", each header marked
// with "!" (zel_enum_is_header 1), "?" for an answer neither 0 nor 1.
std::string headers_of(zel_handle *h) {
    Cursor c(zel_enum_lines(h));
    if (c.c == nullptr) return "<null>";
    std::string out;
    zel_item *item = nullptr;
    for (bool first = true; zel_enum_next(c.c, &item) == 0; first = false) {
        const int rc = zel_enum_is_header(c.c);
        out += std::string(first ? "" : "|") + (rc == 1 ? "!" : rc == 0 ? "" : "?") + item->key;
    }
    return out;
}

// A line cursor tells which line it handed out is a section header: one
// loaded, one repeated, one followed by a comment under
// ZEL_HEADER_COMMENTS, one added for a new section, one holding "=";
// no pair, comment or other text, nor a header-looking line of a handle
// without ZEL_SECTIONS, or one that the comment rule makes text.
TEST(EnumerateLines, TellsTheHeaders) {
    constexpr uint32_t S = ZEL_SECTIONS, HC = ZEL_SECTIONS | ZEL_HEADER_COMMENTS;
    const LineCase cases[] = {
        {"a header, its pair, a comment", "# c\n[a]\nk=1\n", S, nullptr, "# c|![a]|k"},
        {"a header repeated, blanks around it", "[a]\nk=1\n  [a] \nj=2\n", S, nullptr,
         "![a]|k|!  [a] |j"},
        {"a header holding '='", "[a=b]\nk=1\n", S, nullptr, "![a=b]|k"},
        {"a header with a comment under ZEL_HEADER_COMMENTS", "[a] ; c\nk=1\n", HC, nullptr,
         "![a] ; c|k"},
        {"the same line is text without the comment rule", "[a] ; c\nk=1\n", S, nullptr,
         "[a] ; c|k"},
        {"a header-looking line without ZEL_SECTIONS", "[x]\nk=1\n", 0, nullptr, "[x]|k"},
        {"a header added for a new section, and the pair under it", "[a]\nk=1\n", S,
         [](zel_handle *h) { EXPECT_EQ(zel_set_in(h, "b", "n", "2"), 0); }, "![a]|k|![b]|n"},
    };
    for (const LineCase &c : cases) check_lines(c, headers_of);
    // Null and before the first line: -EINVAL; the pair inserted after a
    // header is no header; the pair cursors hand out no header.
    Handle h = zeltest::load("[a]\nk=1\n", S);
    EXPECT_EQ(zel_enum_is_header(nullptr), -EINVAL);
    Cursor lines(zel_enum_lines(h.get()));
    EXPECT_EQ(zel_enum_is_header(lines.c), -EINVAL);
    EXPECT_EQ(lines.next(), "[a]");
    EXPECT_EQ(zel_enum_is_header(lines.c), 1);
    EXPECT_EQ(zel_enum_insert(lines.c, "n", "1"), 0);
    EXPECT_EQ(zel_enum_is_header(lines.c), 0);
    EXPECT_EQ(lines.next(), "k");
    EXPECT_EQ(zel_enum_is_header(lines.c), 0);
    EXPECT_EQ(lines.next(), "<end>");
    EXPECT_EQ(zel_enum_is_header(lines.c), 0);  // still the last line handed out
    Cursor pairs(zel_enum_init(h.get()));
    Cursor section(zel_enum_key(h.get(), "a", nullptr));
    for (zel_enum *c : {pairs.c, section.c}) {
        EXPECT_EQ(zel_enum_is_header(c), -EINVAL);
        zel_item *item = nullptr;
        ASSERT_EQ(zel_enum_next(c, &item), 0);
        EXPECT_EQ(zel_enum_is_header(c), 0);
    }
}

// Under ZEL_KEEP_LAYOUT an inserted pair is spelt as the pair it follows,
// or, after another line, as the nearest pair of the document: a key alone
// on its line replaced by a pair in a tab-indented file.
TEST(EnumerateLines, InsertedPairsKeepTheLayout) {
    const uint32_t options =
        ZEL_KEEP_LAYOUT | ZEL_SECTIONS | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
    auto replace = [](const char *line, const char *key, const char *value) {
        return [=](zel_handle *h) {
            Cursor c(zel_enum_lines(h));
            zel_item *item = nullptr;
            while (zel_enum_next(c.c, &item) == 0) {
                if (std::string(item->key) != line) continue;
                EXPECT_EQ(zel_enum_unset(c.c), 0);
                EXPECT_EQ(zel_enum_insert(c.c, key, value), 0);
            }
        };
    };
    EXPECT_EQ(fixture::committed("[core]\n\tbare\n\tx = 1\n", options, replace("\tbare", "bare", "true")),
              "[core]\n\tbare = true\n\tx = 1\n");
    EXPECT_EQ(fixture::committed("[a]\n  y=2\n[core]\n\tbare\n", options, replace("\tbare", "bare", "v")),
              "[a]\n  y=2\n[core]\n  bare=v\n");
    EXPECT_EQ(fixture::committed("a = 1\n\tb\t=\t2\n", options, replace("b", "c", "3")),
              "a = 1\n\tc\t=\t3\n");
}

}  // namespace
