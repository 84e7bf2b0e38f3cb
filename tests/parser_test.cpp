// The line parser, seen from outside: what a text turns into.  Every case
// lists the rows the text must give (key, value, whether it is a text line,
// and its ending).  The pairs are checked through zel_get_all, enumeration,
// zel_get and zel_get_count on a memory handle; the whole table, text lines
// and endings included, through a file handle committed with ZEL_KEEP_EOL,
// which writes each row back as key "=" value (or the text) and its ending.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "memory_support.hpp"

namespace {

using zeltest::Pairs;

struct Row {
    std::string key;    // the key, or the whole text of a text line
    std::string value;  // empty for a text line
    bool is_text;
    zel_eol eol;
};

Row pair(std::string key, std::string value, zel_eol eol = ZEL_EOL_LF) {
    return {std::move(key), std::move(value), false, eol};
}

Row text(std::string line, zel_eol eol = ZEL_EOL_LF) {
    return {std::move(line), "", true, eol};
}

struct Case {
    const char *name;
    std::string input;
    uint32_t options;
    std::vector<const char *> verbatim;
    std::vector<Row> rows;
};

constexpr uint32_t KEYS = ZEL_TRIM_KEYS;
constexpr uint32_t VALUES = ZEL_TRIM_VALUES;
constexpr uint32_t BOTH = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
constexpr zel_eol LF = ZEL_EOL_LF;
constexpr zel_eol CR = ZEL_EOL_CR;
constexpr zel_eol CRLF = ZEL_EOL_CRLF;

// Many lines of lengths from none to thousands of bytes, so that lines
// start, end and hold their "=" on every side of the parser's 64-byte
// blocks, some running across dozens of blocks: comments with "=", blanks
// before keys, values holding "=", and with `crlf` every third line ended
// by CR LF and every seventh by a lone CR.
Case mixed_lengths(const char *name, bool crlf) {
    Case c{name, "", BOTH, {}, {}};
    unsigned state = 7;
    auto next = [&state](unsigned n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    };
    for (int i = 0; i < 900; i++) {
        const zel_eol eol = !crlf ? LF : i % 3 == 0 ? CRLF : i % 7 == 0 ? CR : LF;
        const char *ending = eol == CRLF ? "\r\n" : eol == CR ? "\r" : "\n";
        const size_t len = i % 97 == 5 ? 5000 + next(4000) : next(150);
        const unsigned kind = next(10);
        if (kind < 2) {
            const std::string line = "# note " + std::string(len, '=') + "x";
            c.input += line + ending;
            c.rows.push_back(text(line, eol));
        } else if (kind < 3) {
            const std::string line(len % 3, ' ');
            c.input += line + ending;
            c.rows.push_back(text(line, eol));
        } else {
            const std::string key = "k" + std::to_string(i) + std::string(len % 70, 'k');
            const std::string value = "v" + std::string(len, 'v') + "=w";
            c.input += std::string(len % 5 == 0 ? len : 1, ' ') + key + " = " + value + ending;
            c.rows.push_back(pair(key, value, eol));
        }
    }
    return c;
}

// A pair that fills exactly `length` bytes, then `ending` (maybe none),
// and with `more` a pair after it.
Case pair_of_length(std::string name, size_t length, const char *ending, zel_eol eol,
                    bool more) {
    const std::string value(length - 2, 'v');
    Case c{"", "k=" + value + ending, 0, {}, {pair("k", value, eol)}};
    if (more) {
        c.input += "b=2";
        c.rows.push_back(pair("b", "2", LF));
    }
    static std::deque<std::string> names;  // as long as the table
    c.name = names.emplace_back(std::move(name)).c_str();
    return c;
}

// The parser reads the text in fixed blocks and steps: a text of every
// length up to a few hundred bytes, with each ending or none, ends on, just
// before and just after every edge of blocks of any power-of-two width up
// to 128 bytes, and a CR LF straddles each; a pair after a lone CR or a CR
// LF shows that the CR ended its line whichever side of an edge it is on.
std::vector<Case> pairs_of_every_length() {
    struct Ending {
        const char *name;
        const char *bytes;
        zel_eol eol;
    };
    const Ending endings[] = {
        {"", "", LF}, {"Lf", "\n", LF}, {"Cr", "\r", CR}, {"Crlf", "\r\n", CRLF}};
    std::vector<Case> out;
    for (size_t length = 2; length <= 260; length++) {
        for (const Ending &e : endings) {
            const std::string name = "TextOf" + std::to_string(length) + "Bytes" + e.name;
            out.push_back(pair_of_length(name, length, e.bytes, e.eol, false));
            if (e.eol != LF) {
                out.push_back(pair_of_length(name + "ThenPair", length, e.bytes, e.eol, true));
            }
        }
    }
    return out;
}

const Case cases[] = {
    mixed_lengths("MixedLengthsLf", false),
    mixed_lengths("MixedLengthsCrlfAndCr", true),
    // Line endings: LF, CR and CR LF each end a line; a missing final ending
    // is taken as LF; an ending at the very end adds no empty row.
    {"EmptyText", "", 0, {}, {}},
    {"PairThenLf", "a=1\n", 0, {}, {pair("a", "1", LF)}},
    {"PairWithoutEnding", "a=1", 0, {}, {pair("a", "1", LF)}},
    {"PairThenLoneCr", "a=1\r", 0, {}, {pair("a", "1", CR)}},
    {"PairThenCrlf", "a=1\r\n", 0, {}, {pair("a", "1", CRLF)}},
    {"PairThenTwoLf", "a=1\n\n", 0, {}, {pair("a", "1"), text("")}},
    {"TwoLfAlone", "\n\n", 0, {}, {text(""), text("")}},
    {"LoneLf", "\n", 0, {}, {text("", LF)}},
    {"LoneCr", "\r", 0, {}, {text("", CR)}},
    {"LoneCrlf", "\r\n", 0, {}, {text("", CRLF)}},
    {"TwoCrlfPairs", "a=1\r\nb=2\r\n", 0, {}, {pair("a", "1", CRLF), pair("b", "2", CRLF)}},
    {"CrInsideEndsALine", "word\rb=2", 0, {}, {text("word", CR), pair("b", "2", LF)}},
    {"MixedEndings", "a=1\nb=2\rc=3\r\nd=4", 0, {},
     {pair("a", "1", LF), pair("b", "2", CR), pair("c", "3", CRLF), pair("d", "4", LF)}},
    {"CrCrLfIsCrThenCrlf", "\r\r\n\n", 0, {}, {text("", CR), text("", CRLF), text("", LF)}},
    {"LfCrIsTwoEndings", "a=1\n\rb=2", 0, {},
     {pair("a", "1", LF), text("", CR), pair("b", "2", LF)}},
    {"CrlfAfterBlankLine", "a=1\n\r\n", 0, {}, {pair("a", "1", LF), text("", CRLF)}},
    {"TrimmedValueBeforeCr", "a = 1 \rb\t=\t2\t\r\n", BOTH, {},
     {pair("a", "1", CR), pair("b", "2", CRLF)}},

    // Comments, other text and the shape of a pair.
    {"CommentHoldingEquals", "# c=1\n", 0, {}, {text("# c=1")}},
    {"IndentedCommentKeepsBlanks", "  \t# c=1\n", 0, {}, {text("  \t# c=1")}},
    {"IndentedCommentKeepsBlanksWhenTrimming", "  # c=1\n", BOTH, {}, {text("  # c=1")}},
    {"HashAlone", "#", 0, {}, {text("#")}},
    {"HashAfterKeyIsPartOfIt", "a#=1", 0, {}, {pair("a#", "1")}},
    {"LineWithoutEquals", "just words\n", 0, {}, {text("just words")}},
    {"OnlyBlanks", " \t \n", 0, {}, {text(" \t ")}},
    {"OnlyBlanksWhenTrimming", " \t \n", BOTH, {}, {text(" \t ")}},
    {"LeadingEqualsGivesEmptyKey", "=v\n", 0, {}, {pair("", "v")}},
    {"EmptyValue", "a=\n", 0, {}, {pair("a", "")}},
    {"TwoEqualsValueHoldsSecond", "a=b=c\n", 0, {}, {pair("a", "b=c")}},
    {"BlanksAroundEqualsOnly", " = \n", 0, {}, {pair(" ", " ")}},
    {"BlanksAroundEqualsOnlyTrimmed", " = \n", BOTH, {}, {pair("", "")}},
    {"ValueOfBlanksTrimmed", "a=  \t\n", VALUES, {}, {pair("a", "")}},
    {"PairsAmongText", "# head\n\nport = 80\nnoise\n  host=x\n", 0, {},
     {text("# head"), text(""), pair("port ", " 80"), text("noise"), pair("  host", "x")}},

    // Trimming: blanks (space and tab only) around keys and values.
    {"NoTrimKeepsAllFourBlanks", " k = v \n", 0, {}, {pair(" k ", " v ")}},
    {"TrimKeysOnly", " k = v \n", KEYS, {}, {pair("k", " v ")}},
    {"TrimValuesOnly", " k = v \n", VALUES, {}, {pair(" k ", "v")}},
    {"TrimBoth", " k = v \n", BOTH, {}, {pair("k", "v")}},
    {"TrimBothTabs", "\t\tk\t=\t v\t \n", BOTH, {}, {pair("k", "v")}},
    {"InnerBlanksStay", " a b = c d \n", BOTH, {}, {pair("a b", "c d")}},
    {"OnlySpaceAndTabAreBlanks", "\vk\f=\xA0v\v\n", BOTH, {}, {pair("\vk\f", "\xA0v\v")}},
    {"IndentedKeyWithoutTrim", "  a=1\n", 0, {}, {pair("  a", "1")}},

    // Verbatim keys keep their values as written; they match the key after
    // its own trimming, byte for byte, whatever the case option.
    {"VerbatimKeepsValueBlanks", " k = v \n", BOTH, {"k"}, {pair("k", " v ")}},
    {"VerbatimOtherKeysTrimmed", "k= v \nj= w \n", VALUES, {"k"},
     {pair("k", " v "), pair("j", "w")}},
    {"VerbatimOtherCaseDoesNotMatch", " k = v \n", BOTH, {"K"}, {pair("k", "v")}},
    {"VerbatimOtherCaseCaseSensitive", "K = v \n", BOTH | ZEL_CASE_SENSITIVE, {"k"},
     {pair("K", "v")}},
    {"VerbatimMatchesUntrimmedKeyOnlyExactly", "k = v \n", VALUES, {"k"},
     {pair("k ", "v")}},
    {"VerbatimWithUntrimmedKey", "k = v \n", VALUES, {"k "}, {pair("k ", " v ")}},
};

std::string ending(zel_eol eol) {
    switch (eol) {
    case ZEL_EOL_LF: return "\n";
    case ZEL_EOL_CR: return "\r";
    case ZEL_EOL_CRLF: return "\r\n";
    }
    return "?";
}

// What a commit with ZEL_KEEP_EOL writes for these rows.
std::string serialised(const std::vector<Row> &rows) {
    std::string out;
    for (const Row &r : rows) {
        out += r.is_text ? r.key : r.key + "=" + r.value;
        out += ending(r.eol);
    }
    return out;
}

Pairs expected_pairs(const std::vector<Row> &rows) {
    Pairs out;
    for (const Row &r : rows) {
        if (!r.is_text) out.emplace_back(r.key, r.value);
    }
    return out;
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The visible pairs of a memory handle are the pair rows, in order.
void expect_pairs_of_memory_handle(const Case &c) {
    zeltest::Handle h = zeltest::load(c.input, c.options, c.verbatim);
    ASSERT_NE(h, nullptr);
    const Pairs want = expected_pairs(c.rows);
    EXPECT_EQ(zeltest::all_pairs(h.get()), want);
    EXPECT_EQ(zeltest::enum_pairs(h.get()), want);
    EXPECT_EQ(zel_get_count(h.get()), want.size());
    for (const auto &[key, value] : want) {
        const char *got = zel_get(h.get(), key.c_str());
        ASSERT_NE(got, nullptr) << "key [" << key << "]";
        EXPECT_EQ(got, value) << "key [" << key << "]";
    }
}

// Every row, text lines and endings included, as committed with ZEL_KEEP_EOL.
void expect_rows_written_back(const Case &c, const fixture::TempDir &dir) {
    const std::string path = dir.file("parsed.conf");
    fixture::write_file(path, c.input);

    std::vector<const char *> list(c.verbatim);
    list.push_back(nullptr);
    zel_handle *h = zel_load_opt(path.c_str(), c.options | ZEL_KEEP_EOL,
                                 c.verbatim.empty() ? nullptr : list.data());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_commit(h), 0);
    zel_unload(h);
    EXPECT_EQ(fixture::read_file(path), serialised(c.rows));
}

class ParserTest : public testing::TestWithParam<Case> {};

TEST_P(ParserTest, PairsOfAMemoryHandle) { expect_pairs_of_memory_handle(GetParam()); }

TEST_P(ParserTest, RowsWrittenBackWithTheirEndings) {
    const fixture::TempDir dir;
    expect_rows_written_back(GetParam(), dir);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParserTest, testing::ValuesIn(cases), zeltest::RowName());

// A pair of every length with every ending is one table walked in one test,
// since a test process for each of its thousands of rows costs more than
// the rows themselves.
TEST(ParserEveryLength, PairsOfAMemoryHandle) {
    for (const Case &c : pairs_of_every_length()) {
        SCOPED_TRACE(c.name);
        expect_pairs_of_memory_handle(c);
    }
}

TEST(ParserEveryLength, RowsWrittenBackWithTheirEndings) {
    const fixture::TempDir dir;
    for (const Case &c : pairs_of_every_length()) {
        SCOPED_TRACE(c.name);
        expect_rows_written_back(c, dir);
    }
}

}  // namespace
