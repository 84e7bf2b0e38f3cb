// Enumeration: a cursor over the visible pairs that reads the tables afresh
// on every step.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

// A cursor that ends itself.
struct Cursor {
    explicit Cursor(zel_handle *h) : c(zel_enum_init(h)) {}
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

}  // namespace
