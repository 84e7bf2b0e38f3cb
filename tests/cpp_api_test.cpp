// The C++ layer: ownership of the handle, iteration against zel_get_all, and
// failures as std::error_code / std::system_error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "zel.hpp"

namespace {

// A copy would leave two documents that each unload one zel_handle, so the type can only be moved.
// The moves must not throw either, so that a container can relocate documents without falling back
// on a copy that does not exist.
static_assert(!std::is_copy_constructible_v<zel::document>);
static_assert(!std::is_copy_assignable_v<zel::document>);
static_assert(std::is_nothrow_move_constructible_v<zel::document>);
static_assert(std::is_nothrow_move_assignable_v<zel::document>);
// The forward category promises that a copy of an iterator keeps its own position and that a range
// can be walked more than once. CopiesAdvanceIndependently checks that the behaviour matches this
// tag.
static_assert(std::is_same_v<std::iterator_traits<zel::document::iterator>::iterator_category,
                             std::forward_iterator_tag>);

using fixture::lock_is_free;
using fixture::read_file;
using fixture::write_file;

// Gives each test a directory of its own. The member file is just a path: nothing exists there
// until the test calls write_file.
class CppApi : public ::testing::Test {
protected:
    // Must stay the first member, since dir and file are initialised from it in the order of
    // declaration.
    fixture::TempDir tmp;
    std::string dir = tmp.path();
    std::string file = tmp.file("app.conf");
};

// The lock shows who owns the handle: it is held exactly while one document
// holds it, and released by the destructor, by reset and by move-assignment.
TEST_F(CppApi, OwnershipFollowsMoves) {
    write_file(file, "a=1\n");
    {
        // ZEL_LOCK makes ownership visible from outside: as long as some document holds the
        // handle, lock_is_free answers false.
        zel::document first = zel::document::open(file, ZEL_LOCK);
        EXPECT_FALSE(lock_is_free(file));
        zel::document second(std::move(first));
        EXPECT_FALSE(first);  // a moved-from document is empty
        EXPECT_TRUE(second);
        // A moved-from document can still be asked for its size, and answers as one without pairs.
        EXPECT_EQ(first.size(), 0u);
        EXPECT_EQ(second.get("a"), "1");
        first.reset();  // an empty document unloads nothing
        // If the moved-from document had kept a copy of the handle, the reset above would have
        // unloaded it and the lock would be free here, while second still counts on it.
        EXPECT_FALSE(lock_is_free(file));

        zel::document third;
        // Here the target is empty, so the assignment only hands the handle over. The lock must
        // not be dropped on the way, which the check below confirms.
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get("a"), "1");
        EXPECT_FALSE(lock_is_free(file));
    }
    // At the end of the block third is the one document that still has a handle. The destructors
    // of first and second must do nothing, and that of third gives the lock back.
    EXPECT_TRUE(lock_is_free(file)) << "the destructor did not unload";

    zel::document held = zel::document::open(file, ZEL_LOCK);
    // The new content lives in memory and takes no lock. A free lock afterwards therefore proves
    // that the assignment unloaded the handle opened on the file, rather than dropping the
    // pointer.
    held = zel::document::parse("b=2\n");  // the old handle is unloaded
    EXPECT_TRUE(lock_is_free(file));
    EXPECT_EQ(held.get("b"), "2");

    zel::document again = zel::document::open(file, ZEL_LOCK);
    // release gives up the handle without unloading it, so the lock stays held and the caller owes
    // the unload. Passing the raw pointer to a new document hands that duty over, and its reset
    // carries it out.
    zel_handle *raw = again.release();
    EXPECT_FALSE(again);
    EXPECT_FALSE(lock_is_free(file));
    zel::document adopted(raw);
    adopted.reset();
    EXPECT_TRUE(lock_is_free(file));
}

// Walks the document with the C++ iterator and copies every key and value into strings, so that
// the result compares by content and not by pointer.
std::vector<std::pair<std::string, std::string>> pairs_of(const zel::document &doc) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const zel_item &item : doc) out.emplace_back(item.key, item.value);
    return out;
}

// The same list taken through the C call, as the reference for pairs_of. The caller owns the
// returned array, so the strings are copied out before zel_free_items.
std::vector<std::pair<std::string, std::string>> get_all(const zel::document &doc) {
    std::vector<std::pair<std::string, std::string>> out;
    zel_item *items = nullptr;
    const size_t n = zel_get_all(doc.handle(), &items);
    for (size_t i = 0; i < n; i++) out.emplace_back(items[i].key, items[i].value);
    zel_free_items(items);
    return out;
}

// Each row parses a text, applies its edits and compares both walks. The last row starts with a, b
// and c, changes a in place, adds z and y, then removes b and z. What is left is a=0, c=3 and y=8.
TEST(CppIteration, SameOrderAsGetAll) {
    struct row {
        const char *name;
        const char *text;
        std::vector<std::pair<std::string, std::string>> added;
        std::vector<std::string> removed;
    };
    const row rows[] = {
        {"empty", "", {}, {}},
        {"only text lines", "# c\n\nplain\n", {}, {}},
        {"loaded pairs among text", "# c\nb=2\n\na=1\nx\nc=3", {}, {}},
        {"only added pairs", "# c\n", {{"n1", "1"}, {"n2", "2"}}, {}},
        {"loaded, removed and added", "a=1\nb=2\nc=3\n", {{"z", "9"}, {"a", "0"}, {"y", "8"}},
         {"b", "z"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zel::document doc = zel::document::parse(r.text);
        // set and unset return a std::error_code, which converts to false on success, so
        // EXPECT_FALSE here means that the edit was accepted.
        for (const auto &[k, v] : r.added) EXPECT_FALSE(doc.set(k, v));
        for (const std::string &k : r.removed) EXPECT_FALSE(doc.unset(k));
        const auto walked = pairs_of(doc);
        EXPECT_EQ(walked, get_all(doc));
        EXPECT_EQ(walked.size(), doc.size());
        // A forward iterator has no subtraction, so std::distance steps through the range and
        // counts. This checks the number of steps separately from the loop in pairs_of.
        EXPECT_EQ(std::distance(doc.begin(), doc.end()),
                  static_cast<std::ptrdiff_t>(doc.size()));
        EXPECT_EQ(doc.empty(), doc.begin() == doc.end());
    }
    // The iterators come from two different empty documents, so the end position must not depend
    // on which document made it.
    EXPECT_EQ(zel::document().begin(), zel::document().end());
}

// Forward iterators are multi-pass: a copy walks on its own.
TEST(CppIteration, CopiesAdvanceIndependently) {
    zel::document doc = zel::document::parse("a=1\n# c\nb=2\nc=3\n");
    // The pair d is added after parsing, so the walk below has to cross from the loaded pairs to
    // the added ones.
    ASSERT_TRUE(doc.set("d", "4") == std::error_code());
    auto it = doc.begin();
    ++it;  // at b
    auto copy = it;
    EXPECT_EQ(copy, it);
    EXPECT_EQ(&*copy, &*it);  // the handle's own row
    // The post-increment hands back the old position, b, while it moves on to c, stepping from
    // there over nothing but pairs. The copy made earlier must still stand at b.
    EXPECT_STREQ((it++)->key, "b");
    EXPECT_STREQ(it->key, "c");
    EXPECT_STREQ(copy->key, "b");
    EXPECT_NE(copy, it);
    ++copy;
    EXPECT_EQ(copy, it);
    // std::next works on a copy, so it stays at c while last stands on d.
    auto last = std::next(it);  // at the added pair d
    EXPECT_STREQ(last->key, "d");
    auto last_copy = last;
    EXPECT_EQ(last_copy, last);
    EXPECT_EQ(++last, doc.end());
    EXPECT_EQ(++last, doc.end());  // stepping past the end stays there
    // last has gone past the end by now, and its copy must still point at d.
    EXPECT_STREQ(last_copy->value, "4");

    std::vector<std::string> keys;
    std::transform(doc.begin(), doc.end(), std::back_inserter(keys),
                   [](const zel_item &item) { return std::string(item.key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
    // Looks for the first value that begins with '3', which is the pair c=3. The search reads the
    // range a second time after the transform above.
    EXPECT_NE(std::find_if(doc.begin(), doc.end(),
                           [](const zel_item &item) { return *item.value == '3'; }),
              doc.end());

    // Assignment over an iterator that already has a position must replace that position: assigned
    // goes from a to c.
    auto assigned = doc.begin();
    assigned = it;
    EXPECT_EQ(assigned, it);
    auto moved = std::move(assigned);
    EXPECT_EQ(moved, it);
}

TEST(CppQueries, GetSetUnsetSize) {
    // Both trim options are on, and the list names pw as a key whose value is left alone. So " a b
    // " keeps its blanks while the value of port is cut to "8"; the key pw itself is still
    // trimmed.
    zel::document doc =
        zel::document::parse("  pw = a b \nport = 8\n", ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, {"pw"});
    EXPECT_EQ(doc.get("pw"), " a b ");
    // With these options a key is found whatever its case.
    EXPECT_EQ(doc.get("PORT"), "8");
    EXPECT_EQ(doc.get("nope"), std::nullopt);
    // The key is passed whole or not at all: no cut at a NUL byte.
    EXPECT_EQ(doc.get(std::string_view("port\0x", 6)), std::nullopt);
    const std::string longer = "portable";
    // The view covers "port", but the bytes after it go on with "able" and there is no NUL at its
    // end. A lookup that read on to the terminator would search for "portable" and find nothing.
    EXPECT_EQ(doc.get(std::string_view(longer).substr(0, 4)), "8");
    // The trim options apply to edits too: the blanks go from key and value, and the existing port
    // is changed instead of a second key being made.
    EXPECT_FALSE(doc.set(" port ", " 9 "));
    EXPECT_EQ(doc.get("port"), "9");
    EXPECT_FALSE(doc.set("new", ""));
    // The pairs are pw, port and new. A pair with an empty value counts like any other.
    EXPECT_EQ(doc.size(), 3u);
    EXPECT_FALSE(doc.unset("pw"));
    // Removing a key that is not there is a success and leaves the size alone, so a caller need
    // not look first.
    EXPECT_FALSE(doc.unset("absent"));
    EXPECT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc.get("pw"), std::nullopt);
}

// Within one section: get, set and unset take the section first, and the
// iterator names each pair's section.
TEST(CppQueries, Sections) {
    zel::document doc =
        zel::document::parse("top=0\n[mysqld]\nport=1\n[client]\nport=2\n", ZEL_SECTIONS);
    // A get without a section does not search the named sections, although two of them hold a
    // port. The pair before the first header is in the section named "", as the check of top
    // shows.
    EXPECT_EQ(doc.get("port"), std::nullopt);
    EXPECT_EQ(doc.get("client", "port"), "2");
    EXPECT_EQ(doc.get("", "top"), "0");
    EXPECT_EQ(doc.get(std::string_view("client\0x", 8), "port"), std::nullopt);
    EXPECT_FALSE(doc.set("mysqld", "port", "3"));
    EXPECT_FALSE(doc.unset("client", "port"));
    EXPECT_FALSE(doc.set("new", "k", "v"));
    // A section name has to fit between the brackets of a header line. A NUL byte is refused
    // instead of cutting the name to "a", and a "]" would end the header early.
    EXPECT_EQ(doc.set(std::string_view("a\0", 2), "k", "v"),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(doc.set("a]", "k", "v"), std::make_error_code(std::errc::invalid_argument));
    std::vector<std::string> seen;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        seen.push_back(std::string(it.section()) + ":" + it->key + "=" + it->value);
    }
    // The port of mysqld was changed in its place, client lost its only pair and so does not
    // appear, and the new section comes last.
    EXPECT_EQ(seen, (std::vector<std::string>{":top=0", "mysqld:port=3", "new:k=v"}));
    EXPECT_EQ(doc.end().section(), "");

    // Without ZEL_SECTIONS the line [s] is plain text and k belongs to no section. A get by
    // section then finds nothing, and a set by section is refused instead of writing somewhere
    // else.
    zel::document flat = zel::document::parse("[s]\nk=1\n");
    EXPECT_EQ(flat.get("s", "k"), std::nullopt);
    EXPECT_EQ(flat.set("s", "k", "2"), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(flat.begin().section(), "");
}

// add places another copy after the last; a walk of the copies sets and
// unsets the one it handed out; failures come back as codes.
TEST(CppQueries, AddAndWalkCopies) {
    zel::document doc =
        zel::document::parse("[Unit]\nAfter=a\nX=1\n[Service]\nAfter=z\n", ZEL_SECTIONS);
    EXPECT_FALSE(doc.add("Unit", "After", "b"));
    EXPECT_FALSE(doc.add("top", "1"));
    EXPECT_EQ(doc.add("Unit", std::string_view("k\0", 2), "v"),
              std::make_error_code(std::errc::invalid_argument));
    std::error_code ec;
    // The key is given as "after" and the file has "After": the walk matches keys without regard
    // to case, as get does.
    zel::document::key_walk walk = doc.copies_of("Unit", "after", ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(walk);
    std::vector<std::string> seen;
    // next returns null once there are no more copies. set and unset act on the pair that next
    // handed out last, and after removing the copy "a" the walk must still reach "b".
    while (const zel_item *item = walk.next()) {
        seen.push_back(std::string(walk.section()) + ":" + item->value);
        if (std::string_view(item->value) == "a") {
            EXPECT_FALSE(walk.unset());
        } else {
            EXPECT_FALSE(walk.set("c"));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Unit:a", "Unit:b"}));
    // A moved walk takes its position along: this one had finished, so its next answers null at
    // once, while the source becomes an empty walk.
    zel::document::key_walk moved = std::move(walk);
    EXPECT_FALSE(walk);
    EXPECT_EQ(moved.next(), nullptr);
    std::vector<std::string> all;
    zel::document::key_walk every = doc.copies_of("After", ec);
    ASSERT_FALSE(ec);
    while (const zel_item *item = every.next()) all.push_back(item->value);
    // In the order of the whole walk: the pairs loaded, then those added.
    EXPECT_EQ(all, (std::vector<std::string>{"z", "c"}));

    zel::document flat = zel::document::parse("k=1\n");
    // A refused walk reports the reason in ec and comes back empty. Its calls remain defined: next
    // gives null and unset gives invalid_argument.
    zel::document::key_walk refused = flat.copies_of("s", "k", ec);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.next(), nullptr);
    EXPECT_EQ(refused.unset(), std::make_error_code(std::errc::invalid_argument));

    // Every pair of one section.
    zel::document::key_walk unit = doc.pairs_in("unit", ec);
    ASSERT_FALSE(ec);
    std::vector<std::string> pairs;
    while (const zel_item *item = unit.next()) pairs.push_back(std::string(item->key) + "=" + item->value);
    // The section is matched in any case. After=a was unset during the first walk and After=b
    // became c, so the loaded X comes first and the added After follows.
    EXPECT_EQ(pairs, (std::vector<std::string>{"X=1", "After=c"}));
    EXPECT_FALSE(doc.pairs_in(std::string_view("Unit\0", 5), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    // A document loaded without sections refuses even the empty section name, where one might
    // expect all its pairs.
    EXPECT_FALSE(flat.pairs_in("", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
}

// A walk of every line hands out text lines with a null value, tells the
// headers (marked "!" below), removes lines, and inserts pairs after them;
// a walk of copies refuses an insert and has no header.
TEST(CppQueries, WalkEveryLine) {
    zel::document doc = zel::document::parse("# c\n[s]\nbare\nk=1\n", ZEL_SECTIONS);
    std::error_code ec;
    zel::document::line_walk lines = doc.lines(ec);
    ASSERT_FALSE(ec);
    // Before the first next the walk stands on no line, so there is no header to report.
    EXPECT_FALSE(lines.is_header());
    std::vector<std::string> seen;
    while (const zel_item *item = lines.next()) {
        // A header counts as part of the section it opens, hence "!s:[s]". The value is null on
        // text lines and has to be tested before a string is built from it.
        seen.push_back(std::string(lines.is_header() ? "!" : "") + std::string(lines.section()) +
                       ":" + item->key +
                       (item->value != nullptr ? std::string("=") + item->value : ""));
        if (std::string_view(item->key) == "bare") {
            // The text line is removed and a pair put in its place while the walk stands there.
            // The walk does not hand out the inserted pair: seen has no "bare=true", though the
            // get below finds it.
            EXPECT_FALSE(lines.unset());
            EXPECT_FALSE(lines.insert("bare", "true"));
            EXPECT_EQ(lines.insert(std::string_view("k\0", 2), "v"),
                      std::make_error_code(std::errc::invalid_argument));
        } else if (item->value == nullptr) {
            // A text line has no value to replace, so set is refused and the line stays.
            EXPECT_EQ(lines.set("x"), std::make_error_code(std::errc::invalid_argument));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{":# c", "!s:[s]", "s:bare", "s:k=1"}));
    EXPECT_EQ(doc.get("s", "bare").value_or("<none>"), "true");
    zel::document::key_walk copies = doc.copies_of("s", "k", ec);
    ASSERT_NE(copies.next(), nullptr);
    EXPECT_FALSE(copies.is_header());
    EXPECT_FALSE(zel::document::key_walk().is_header());
    EXPECT_EQ(copies.insert("n", "1"), std::make_error_code(std::errc::invalid_argument));
}

TEST(CppErrors, RefusedEditsAreInvalidArgument) {
    // Each refused edit would read back differently: a line break splits the line, "=" in a key
    // moves the split, and a leading "#" makes a comment. The get afterwards confirms that a kept
    // its value.
    zel::document doc = zel::document::parse("a=1\n");
    const std::error_code einval(EINVAL, std::generic_category());
    EXPECT_EQ(doc.set("a", "1\n2"), einval);
    EXPECT_EQ(doc.set("a=b", "1"), einval);
    EXPECT_EQ(doc.set("#a", "1"), einval);
    EXPECT_EQ(doc.set("a", std::string_view("x\0y", 3)), einval);
    EXPECT_EQ(doc.unset(std::string_view("a\0", 2)), einval);
    EXPECT_EQ(doc.get("a"), "1");
    // The cast makes a value outside the enumeration, which must come back as an error code and
    // not be stored.
    EXPECT_EQ(doc.set_default_eol(static_cast<zel::eol>(7)), einval);
    EXPECT_EQ(doc.set_default_eol(zel::eol::crlf), std::error_code());
    std::error_code ec;
    // The text was parsed with "\n" and still answers crlf, since the default set above applies to
    // loaded lines as well.
    EXPECT_EQ(doc.first_eol(ec), std::optional<zel::eol>(zel::eol::crlf));
    EXPECT_FALSE(ec);
    // An empty text has no line, so there is no ending to name. The empty optional with a clear ec
    // means "none"; with ec set, as for the empty document further down, it means the call failed.
    EXPECT_EQ(zel::document::parse("").first_eol(ec), std::nullopt);
    EXPECT_FALSE(ec);
    EXPECT_EQ(zel::journal_path("etc/doc.conf", ec), "etc/.doc.conf.zel-journal");
    EXPECT_FALSE(ec);
    EXPECT_EQ(zel::journal_path("", ec), "");
    EXPECT_EQ(ec, einval);
    // A section name is judged as the C call judges it; a NUL byte, which
    // no header can hold, makes it invalid rather than cut short.
    EXPECT_TRUE(zel::section_name_valid("server"));
    EXPECT_TRUE(zel::section_name_valid(""));
    EXPECT_FALSE(zel::section_name_valid("a]b"));
    EXPECT_FALSE(zel::section_name_valid("a\nb"));
    EXPECT_FALSE(zel::section_name_valid(std::string_view("a\0]", 3)));
    EXPECT_FALSE(zel::section_name_valid(std::string_view("ok\0", 3)));
    // Every call on an empty document reports the C API's -EINVAL.
    zel::document none;
    EXPECT_EQ(none.set("a", "1"), einval);
    EXPECT_EQ(none.unset("a"), einval);
    EXPECT_EQ(none.first_eol(ec), std::nullopt);
    EXPECT_EQ(ec, einval);
    EXPECT_EQ(none.commit(), einval);
    EXPECT_EQ(none.get("a"), std::nullopt);
}

// The code is the loader's own reason, taken from errno; a path holding a
// NUL byte is refused rather than cut short to the file its prefix names.
TEST_F(CppApi, OpenFailuresCarryTheReason) {
    struct row {
        const char *name;
        std::string path;
        std::uint32_t options;
        std::errc expected;
    };
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // The explicit length keeps the NUL byte; from the bare literal the string would stop at "a=1"
    // and the row would test an ordinary file.
    write_file(dir + "/nul.conf", std::string("a=1\0", 4));
    write_file(file, "a=1\n");
    // Holds the lock for the rest of the test. The two "locked" rows need ZEL_NO_WAIT, since
    // otherwise the open would wait for a lock that this same process never lets go.
    zel::document holder = zel::document::open(file, ZEL_LOCK);
    const row rows[] = {
        {"missing", dir + "/missing.conf", 0, std::errc::no_such_file_or_directory},
        {"directory", dir + "/sub", 0, std::errc::is_a_directory},
        {"NUL byte in the text", dir + "/nul.conf", 0, std::errc::invalid_argument},
        {"NUL byte in the path", file + std::string("\0.old", 5), 0,
         std::errc::invalid_argument},
        {"FIFO", dir + "/fifo", ZEL_LOCK, std::errc::invalid_argument},
        {"device", "/dev/zero", ZEL_READ_ONLY, std::errc::invalid_argument},
        {"locked, not waiting", file, ZEL_LOCK | ZEL_NO_WAIT,
         std::errc::operation_would_block},
        {"locked, not waiting, shared", file, ZEL_LOCK | ZEL_NO_WAIT | ZEL_READ_ONLY,
         std::errc::operation_would_block},
    };
    // Each row is opened twice, through the overload that fills ec and through the one that
    // throws, and both must give the same reason.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        zel::document doc = zel::document::open(r.path, r.options, ec);
        EXPECT_FALSE(doc);
        EXPECT_EQ(ec, r.expected);
        EXPECT_EQ(ec.category(), std::generic_category());
        try {
            (void)zel::document::open(r.path, r.options);
            // Reached only when open returned normally, so a missing exception cannot pass
            // unnoticed.
            ADD_FAILURE() << "open did not throw";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code(), r.expected);
            std::string shown = r.path;  // a NUL byte is shown as \0
            if (const auto nul = shown.find('\0'); nul != std::string::npos) {
                shown.replace(nul, 1, "\\0");
            }
            EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
        }
    }
    std::error_code ec;
    EXPECT_FALSE(zel::document::parse(std::string_view("a\0", 2), 0, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_THROW((void)zel::document::parse(std::string_view("a\0", 2)), std::system_error);
    // A text without a final line break is accepted. Reusing ec, which still holds the failure
    // from above, shows that success resets it.
    EXPECT_TRUE(zel::document::parse("a=1", 0, ec));
    EXPECT_FALSE(ec) << "a success clears the code";
}

// ZEL_READ_ONLY goes through as it is: the document edits in memory and
// its commit fails with EBADF, leaving the file as it was.
TEST_F(CppApi, ReadOnlyDocumentRefusesToCommit) {
    write_file(file, "a=1\n");
    zel::document doc = zel::document::open(file, ZEL_READ_ONLY | ZEL_LOCK);
    EXPECT_FALSE(doc.set("a", "2"));
    EXPECT_EQ(doc.get("a"), std::optional<std::string_view>("2"));
    EXPECT_EQ(doc.commit(), std::errc::bad_file_descriptor);
    EXPECT_EQ(read_file(file), "a=1\n");
}

TEST_F(CppApi, CommitWritesTheFile) {
    write_file(file, "# c\r\na=1\r\n");
    {
        // ZEL_KEEP_EOL keeps each line's own ending, so the edited line is written with "\r\n"
        // again.
        zel::document doc = zel::document::open(file, ZEL_LOCK | ZEL_KEEP_EOL);
        EXPECT_FALSE(doc.set("a", "2"));
        EXPECT_FALSE(doc.commit());
    }
    EXPECT_EQ(read_file(file), "# c\r\na=2\r\n");
    {
        std::error_code ec;
        zel::document doc = zel::document::open(file, 0, {"a"}, ec);
        ASSERT_FALSE(ec);
        // Opened without ZEL_KEEP_EOL, the document writes the chosen ending on all its lines: the
        // two loaded with "\r\n" and the added b all end in "\r".
        EXPECT_FALSE(doc.set_default_eol(zel::eol::cr));
        EXPECT_FALSE(doc.set("b", "3"));
        EXPECT_FALSE(doc.commit());
        EXPECT_EQ(zel::document::parse("x").commit(), std::error_code()) << "memory: no-op";
    }
    EXPECT_EQ(read_file(file), "# c\ra=2\rb=3\r");
}

}  // namespace
