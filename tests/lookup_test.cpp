// Lookups: which key a query finds, and what the counting and listing
// functions report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

struct Query {
    const char *name;
    const char *text;
    uint32_t options;
    const char *key;
    const char *want;  // null: not found
};

void PrintTo(const Query &q, std::ostream *os) { *os << q.name; }

const Query queries[] = {
    // Letter case: ignored by default, exact with ZEL_CASE_SENSITIVE.
    {"OtherCaseFound", "Port=80\n", 0, "pORT", "80"},
    {"SameCaseFound", "Port=80\n", 0, "Port", "80"},
    {"OtherCaseNotFoundWhenSensitive", "Port=80\n", ZEL_CASE_SENSITIVE, "port", nullptr},
    {"SameCaseFoundWhenSensitive", "Port=80\n", ZEL_CASE_SENSITIVE, "Port", "80"},
    {"FirstOfTwoCasesWhenInsensitive", "a=1\nA=2\n", 0, "A", "1"},
    {"ExactOfTwoCasesWhenSensitive", "a=1\nA=2\n", ZEL_CASE_SENSITIVE, "A", "2"},
    {"PrefixIsNotAMatch", "port=80\n", 0, "por", nullptr},
    {"LongerKeyIsNotAMatch", "port=80\n", 0, "ports", nullptr},

    // Key arguments are trimmed with ZEL_TRIM_KEYS, taken as given without.
    {"LeadingBlanksTrimmed", "a=1\n", ZEL_TRIM_KEYS, "  a", "1"},
    {"TrailingBlanksTrimmed", "a=1\n", ZEL_TRIM_KEYS, "a \t", "1"},
    {"BothSidesTrimmed", "a=1\n", ZEL_TRIM_KEYS, "\t a \t", "1"},
    {"InnerBlanksKept", "a b=1\n", ZEL_TRIM_KEYS, " a b ", "1"},
    {"InnerBlanksMustMatch", "a b=1\n", ZEL_TRIM_KEYS, "ab", nullptr},
    {"AllBlankArgumentIsEmptyKey", "=e\n", ZEL_TRIM_KEYS, " \t ", "e"},
    {"BlanksAreSearchedWithoutTrim", "a=1\n", 0, " a", nullptr},
    {"BlankKeyFoundOnlyAsWritten", " a =1\n", 0, " a ", "1"},
    {"BlankKeyNotFoundBare", " a =1\n", 0, "a", nullptr},
    {"EmptyKeyFound", "=e\n", 0, "", "e"},

    // Text lines are never found, even by their own text.
    {"CommentNotFoundByItsText", "# a=1\n", 0, "# a=1", nullptr},
    {"CommentNotFoundByItsKeyPart", "#a=1\n", ZEL_TRIM_KEYS, "#a", nullptr},
    {"WordLineNotFound", "word\n", 0, "word", nullptr},
    {"EmptyLineNotFound", "\n\n", 0, "", nullptr},
    {"PairAfterCommentOfSameKey", "# a=0\na=1\n", ZEL_TRIM_KEYS, "a", "1"},
};

class LookupTest : public testing::TestWithParam<Query> {};

TEST_P(LookupTest, Get) {
    const Query &q = GetParam();
    Handle h = zeltest::load(q.text, q.options);
    ASSERT_NE(h, nullptr);
    const char *got = zel_get(h.get(), q.key);
    if (q.want == nullptr) {
        EXPECT_EQ(got, nullptr) << "found [" << got << "]";
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, q.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, LookupTest, testing::ValuesIn(queries), zeltest::RowName());

// With a key twice, the first is found; once it is removed, the second.
TEST(Lookup, DuplicateKeysFirstWinsThenNext) {
    Handle h = zeltest::load("a=1\nb=x\nA=2\na=3\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h.get()), 4u);
    EXPECT_STREQ(zel_get(h.get(), "a"), "1");
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "2");
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "3");
    EXPECT_EQ(zel_get_count(h.get()), 2u);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"b", "x"}, {"a", "3"}}));
}

// With exact case, removing one spelling leaves the other alone.
TEST(Lookup, DuplicateKeysCaseSensitive) {
    Handle h = zeltest::load("a=1\nA=2\na=3\n", ZEL_CASE_SENSITIVE);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "3");
    EXPECT_STREQ(zel_get(h.get(), "A"), "2");
}

// Loaded pairs come before added ones, whatever the order of the calls.
TEST(Lookup, LoadedPairsBeforeAddedOnes) {
    Handle h = zeltest::load("x=1\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "y", "2"), 0);
    ASSERT_EQ(zel_set(h.get(), "X", "3"), 0);  // the loaded row, not a new one
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"x", "3"}, {"y", "2"}}));
    EXPECT_EQ(zel_get_count(h.get()), 2u);
}

// Comments and other text are not counted or listed.
TEST(Lookup, TextLinesNotCountedOrListed) {
    Handle h = zeltest::load("# a=1\nword\n\n  # b=2\na=3\n\t\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h.get()), 1u);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "3"}}));
}

// The listed strings are the handle's own: the same pointers zel_get gives.
TEST(Lookup, GetAllPointsIntoTheHandle) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "c", "3"), 0);
    zel_item *items = nullptr;
    ASSERT_EQ(zel_get_all(h.get(), &items), 3u);
    EXPECT_EQ(items[0].value, zel_get(h.get(), "a"));
    EXPECT_EQ(items[1].value, zel_get(h.get(), "b"));
    EXPECT_EQ(items[2].value, zel_get(h.get(), "c"));
    zel_free_items(items);
}

// zel_get_all with nothing to list returns 0 and leaves `out` as it was.
TEST(Lookup, GetAllWithNothingLeavesOutUntouched) {
    Handle empty = zeltest::load("");
    Handle text_only = zeltest::load("# c\nword\n\n");
    Handle all_removed = zeltest::load("a=1\n");
    ASSERT_NE(all_removed, nullptr);
    ASSERT_EQ(zel_set(all_removed.get(), "b", "2"), 0);
    ASSERT_EQ(zel_unset(all_removed.get(), "a"), 0);
    ASSERT_EQ(zel_unset(all_removed.get(), "b"), 0);

    zel_item sentinel_item{"k", "v"};
    for (zel_handle *h : {empty.get(), text_only.get(), all_removed.get()}) {
        ASSERT_NE(h, nullptr);
        zel_item *out = &sentinel_item;
        EXPECT_EQ(zel_get_all(h, &out), 0u);
        EXPECT_EQ(out, &sentinel_item);
        EXPECT_EQ(zel_get_count(h), 0u);
    }
    zel_item *out = &sentinel_item;
    EXPECT_EQ(zel_get_all(nullptr, &out), 0u);
    EXPECT_EQ(out, &sentinel_item);
    EXPECT_EQ(zel_get_all(all_removed.get(), nullptr), 0u);
}

// Null arguments give the documented failure values.
TEST(Lookup, NullArguments) {
    Handle h = zeltest::load("a=1\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get(nullptr, "a"), nullptr);
    EXPECT_EQ(zel_get(h.get(), nullptr), nullptr);
    EXPECT_EQ(zel_get_count(nullptr), 0u);
    zel_free_items(nullptr);
    EXPECT_STREQ(zel_get(h.get(), "a"), "1");
}

}  // namespace
