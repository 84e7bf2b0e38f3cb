// Sections: headers, lookups and edits within one section, where added
// pairs and sections are written, the section of each enumerated pair.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

// One call on the handle.  A null section means the call without a section
// (zel_get, zel_set, zel_unset); `value` is the value set, or the value a
// get must return (null: no pair).
struct Op {
    // The runner tests for 'g' and 's' and takes any other letter as an unset.
    char what;  // 'g' get, 's' set, 'u' unset
    // Null and "" are different: "" goes through the _in calls and names the top section, while
    // null picks the calls that take no section.
    const char *section;
    const char *key;
    // Not looked at for an unset, whose rows give null here. A set needs a real string, because a
    // null value is refused with -EINVAL.
    const char *value;
};

// One case: `text` becomes a file, `ops` run in order on a single handle, and the committed file
// must equal `expected`. Later ops see what earlier ones did, so a get placed after a set checks
// the change before it is committed.
struct EditRow {
    const char *name;
    const char *text;
    // The test body adds ZEL_SECTIONS, so 0 here still means that headers are recognised.
    uint32_t options;  // besides ZEL_SECTIONS
    std::vector<Op> ops;
    const char *expected;  // the file after commit
};

const EditRow edit_rows[] = {
    {"NoHeadersPairAtTheEndAsWithout", "a=1\n# end\n", 0,
     {{'g', "", "a", "1"}, {'g', "x", "a", nullptr}, {'s', "", "b", "2"}},
     "a=1\n# end\nb=2\n"},
    {"NoHeadersPlainSetIsTheTopSection", "a=1\n# end\n", 0,
     {{'s', nullptr, "a", "5"}, {'s', nullptr, "c", "3"}, {'g', "", "c", "3"}},
     "a=5\n# end\nc=3\n"},
    {"NoHeadersNewSectionAfterABlankLine", "a=1\n# end\n", 0,
     {{'s', "s", "k", "v"}, {'s', "", "t", "1"}, {'g', nullptr, "k", nullptr},
      {'g', "s", "k", "v"}},
     "a=1\n# end\nt=1\n\n[s]\nk=v\n"},
    {"NoPairsAtAllPairAtTheEnd", "# only a comment\n", 0, {{'s', nullptr, "k", "v"}},
     "# only a comment\nk=v\n"},
    {"EmptyTextNewSectionWithoutBlankLine", "", 0, {{'s', "s", "k", "v"}}, "[s]\nk=v\n"},
    {"EndingBlankLineNotDoubled", "a=1\n\n", 0, {{'s', "s", "k", "v"}}, "a=1\n\n[s]\nk=v\n"},
    {"HeadersOnlyPairAfterItsHeader", "[a]\n[b]\n", 0,
     {{'g', "a", "k", nullptr}, {'s', "a", "k", "1"}, {'s', "b", "k", "2"}},
     "[a]\nk=1\n[b]\nk=2\n"},
    {"HeadersOnlyTopPairBeforeTheFirstLine", "# about a\n[a]\n", 0,
     {{'s', nullptr, "t", "1"}, {'s', "", "u", "2"}},
     "t=1\nu=2\n# about a\n[a]\n"},
    {"DuplicateSectionAllBlocksLookedUp", "[s]\nx=1\n\n[t]\ny=2\n\n[s]\nz=3\n", 0,
     {{'g', "s", "x", "1"}, {'g', "s", "z", "3"}, {'g', "t", "z", nullptr},
      {'s', "s", "x", "9"}},
     "[s]\nx=9\n\n[t]\ny=2\n\n[s]\nz=3\n"},
    {"DuplicateSectionAddGoesToTheLastBlock", "[s]\nx=1\n\n[t]\ny=2\n\n[s]\nz=3\n", 0,
     {{'s', "s", "w", "4"}}, "[s]\nx=1\n\n[t]\ny=2\n\n[s]\nz=3\nw=4\n"},
    {"KeyInTwoSectionsSetChangesOne", "[mysqld]\nport=3306\n[client]\nport=3307\n", 0,
     {{'s', "client", "port", "1"},
      {'g', "mysqld", "port", "3306"},
      {'g', nullptr, "port", nullptr}},
     "[mysqld]\nport=3306\n[client]\nport=1\n"},
    {"KeyInTwoSectionsUnsetRemovesOne", "[mysqld]\nport=3306\n[client]\nport=3307\n", 0,
     {{'u', "mysqld", "port", nullptr}, {'u', nullptr, "port", nullptr},
      {'g', "mysqld", "port", nullptr}, {'g', "client", "port", "3307"}},
     "[mysqld]\n[client]\nport=3307\n"},
    {"KeyInTwoSectionsPlainSetAddsToTheTop", "[mysqld]\nport=3306\n[client]\nport=3307\n", 0,
     {{'s', nullptr, "port", "5"}, {'g', nullptr, "port", "5"}},
     "port=5\n[mysqld]\nport=3306\n[client]\nport=3307\n"},
    {"SectionNamesIgnoreCase", "[MySQLd]\nport=3306\n", 0,
     {{'g', "mysqld", "port", "3306"}, {'s', "MYSQLD", "bind", "x"}},
     "[MySQLd]\nport=3306\nbind=x\n"},
    {"SectionNamesCaseSensitive", "[MySQLd]\nport=3306\n", ZEL_CASE_SENSITIVE,
     {{'g', "mysqld", "port", nullptr}, {'s', "mysqld", "port", "1"}},
     "[MySQLd]\nport=3306\n\n[mysqld]\nport=1\n"},
    {"BlankLinesAndCommentsCloseABlock",
     "[a]\nx=1\n\n# about b\n[b]\ny=2\n# tail\n", 0,
     {{'s', "a", "k", "1"}, {'s', "b", "k", "2"}},
     "[a]\nx=1\nk=1\n\n# about b\n[b]\ny=2\nk=2\n# tail\n"},
    {"NewSectionsAtTheEndInTheOrderMade", "x=1\n", 0,
     {{'s', "s1", "a", "1"}, {'s', "s2", "b", "2"}, {'s', "s1", "c", "3"}},
     "x=1\n\n[s1]\na=1\nc=3\n\n[s2]\nb=2\n"},
    {"SpacedHeaderName", "[ spaced ]\nk=1\n", 0,
     {{'g', "spaced", "k", "1"}, {'g', " spaced\t", "k", "1"}, {'s', "spaced", "j", "2"}},
     "[ spaced ]\nk=1\nj=2\n"},
    {"BracketThenTextIsNoHeader", "[a]b\nk=1\n", 0,
     {{'g', nullptr, "k", "1"}, {'g', "a", "k", nullptr}, {'s', nullptr, "j", "2"}},
     "[a]b\nk=1\nj=2\n"},
    {"HeaderHoldingAnEqualsSign", "[PATH=/www]\nk=1\n", 0,
     {{'g', nullptr, "[PATH", nullptr}, {'g', "PATH=/www", "k", "1"}},
     "[PATH=/www]\nk=1\n"},
    {"EmptyBracketsAreTheTopSection", "a=1\n[s]\nb=2\n[]\nc=3\n", 0,
     {{'g', nullptr, "c", "3"}, {'s', nullptr, "d", "4"}},
     "a=1\n[s]\nb=2\n[]\nc=3\nd=4\n"},
    {"LastLineAHeaderWithoutEnding", "k=1\n[s]", 0,
     {{'s', "s", "a", "1"}, {'s', nullptr, "j", "2"}},
     "k=1\nj=2\n[s]\na=1\n"},
    {"UnsetThenSetRevivesAtItsLine", "[s]\na=1\nb=2\n", 0,
     {{'u', "s", "a", nullptr}, {'g', "s", "a", nullptr}, {'s', "s", "a", "3"}},
     "[s]\na=3\nb=2\n"},
    {"TrimmedKeysWithinASection", "[s]\n k = v \n", ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
     {{'g', "s", "k", "v"}, {'s', "s", " k ", "w"}, {'s', "s", "n", " x "}},
     "[s]\nk=w\nn=x\n"},
    {"DroppingOtherLinesKeepsHeaders", "[a]\nk=1\nnot a pair\n\n[b]\n", ZEL_DROP_OTHER_LINES,
     {{'s', "b", "j", "2"}}, "[a]\nk=1\n[b]\nj=2\n"},
    {"KeptLayoutSpellsAddedPairsAsTheirNeighbour", "# c\n[s]\n  k = v  \n\n[t]\n",
     ZEL_KEEP_LAYOUT | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
     {{'s', "s", "j", "2"}, {'s', "s", "k", "w"}, {'s', "n", "x", "1"}},
     "# c\n[s]\n  k = w  \n  j = 2\n\n[t]\n\n[n]\n  x = 1\n"},
    {"KeptLayoutHeaderLinesAsRead", "\xEF\xBB\xBF [ s ] \r\nk=1\r\n", ZEL_KEEP_LAYOUT,
     {{'g', "s", "k", "1"}, {'s', "s", "j", "2"}}, "\xEF\xBB\xBF [ s ] \r\nk=1\r\nj=2\n"},
    // A comment needs a blank before it: "[a ;b]" and "[c]#x" are text.
    {"HeaderCommentsCutFromTheName", "[protocol]  ; Protocol configuration\nversion=6\n"
     "[a ;b]\nk=1\n[c]#x\nk=2\n",
     ZEL_HEADER_COMMENTS,
     {{'g', "protocol", "version", "6"}, {'g', "protocol", "k", "1"}, {'g', "", "k", nullptr},
      {'g', "c", "k", nullptr}, {'s', "protocol", "k", "3"}},
     "[protocol]  ; Protocol configuration\nversion=6\n[a ;b]\nk=3\n[c]#x\nk=2\n"},
    {"HeaderCommentsAreTextWithout", "[protocol]  ; Protocol configuration\nversion=6\n", 0,
     {{'g', "", "version", "6"}, {'g', "protocol", "version", nullptr}},
     "[protocol]  ; Protocol configuration\nversion=6\n"},
    {"KeptEndingsAndAddedPairsDefault", "[s]\r\nk=1\r\n[t]\r\n", ZEL_KEEP_EOL,
     {{'s', "s", "j", "2"}}, "[s]\r\nk=1\r\nj=2\n[t]\r\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of EditRow.
// Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const EditRow &row, std::ostream *os) { *os << row.name; }

// Holds no state: the directory and the handle are locals of the test body, so each row starts
// from its own file.
class SectionEdit : public testing::TestWithParam<EditRow> {};

// Each row's calls give the values it names, and commit writes its bytes.
TEST_P(SectionEdit, CallsThenCommit) {
    const EditRow &row = GetParam();
    fixture::TempDir dir;
    const std::string path = dir.file("conf.ini");
    fixture::write_file(path, row.text);
    // Loaded by path because the test ends by committing and reading that file back. Being
    // declared after `dir`, the handle is destroyed before the directory is.
    Handle h(zel_load(path.c_str(), row.options | ZEL_SECTIONS));
    ASSERT_NE(h, nullptr);
    for (const Op &op : row.ops) {
        // A null section must not reach std::string, so it is shown as "(none)". A plain set of a
        // is traced as "s [(none)] a", and one in the top section as "s [] a".
        SCOPED_TRACE(std::string(1, op.what) + " [" + (op.section ? op.section : "(none)") +
                     "] " + op.key);
        if (op.what == 'g') {
            const char *got = op.section != nullptr ? zel_get_in(h.get(), op.section, op.key)
                                                    : zel_get(h.get(), op.key);
            if (op.value == nullptr) {
                // The message is streamed only when the check fails, and then `got` is not null.
                EXPECT_EQ(got, nullptr) << got;
            } else {
                EXPECT_STREQ(got, op.value);
            }
        } else if (op.what == 's') {
            EXPECT_EQ(op.section != nullptr ? zel_set_in(h.get(), op.section, op.key, op.value)
                                            : zel_set(h.get(), op.key, op.value),
                      0);
        } else {
            // An unset of a pair that is not there also returns 0: KeyInTwoSectionsUnsetRemovesOne
            // unsets port in a top section that has none.
            EXPECT_EQ(op.section != nullptr ? zel_unset_in(h.get(), op.section, op.key)
                                            : zel_unset(h.get(), op.key),
                      0);
        }
    }
    ASSERT_EQ(zel_commit(h.get()), 0);
    // Compared byte for byte, so a lost CR or an extra line ending fails the row.
    EXPECT_EQ(fixture::read_file(path), row.expected);
}

// Makes one test of each row, so a new case needs only a new row in the table.
INSTANTIATE_TEST_SUITE_P(Texts, SectionEdit, testing::ValuesIn(edit_rows), zeltest::RowName());

// Counts, lists and enumeration see the pairs of every section, headers
// never; each enumerated pair tells its section.
TEST(Sections, EnumerationGivesEachPairsSection) {
    // The two blocks of s are spelt differently, "[ s ]" and "[s]", and must still be reported
    // under one name.
    Handle h = zeltest::load("a=1\n[ s ]\nb=2\n[t]\n# c\n[s]\nc=3\n", ZEL_SECTIONS);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set_in(h.get(), "new", "d", "4"), 0);
    // Nothing is committed here: the counts and lists below must already include the added pairs.
    ASSERT_EQ(zel_set_in(h.get(), "t", "e", "5"), 0);
    // Three pairs read and two added; the three header lines and the comment do not count.
    EXPECT_EQ(zel_get_count(h.get()), 5u);
    EXPECT_EQ(zeltest::all_pairs(h.get()),
              (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}));

    zel_enum *cursor = zel_enum_init(h.get());
    ASSERT_NE(cursor, nullptr);
    // Null means that no pair has been handed out yet, which differs from "", the top section.
    EXPECT_EQ(zel_enum_section(cursor), nullptr);
    std::vector<std::string> seen;
    zel_item *item;
    while (zel_enum_next(cursor, &item) == 0) {
        // The section belongs to the pair that the latest zel_enum_next returned, so it is read
        // before the cursor moves on.
        seen.push_back(std::string(zel_enum_section(cursor)) + ":" + item->key);
    }
    // Added pairs come after those read, in the order they were set. So e is last, although its
    // section t stands before the second block of s in the text.
    EXPECT_EQ(seen, (std::vector<std::string>{":a", "s:b", "s:c", "new:d", "t:e"}));
    EXPECT_STREQ(zel_enum_section(cursor), "t");  // still the last one handed out
    zel_enum_end(cursor);
    EXPECT_EQ(zel_enum_section(nullptr), nullptr);
}

// Without ZEL_SECTIONS nothing changes: a header is a text line (or a pair
// when it holds "="), the _in calls are refused, every pair is in "".
TEST(Sections, WithoutTheOptionNothingChanges) {
    Handle h = zeltest::load("[s]\nk=1\n[a=b]\n");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h.get(), "k"), "1");
    // The line is split at its "=", giving the key "[a" and the value "b]".
    EXPECT_STREQ(zel_get(h.get(), "[a"), "b]");
    // A get has no error code, so a refusal looks like a missing pair, even for "" where the plain
    // call finds k.
    EXPECT_EQ(zel_get_in(h.get(), "", "k"), nullptr);
    EXPECT_EQ(zel_get_in(h.get(), "s", "k"), nullptr);
    EXPECT_EQ(zel_set_in(h.get(), "s", "k", "2"), -EINVAL);
    EXPECT_EQ(zel_unset_in(h.get(), "s", "k"), -EINVAL);
    // Shows that the refused set and unset above left the pair alone.
    EXPECT_STREQ(zel_get(h.get(), "k"), "1");
    zel_enum *cursor = zel_enum_init(h.get());
    ASSERT_NE(cursor, nullptr);
    zel_item *item;
    ASSERT_EQ(zel_enum_next(cursor, &item), 0);
    // k stands below the "[s]" line, yet that line opens no section here.
    EXPECT_STREQ(zel_enum_section(cursor), "");
    zel_enum_end(cursor);
}

// What the _in calls refuse, and what a set that would plant a header
// refuses; nothing changes.
TEST(Sections, Refusals) {
    // One handle serves the whole test, so any refused call that changed something would show in
    // the list at the end.
    Handle h = zeltest::load("[s]\nk=1\n", ZEL_SECTIONS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_in(nullptr, "s", "k"), nullptr);
    // A null section is refused and does not stand for the top one, which is named "".
    EXPECT_EQ(zel_get_in(h.get(), nullptr, "k"), nullptr);
    EXPECT_EQ(zel_get_in(h.get(), "s", nullptr), nullptr);
    EXPECT_EQ(zel_set_in(nullptr, "s", "k", "v"), -EINVAL);
    EXPECT_EQ(zel_unset_in(nullptr, "s", "k"), -EINVAL);
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char *section : {static_cast<const char *>(nullptr), "a]b", "s]", "a\nb", "a\r"}) {
        SCOPED_TRACE(section != nullptr ? section : "(null)");
        EXPECT_EQ(zel_get_in(h.get(), section, "k"), nullptr);
        EXPECT_EQ(zel_set_in(h.get(), section, "k", "v"), -EINVAL);
        EXPECT_EQ(zel_unset_in(h.get(), section, "k"), -EINVAL);
    }
    EXPECT_EQ(zel_set_in(h.get(), "s", nullptr, "v"), -EINVAL);
    EXPECT_EQ(zel_set_in(h.get(), "s", "k", nullptr), -EINVAL);
    EXPECT_EQ(zel_unset_in(h.get(), "s", nullptr), -EINVAL);
    // Written out, "a=b=v" would read back as key a with the value "b=v".
    EXPECT_EQ(zel_set_in(h.get(), "s", "a=b", "v"), -EINVAL);
    EXPECT_EQ(zel_set_in(h.get(), "s", "#k", "v"), -EINVAL);
    // The newline would put "[x]" on a line of its own, where it would open a section.
    EXPECT_EQ(zel_set_in(h.get(), "s", "k", "v\n[x]"), -EINVAL);
    // "[a=b]" would read back as a header.
    EXPECT_EQ(zel_set_in(h.get(), "s", "[a", "b]"), -EINVAL);
    // Blanks outside the brackets do not help, since a header line may have them too.
    EXPECT_EQ(zel_set(h.get(), " [a", "b] "), -EINVAL);
    // Accepted, as "[a]=b" does not end with "]". The next line's "a=[b]" does not start with "[",
    // and a header needs both.
    EXPECT_EQ(zel_set_in(h.get(), "s", "[a]", "b"), 0);
    EXPECT_EQ(zel_set_in(h.get(), "s", "a", "[b]"), 0);
    // Only the two accepted sets have left a trace, listed after the pair read.
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"k", "1"}, {"[a]", "b"}, {"a", "[b]"}}));
}

// Under ZEL_HEADER_COMMENTS a section whose name holds ';' or '#' after a
// blank is refused, since its header "[x ;y]" would read back as text and
// its pairs as the section before's; without a blank, or without the
// option, such a name is written and read back whole.
TEST(Sections, NamesAHeaderCommentWouldCut) {
    for (const char *section : {"x ;y", "x\t#y", "x ; y", " x ;y "}) {
        SCOPED_TRACE(section);
        Handle h = zeltest::load("a=1\n", ZEL_SECTIONS | ZEL_HEADER_COMMENTS);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_set_in(h.get(), section, "k", "v"), -EINVAL);
        EXPECT_EQ(zel_get_in(h.get(), section, "k"), nullptr);
        EXPECT_EQ(zel_unset_in(h.get(), section, "k"), -EINVAL);
        EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "1"}}));
    }
    const struct {
        const char *section;
        uint32_t options;
    } kept[] = {
        {"x;y", ZEL_HEADER_COMMENTS}, {"x#y", ZEL_HEADER_COMMENTS}, {" ;x", ZEL_HEADER_COMMENTS},
        {"x ;y", 0},
    };
    for (const auto &k : kept) {
        SCOPED_TRACE(k.section);
        fixture::TempDir dir;
        const std::string path = dir.file("conf.ini");
        fixture::write_file(path, "a=1\n");
        const uint32_t options = ZEL_SECTIONS | k.options;
        Handle h(zel_load(path.c_str(), options));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zel_set_in(h.get(), k.section, "k", "v"), 0);
        ASSERT_EQ(zel_commit(h.get()), 0);
        Handle again(zel_load(path.c_str(), options));
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ(zel_get_in(again.get(), k.section, "k"), "v");
        EXPECT_EQ(zel_get(again.get(), "k"), nullptr);
    }
}

// zel_section_name_valid says which names the _in calls accept, and each
// name it accepts is written as a header that reads back as that name, its
// pair in it and in no other section.
TEST(Sections, NameValidityAsTheEditsJudgeIt) {
    const struct {
        const char *name;
        bool valid;
    } rows[] = {
        {"s", true},
        {"", true},                 // the lines before the first header
        {"  ", true},               // blanks around a name are no part of it
        {" s\t", true},
        {"two words", true},
        {"[a", true},               // "[[a]" is a header named "[a"
        {"a[b", true},
        {"a=b", true},              // a header may hold '='
        {"#x", true},
        {"x ;y", true},             // refused only under ZEL_HEADER_COMMENTS
        {"\xc3\xa9t\xc3\xa9", true},
        {"a]b", false},
        {"]", false},
        {"s]", false},
        {"a\nb", false},
        {"a\n", false},
        {"\r", false},
        {"a\r\nb", false},
        {nullptr, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name != nullptr ? fixture::shown(r.name) : "(null)");
        EXPECT_EQ(zel_section_name_valid(r.name), r.valid ? 1 : 0);
        fixture::TempDir dir;
        const std::string path = dir.file("conf.ini");
        fixture::write_file(path, "top=1\n[other]\nk=0\n");
        Handle h(zel_load(path.c_str(), ZEL_SECTIONS));
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(zel_set_in(h.get(), r.name, "k", "v"), r.valid ? 0 : -EINVAL);
        if (!r.valid) continue;
        ASSERT_EQ(zel_commit(h.get()), 0);
        Handle again(zel_load(path.c_str(), ZEL_SECTIONS));
        ASSERT_NE(again, nullptr);
        EXPECT_STREQ(zel_get_in(again.get(), r.name, "k"), "v");
        EXPECT_STREQ(zel_get_in(again.get(), "other", "k"), "0");
        EXPECT_STREQ(zel_get_in(again.get(), "", "top"), "1");
        EXPECT_EQ(zel_get_count(again.get()), 3u);
    }
}

}  // namespace
