// Setting, adding and removing pairs in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

// A value that fits is written over the old bytes: a pointer from an
// earlier zel_get reads the new value, and zel_get keeps returning it.
TEST(Set, ShorterOrEqualValueReplacedInPlace) {
    Handle h = zeltest::load("a=hello\nb=next\n");
    ASSERT_NE(h, nullptr);
    const char *before = zel_get(h.get(), "a");
    ASSERT_EQ(zel_set(h.get(), "A", "howdy"), 0);  // as long as the old value
    EXPECT_STREQ(before, "howdy");
    EXPECT_EQ(zel_get(h.get(), "a"), before);
    ASSERT_EQ(zel_set(h.get(), "a", "hi"), 0);
    EXPECT_STREQ(before, "hi");
    EXPECT_EQ(zel_get(h.get(), "a"), before);
    ASSERT_EQ(zel_set(h.get(), "a", ""), 0);
    EXPECT_STREQ(before, "");
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", ""}, {"b", "next"}}));
}

// Setting the value a key already has changes nothing, not even its storage.
TEST(Set, SameValueKeepsStorage) {
    Handle h = zeltest::load("a=1\n");
    ASSERT_NE(h, nullptr);
    const char *before = zel_get(h.get(), "a");
    ASSERT_EQ(zel_set(h.get(), "a", "1"), 0);
    EXPECT_EQ(zel_get(h.get(), "a"), before);
}

// A longer value gets its own copy and leaves the text around it alone; the
// copy is then reused by shorter values and replaced by longer ones.
TEST(Set, LongerValueGetsPrivateCopy) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    const char *loaded = zel_get(h.get(), "a");
    ASSERT_EQ(zel_set(h.get(), "a", "a much longer value"), 0);
    const char *copy = zel_get(h.get(), "a");
    EXPECT_NE(copy, loaded);
    EXPECT_STREQ(copy, "a much longer value");
    EXPECT_STREQ(zel_get(h.get(), "b"), "2");

    ASSERT_EQ(zel_set(h.get(), "a", "short"), 0);
    EXPECT_EQ(zel_get(h.get(), "a"), copy);
    EXPECT_STREQ(copy, "short");

    ASSERT_EQ(zel_set(h.get(), "a", "longer than the private copy was"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "longer than the private copy was");
    EXPECT_EQ(zeltest::all_pairs(h.get()),
              (Pairs{{"a", "longer than the private copy was"}, {"b", "2"}}));
}

// A removed key comes back at its old line when set.
TEST(Set, DeletedKeyRevivedAtItsOldPlace) {
    Handle h = zeltest::load("a=1\nb=2\nc=3\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "d", "4"), 0);
    ASSERT_EQ(zel_set(h.get(), "e", "5"), 0);
    ASSERT_EQ(zel_unset(h.get(), "b"), 0);
    ASSERT_EQ(zel_unset(h.get(), "d"), 0);
    EXPECT_EQ(zel_get(h.get(), "b"), nullptr);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "1"}, {"c", "3"}, {"e", "5"}}));

    ASSERT_EQ(zel_set(h.get(), "B", "a longer value"), 0);
    ASSERT_EQ(zel_set(h.get(), "d", "6"), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()),
              (Pairs{{"a", "1"}, {"b", "a longer value"}, {"c", "3"}, {"d", "6"}, {"e", "5"}}));
    EXPECT_EQ(zel_get_count(h.get()), 5u);
}

// Setting a removed key to the value it had still brings it back.
TEST(Set, DeletedKeyRevivedWithItsOwnValue) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "n", "3"), 0);
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    ASSERT_EQ(zel_unset(h.get(), "n"), 0);
    ASSERT_EQ(zel_set(h.get(), "a", "1"), 0);
    ASSERT_EQ(zel_set(h.get(), "n", "3"), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "1"}, {"b", "2"}, {"n", "3"}}));
}

// With a key twice, set changes the first row even while it is removed and
// the second is live.
TEST(Set, DuplicateKeyFirstDeletedIsTheOneSet) {
    Handle h = zeltest::load("a=1\nx=0\na=2\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "2");
    ASSERT_EQ(zel_set(h.get(), "a", "5"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "5");
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "5"}, {"x", "0"}, {"a", "2"}}));
}

// Removing is idempotent and never touches text lines.
TEST(Unset, MissingTwiceAndTextLines) {
    Handle h = zeltest::load("# c\nword\na=1\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_unset(h.get(), "nope"), 0);
    EXPECT_EQ(zel_unset(h.get(), "word"), 0);
    EXPECT_EQ(zel_unset(h.get(), "# c"), 0);
    EXPECT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_EQ(zel_unset(h.get(), "a"), 0);
    EXPECT_EQ(zel_get_count(h.get()), 0u);
    // Only "a" was a pair; setting the text of a line adds a new pair.
    ASSERT_EQ(zel_set(h.get(), "word", "w"), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"word", "w"}}));
}

// Unset trims its key argument under ZEL_TRIM_KEYS and removes the first
// visible match only.
TEST(Unset, TrimmedKeyRemovesFirstVisible) {
    Handle h = zeltest::load("a=1\na=2\n", ZEL_TRIM_KEYS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset(h.get(), "  a\t"), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "2"}}));
}

struct Trim {
    const char *name;
    const char *text;
    uint32_t options;
    const char *verbatim;  // one verbatim key, or null
    const char *key;
    const char *value;
    Pairs want;
};

void PrintTo(const Trim &t, std::ostream *os) { *os << t.name; }

constexpr uint32_t BOTH = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;

const Trim trims[] = {
    // New keys: stored normalised; values trimmed under ZEL_TRIM_VALUES
    // unless the key is verbatim.
    {"NewValueTrimmed", "", ZEL_TRIM_VALUES, nullptr, "k", " \t v \t", {{"k", "v"}}},
    {"NewValueKeptWithoutOption", "", ZEL_TRIM_KEYS, nullptr, "k", " v ", {{"k", " v "}}},
    {"NewVerbatimValueKept", "", BOTH, "k", " k ", " v ", {{"k", " v "}}},
    {"NewVerbatimOtherCaseTrimmed", "", BOTH, "K", "k", " v ", {{"k", "v"}}},
    {"NewKeyStoredBare", "", ZEL_TRIM_KEYS, nullptr, "\t k k \t", "v", {{"k k", "v"}}},
    {"NewKeyKeptWithoutOption", "", 0, nullptr, " k ", "v", {{" k ", "v"}}},
    {"NewValueOfBlanksTrimmedToEmpty", "", ZEL_TRIM_VALUES, nullptr, "k", "   ", {{"k", ""}}},
    // Existing keys: the same rules, shorter and longer than before.
    {"ShorterValueTrimmed", "k=abcdef\n", ZEL_TRIM_VALUES, nullptr, "k", "  x  ", {{"k", "x"}}},
    {"LongerValueTrimmed", "k=a\n", ZEL_TRIM_VALUES, nullptr, "k", "  xyz  ", {{"k", "xyz"}}},
    {"SameValueWithBlanksTrimmed", "k=x\n", ZEL_TRIM_VALUES, nullptr, "k", " x ", {{"k", "x"}}},
    {"ExistingVerbatimKept", "k=abcdef\n", BOTH, "k", "k", " x ", {{"k", " x "}}},
    {"ExistingKeptWithoutOption", "k=abcdef\n", 0, nullptr, "k", " x ", {{"k", " x "}}},
    {"ExistingFoundByTrimmedKey", "k=1\n", ZEL_TRIM_KEYS, nullptr, "  K ", "2", {{"k", "2"}}},
};

class TrimTest : public testing::TestWithParam<Trim> {};

TEST_P(TrimTest, SetStoresNormalisedPair) {
    const Trim &t = GetParam();
    std::vector<const char *> verbatim;
    if (t.verbatim != nullptr) verbatim.push_back(t.verbatim);
    Handle h = zeltest::load(t.text, t.options, verbatim);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), t.key, t.value), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), t.want);
}

INSTANTIATE_TEST_SUITE_P(Values, TrimTest, testing::ValuesIn(trims), zeltest::RowName());

// Many new keys: every one is kept, in the order added, across the growth
// of the added rows, with removals and revivals among them.
TEST(Set, ManyAddedKeysKeepTheirOrder) {
    Handle h = zeltest::load("base=0\n");
    ASSERT_NE(h, nullptr);
    Pairs want{{"base", "0"}};
    for (int i = 0; i < 23; i++) {
        const std::string key = "k" + std::to_string(i);
        const std::string value = std::string(static_cast<size_t>(i), 'v');
        ASSERT_EQ(zel_set(h.get(), key.c_str(), value.c_str()), 0) << key;
        want.emplace_back(key, value);
    }
    EXPECT_EQ(zeltest::all_pairs(h.get()), want);
    EXPECT_EQ(zeltest::enum_pairs(h.get()), want);
    ASSERT_EQ(zel_unset(h.get(), "k4"), 0);
    ASSERT_EQ(zel_unset(h.get(), "k5"), 0);
    ASSERT_EQ(zel_set(h.get(), "k4", "back"), 0);
    ASSERT_EQ(zel_set(h.get(), "last", "x"), 0);
    want.erase(want.begin() + 6);  // k5
    want[5].second = "back";       // k4
    want.emplace_back("last", "x");
    EXPECT_EQ(zeltest::all_pairs(h.get()), want);
    EXPECT_EQ(zel_get_count(h.get()), want.size());
    EXPECT_STREQ(zel_get(h.get(), "K22"), std::string(22, 'v').c_str());
}

// A key or value that would be written back as other lines, another key or
// a comment is refused with -EINVAL, and nothing changes.
struct Unsafe {
    const char *name;
    uint32_t options;
    const char *key;
    const char *value;
};

void PrintTo(const Unsafe &u, std::ostream *os) { *os << u.name; }

const Unsafe unsafes[] = {
    {"KeyWithLf", 0, "a\nb", "1"},
    {"KeyWithCr", 0, "a\rb", "1"},
    {"KeyEndingInLf", 0, "new\n", "1"},
    {"KeyWithEquals", 0, "a=b", "1"},
    {"KeyOfEqualsOnly", 0, "=", "1"},
    {"KeyStartingWithHash", 0, "#a", "1"},
    {"KeyWithHashAfterBlanks", 0, " \t#a", "1"},
    {"KeyWithHashAfterBlanksTrimmed", ZEL_TRIM_KEYS, "  #a", "1"},
    {"ExistingKeyValueWithLf", 0, "a", "x\ny=2"},
    {"ExistingKeyValueWithCr", 0, "a", "x\r"},
    {"ExistingKeyValueOnlyLf", ZEL_TRIM_VALUES, "a", "\n"},
    {"DeletedKeyStaysDeletedOnRefusedValue", 0, "gone", "back\n"},
    {"NewKeyValueWithCrLf", 0, "n", "v\r\nm=1"},
};

class UnsafeTest : public testing::TestWithParam<Unsafe> {};

TEST_P(UnsafeTest, RefusedAndNothingChanged) {
    const Unsafe &u = GetParam();
    Handle h = zeltest::load("a=1\ngone=2\n# c\n", u.options);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_unset(h.get(), "gone"), 0);
    ASSERT_EQ(zel_set(h.get(), "added", "3"), 0);
    const Pairs before = zeltest::all_pairs(h.get());
    const char *a = zel_get(h.get(), "a");

    EXPECT_EQ(zel_set(h.get(), u.key, u.value), -EINVAL);
    EXPECT_EQ(zeltest::all_pairs(h.get()), before);
    EXPECT_EQ(zel_get(h.get(), "a"), a);
    EXPECT_STREQ(a, "1");
    EXPECT_EQ(zel_get(h.get(), "gone"), nullptr);
    // Such keys are found by nothing and removed by nothing.
    if (std::string(u.key) != "a") {
        EXPECT_EQ(zel_get(h.get(), u.key), nullptr);
        EXPECT_EQ(zel_unset(h.get(), u.key), 0);
        EXPECT_EQ(zeltest::all_pairs(h.get()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, UnsafeTest, testing::ValuesIn(unsafes), zeltest::RowName());

// What is refused is only what would change the structure: "=" and "#" in a
// value, and "#" inside a key, are stored as given.
TEST(Set, HashAndEqualsAllowedWhereHarmless) {
    Handle h = zeltest::load("");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_set(h.get(), "a#b", "#x=y"), 0);
    EXPECT_EQ(zel_set(h.get(), "c", "="), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a#b", "#x=y"}, {"c", "="}}));
}

// A value taken from the handle itself (a pointer from zel_get or a suffix
// of it) is stored correctly although source and destination overlap.
TEST(Set, ValueFromTheHandlesOwnStorage) {
    Handle h = zeltest::load("a=hello world\nb=1\n", ZEL_TRIM_VALUES);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h.get(), "a", zel_get(h.get(), "a")), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "hello world");
    ASSERT_EQ(zel_set(h.get(), "a", zel_get(h.get(), "a") + 3), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "lo world");
    ASSERT_EQ(zel_set(h.get(), "a", zel_get(h.get(), "a") + 2), 0);  // " world"
    EXPECT_STREQ(zel_get(h.get(), "a"), "world");

    // Into another row, longer than its value, and into a new row.
    ASSERT_EQ(zel_set(h.get(), "b", zel_get(h.get(), "a")), 0);
    ASSERT_EQ(zel_set(h.get(), "c", zel_get(h.get(), "b") + 1), 0);
    // From a private copy into itself, and from an added row into itself.
    ASSERT_EQ(zel_set(h.get(), "b", zel_get(h.get(), "b") + 4), 0);
    ASSERT_EQ(zel_set(h.get(), "c", zel_get(h.get(), "c") + 1), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "world"}, {"b", "d"}, {"c", "rld"}}));
}

// A batch tries every item: null keys are skipped, null values mean "", and
// the result is that of the first failing item.
TEST(SetBatch, AppliesEveryItemAndReportsFirstFailure) {
    Handle h = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(h, nullptr);
    const zel_item items[] = {
        {"a", "10"}, {nullptr, "ignored"}, {"bad=key", "x"}, {"b", nullptr},
        {"c", "bad\nvalue"}, {"d", "4"},
    };
    EXPECT_EQ(zel_set_batch(h.get(), items, 6), -EINVAL);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "10"}, {"b", ""}, {"d", "4"}}));
}

// One failure at either end of the batch is still the result.
TEST(SetBatch, FailureFirstOrLastIsReported) {
    Handle h = zeltest::load("");
    ASSERT_NE(h, nullptr);
    const zel_item first_bad[] = {{"#x", "1"}, {"p", "1"}, {"q", "2"}};
    EXPECT_EQ(zel_set_batch(h.get(), first_bad, 3), -EINVAL);
    const zel_item last_bad[] = {{"r", "3"}, {"s", "\r"}};
    EXPECT_EQ(zel_set_batch(h.get(), last_bad, 2), -EINVAL);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"p", "1"}, {"q", "2"}, {"r", "3"}}));
}

// A batch without failures returns 0; one of only null keys sets nothing.
TEST(SetBatch, AllGoodAndAllSkipped) {
    Handle h = zeltest::load("a=1\n");
    ASSERT_NE(h, nullptr);
    const zel_item good[] = {{"a", "2"}, {"b", "3"}, {"a", "4"}};
    EXPECT_EQ(zel_set_batch(h.get(), good, 3), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "4"}, {"b", "3"}}));
    const zel_item skipped[] = {{nullptr, "x"}, {nullptr, nullptr}};
    EXPECT_EQ(zel_set_batch(h.get(), skipped, 2), 0);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "4"}, {"b", "3"}}));
}

// Null arguments give -EINVAL and change nothing.
TEST(Edit, NullArguments) {
    Handle h = zeltest::load("a=1\n");
    ASSERT_NE(h, nullptr);
    const zel_item items[] = {{"a", "2"}};
    EXPECT_EQ(zel_set(nullptr, "a", "2"), -EINVAL);
    EXPECT_EQ(zel_set(h.get(), nullptr, "2"), -EINVAL);
    EXPECT_EQ(zel_set(h.get(), "a", nullptr), -EINVAL);
    EXPECT_EQ(zel_set_batch(nullptr, items, 1), -EINVAL);
    EXPECT_EQ(zel_set_batch(h.get(), nullptr, 1), -EINVAL);
    EXPECT_EQ(zel_set_batch(h.get(), items, 0), -EINVAL);
    EXPECT_EQ(zel_unset(nullptr, "a"), -EINVAL);
    EXPECT_EQ(zel_unset(h.get(), nullptr), -EINVAL);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "1"}}));
}

// The bytes a commit would write, through zel_write_to.
std::string written(zel_handle *h) {
    FILE *f = tmpfile();
    if (f == nullptr) return "<no temporary file>";
    std::string out;
    if (zel_write_to(h, fileno(f)) == 0) {
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    } else {
        out = "<write failed>";
    }
    fclose(f);
    return out;
}

// One edit: 'a' zel_add, 's' zel_set, 'u' zel_unset; a null section means
// the call without one.
struct AddOp {
    char what;
    const char *section;
    const char *key;
    const char *value;
};

struct AddRow {
    const char *name;
    const char *text;
    uint32_t options;
    std::vector<AddOp> ops;
    const char *expected;  // the document written afterwards
};

void PrintTo(const AddRow &row, std::ostream *os) { *os << row.name; }

const AddRow add_rows[] = {
    {"AfterTheLastCopy", "a=1\nb=2\na=3\nc=4\n", 0, {{'a', nullptr, "a", "5"}},
     "a=1\nb=2\na=3\na=5\nc=4\n"},
    {"NewKeyWhereSetPutsIt", "a=1\n# end\n", 0, {{'a', nullptr, "b", "2"}},
     "a=1\n# end\nb=2\n"},
    {"RepeatedAddsInTheOrderMade", "a=1\nb=2\n", 0,
     {{'a', nullptr, "a", "x"}, {'a', nullptr, "a", "y"}}, "a=1\na=x\na=y\nb=2\n"},
    {"AfterACopyAddedBefore", "a=1\n", 0,
     {{'s', nullptr, "b", "2"}, {'a', nullptr, "b", "3"}, {'a', nullptr, "a", "9"},
      {'s', nullptr, "c", "4"}},
     "a=1\na=9\nb=2\nb=3\nc=4\n"},
    {"AfterACopyPlacedByAnAdd", "a=1\nz=0\n", 0,
     {{'a', nullptr, "a", "2"}, {'a', nullptr, "A", "3"}}, "a=1\na=2\nA=3\nz=0\n"},
    {"RemovedFirstCopyIsPassedOver", "a=1\nb=2\na=3\n", 0,
     {{'u', nullptr, "a", nullptr}, {'a', nullptr, "a", "4"}}, "b=2\na=3\na=4\n"},
    {"NoVisibleCopyIsANewKeyNotARevival", "a=1\nb=2\n", 0,
     {{'u', nullptr, "a", nullptr}, {'a', nullptr, "a", "5"}}, "b=2\na=5\n"},
    {"SetAfterAddChangesTheFirstCopy", "a=1\nb=2\n", 0,
     {{'a', nullptr, "a", "2"}, {'s', nullptr, "a", "0"}}, "a=0\na=2\nb=2\n"},
    {"CaseIgnoredAsForSet", "Key=1\nz=1\n", 0, {{'a', nullptr, "KEY", "2"}},
     "Key=1\nKEY=2\nz=1\n"},
    {"CaseSensitiveOtherSpellingIsNew", "Key=1\nz=1\n", ZEL_CASE_SENSITIVE,
     {{'a', nullptr, "KEY", "2"}}, "Key=1\nz=1\nKEY=2\n"},
    {"TrimmedKeyAndValue", " k = 1 \nz=1\n", ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
     {{'a', nullptr, " k\t", " 2 "}}, "k=1\nk=2\nz=1\n"},
    {"KeptLayoutSpelledAsTheCopyItFollows", "x=1\n\ta  =  1  \nz = 2\n",
     ZEL_KEEP_LAYOUT | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
     {{'a', nullptr, "a", "3"}, {'a', nullptr, "a", "4"}, {'a', nullptr, "n", "5"}},
     "x=1\n\ta  =  1  \n\ta  =  3\n\ta  =  4\nz = 2\nn = 5\n"},
    {"AfterALastLineWithoutEnding", "b=0\na=1", 0, {{'a', nullptr, "a", "2"}},
     "b=0\na=1\na=2\n"},
    {"SectionAfterItsLastCopyThere", "[s]\nk=1\nx=2\n[t]\nk=3\n", ZEL_SECTIONS,
     {{'a', "s", "k", "4"}, {'a', "t", "k", "5"}}, "[s]\nk=1\nk=4\nx=2\n[t]\nk=3\nk=5\n"},
    {"SectionCopyInAnEarlierBlock", "[s]\nk=1\n[t]\n[s]\nx=2\n", ZEL_SECTIONS,
     {{'a', "s", "k", "2"}}, "[s]\nk=1\nk=2\n[t]\n[s]\nx=2\n"},
    {"SectionWithoutTheKeyAsSetIn", "[s]\nx=1\n\n[t]\nk=3\n", ZEL_SECTIONS,
     {{'a', "s", "k", "2"}}, "[s]\nx=1\nk=2\n\n[t]\nk=3\n"},
    {"SectionNewAtTheEnd", "[s]\nk=1\n", ZEL_SECTIONS,
     {{'a', "n", "k", "2"}, {'a', "n", "k", "3"}}, "[s]\nk=1\n\n[n]\nk=2\nk=3\n"},
    {"PlainAddIsTheTopSection", "k=0\n[s]\nk=1\n", ZEL_SECTIONS,
     {{'a', nullptr, "k", "2"}}, "k=0\nk=2\n[s]\nk=1\n"},
    {"HeadersInTheTextWithoutSections", "[s]\nk=1\n[t]\nk=2\nz=0\n", 0,
     {{'a', nullptr, "k", "3"}}, "[s]\nk=1\n[t]\nk=2\nk=3\nz=0\n"},
};

class AddTest : public testing::TestWithParam<AddRow> {};

// Each row's edits write exactly its bytes.
TEST_P(AddTest, WrittenAfterTheKeysLastCopy) {
    const AddRow &row = GetParam();
    Handle h = zeltest::load(row.text, row.options);
    ASSERT_NE(h, nullptr);
    for (const AddOp &op : row.ops) {
        SCOPED_TRACE(std::string(1, op.what) + " " + op.key);
        int rc;
        if (op.what == 'a') {
            rc = op.section ? zel_add_in(h.get(), op.section, op.key, op.value)
                            : zel_add(h.get(), op.key, op.value);
        } else if (op.what == 's') {
            rc = op.section ? zel_set_in(h.get(), op.section, op.key, op.value)
                            : zel_set(h.get(), op.key, op.value);
        } else {
            rc = op.section ? zel_unset_in(h.get(), op.section, op.key)
                            : zel_unset(h.get(), op.key);
        }
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(written(h.get()), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, AddTest, testing::ValuesIn(add_rows), zeltest::RowName());

// In a document large enough for the key index, copies spelled several
// ways, some removed, are placed as the linear search of a small one would.
TEST(Add, LargeDocumentPlacedAsTheLinearSearch) {
    std::string text, expected;
    const char *spellings[] = {"Port", "PORT", "port"};
    for (int i = 0; i < 300; i++) {
        const std::string line = i % 10 == 3 ? std::string(spellings[i % 3]) + "=" +
                                                   std::to_string(i) + "\n"
                                             : "k" + std::to_string(i) + "=v\n";
        text += line;
        expected += line;
        if (i == 293) expected += "port=new\nport=newer\n";
    }
    Handle h = zeltest::load(text);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(zel_get(h.get(), "k1"), nullptr);  // the index is built
    ASSERT_EQ(zel_add(h.get(), "port", "new"), 0);
    ASSERT_EQ(zel_add(h.get(), "port", "newer"), 0);
    EXPECT_EQ(written(h.get()), expected);
    EXPECT_STREQ(zel_get(h.get(), "PORT"), "3");
    EXPECT_EQ(zel_get_count(h.get()), 302u);
}

// zel_add and zel_add_in refuse what zel_set and zel_set_in refuse, and
// change nothing then.
TEST(Add, RefusedAsSetRefuses) {
    struct Refused {
        const char *section;  // null: zel_add
        const char *key;
        const char *value;
    };
    const Refused refused[] = {
        {nullptr, "a\nb", "1"}, {nullptr, "a=b", "1"}, {nullptr, "#a", "1"},
        {nullptr, "a", "x\ry"}, {nullptr, nullptr, "1"}, {nullptr, "a", nullptr},
        {"s", "[a", "b]"},      {"s]", "a", "1"},        {"s\n", "a", "1"},
        {"s", "a", "1\n"},
    };
    Handle h = zeltest::load("a=1\n[s]\na=2\n", ZEL_SECTIONS);
    ASSERT_NE(h, nullptr);
    const std::string before = written(h.get());
    for (const Refused &r : refused) {
        SCOPED_TRACE(std::string(r.section ? r.section : "(none)") + " " + (r.key ? r.key : "(null)"));
        EXPECT_EQ(r.section ? zel_add_in(h.get(), r.section, r.key, r.value)
                            : zel_add(h.get(), r.key, r.value),
                  -EINVAL);
    }
    EXPECT_EQ(written(h.get()), before);
    EXPECT_EQ(zel_add(nullptr, "a", "1"), -EINVAL);
    EXPECT_EQ(zel_add_in(nullptr, "s", "a", "1"), -EINVAL);
    EXPECT_EQ(zel_add_in(h.get(), nullptr, "a", "1"), -EINVAL);
    Handle plain = zeltest::load("a=1\n");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(zel_add_in(plain.get(), "", "a", "1"), -EINVAL);
    EXPECT_EQ(written(plain.get()), "a=1\n");
}

// Under ZEL_HEADER_COMMENTS a pair is refused when its line would read back
// as a header before a comment, written with or without blanks after '='.
TEST(Set, HeaderCommentsRefuseAPairThatReadsAsAHeader) {
    struct Case {
        const char *key;
        const char *value;
        bool refused;
    };
    const Case cases[] = {
        {"[a", "b] ;c", true},   {"[a", "b]#c", false},  {"[a] ;c", "x", true},
        {"[a ;c", "x]", false},  {"[a", " ;x]", true},   {"[a", "x ;y]", false},
        {"a", "b] ;c", false},   {"[a", "b]", true},     {"[a", "", false},
    };
    for (const Case &c : cases) {
        Handle h = zeltest::load("[s]\n", ZEL_SECTIONS | ZEL_HEADER_COMMENTS);
        ASSERT_NE(h, nullptr);
        const int rc = zel_set_in(h.get(), "s", c.key, c.value);
        EXPECT_EQ(rc, c.refused ? -EINVAL : 0) << c.key << "=" << c.value;
        if (rc != 0) continue;
        // What was accepted reads back as the pair, not as a header.
        const std::string text = written(h.get());
        Handle again = zeltest::load(text, ZEL_SECTIONS | ZEL_HEADER_COMMENTS);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(zeltest::all_pairs(again.get()).size(), 1u) << text;
    }
}

}  // namespace
