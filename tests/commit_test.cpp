// Commit: the bytes written back for each kind of text and option, edits
// reaching the file, the file's identity, and failures that lose nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

#include "fixture.hpp"
#include "fault_shim.hpp"
#include "zel.h"

using fixture::Child;
using fixture::kMust;

namespace {

// When set, the next reservation fails with ENOSPC after growing the file
// by all but one byte of what was asked.
bool fail_next_reservation = false;

class NextReservation final : public fault::Hook {
public:
    fault::Verdict before(const fault::Site &site) override {
        fault::Verdict v;
        if (site.call != fault::FALLOCATE || !fail_next_reservation) return v;
        fail_next_reservation = false;
        v.err = ENOSPC;
        v.half = true;
        return v;
    }
};

using fixture::committed;

}  // namespace

// An unchanged document is written back byte for byte under ZEL_KEEP_EOL
// (a last line without an ending gains LF), with LF everywhere without it,
// and with CRLF everywhere after the default ending is set to CRLF.
TEST(Commit, RoundTripOfLineEndings) {
    struct Case {
        const char *name;
        std::string text;
        std::string kept;  // with ZEL_KEEP_EOL
        std::string lf;    // without, default LF
        std::string crlf;  // without, default CRLF
    };
    const Case cases[] = {
        {"LF", "a=1\nb=2\n", "a=1\nb=2\n", "a=1\nb=2\n", "a=1\r\nb=2\r\n"},
        {"CR", "a=1\rb=2\r", "a=1\rb=2\r", "a=1\nb=2\n", "a=1\r\nb=2\r\n"},
        {"CRLF", "a=1\r\nb=2\r\n", "a=1\r\nb=2\r\n", "a=1\nb=2\n", "a=1\r\nb=2\r\n"},
        {"mixed, CR then CRLF", "a=1\r\nb=2\rc=3\n\r\r\nd=4\n",
         "a=1\r\nb=2\rc=3\n\r\r\nd=4\n", "a=1\nb=2\nc=3\n\n\nd=4\n",
         "a=1\r\nb=2\r\nc=3\r\n\r\n\r\nd=4\r\n"},
        {"no final ending", "a=1\r\nb=2", "a=1\r\nb=2\n", "a=1\nb=2\n", "a=1\r\nb=2\r\n"},
        {"comments", "# top\r\n  # indented = x\n\t#tab\na=1\n",
         "# top\r\n  # indented = x\n\t#tab\na=1\n", "# top\n  # indented = x\n\t#tab\na=1\n",
         "# top\r\n  # indented = x\r\n\t#tab\r\na=1\r\n"},
        {"blank lines", "\n\r\n\ra=1\n\n", "\n\r\n\ra=1\n\n", "\n\n\na=1\n\n",
         "\r\n\r\n\r\na=1\r\n\r\n"},
        {"lines without =", "[section]\njust text\r\na=1\n  \n",
         "[section]\njust text\r\na=1\n  \n", "[section]\njust text\na=1\n  \n",
         "[section]\r\njust text\r\na=1\r\n  \r\n"},
        {"blanks kept without trimming", " a = 1 \n\tb=\t2\t\nurl=x=y",
         " a = 1 \n\tb=\t2\t\nurl=x=y\n", " a = 1 \n\tb=\t2\t\nurl=x=y\n",
         " a = 1 \r\n\tb=\t2\t\r\nurl=x=y\r\n"},
        {"only a line ending", "\r\n", "\r\n", "\n", "\r\n"},
        {"empty file", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(committed(c.text, ZEL_KEEP_EOL), c.kept);
        EXPECT_EQ(committed(c.text, 0), c.lf);
        EXPECT_EQ(committed(c.text, 0, [](zel_handle *h) {
                      EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0);
                  }),
                  c.crlf);
        // Under ZEL_KEEP_EOL the default ending does not touch loaded lines.
        EXPECT_EQ(committed(c.text, ZEL_KEEP_EOL, [](zel_handle *h) {
                      EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CR), 0);
                  }),
                  c.kept);
    }
}

// Trimmed keys and values are written trimmed; text lines are not touched.
TEST(Commit, TrimmedPairsAreWrittenTrimmed) {
    EXPECT_EQ(committed("  # c  \n a = 1 \r\nraw =  x  \n[s] \n",
                        ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_EOL),
              "  # c  \na=1\r\nraw=x\n[s] \n");
}

// Edits reach the file: a changed value at its line, a deleted key gone, a
// revived key at its old line, new keys after the last line.  Each new key
// keeps the default ending of the moment it was added under ZEL_KEEP_EOL;
// without it every line gets the default of the moment of the commit.
TEST(Commit, EditsReachTheFile) {
    const std::string text = "# head\r\nport=80\r\nhost=x\rmode=a\nuser=u\r\nlast=z";
    auto edit = [](zel_handle *h) {
        EXPECT_EQ(zel_set(h, "port", "8080"), 0);  // longer: a private copy
        EXPECT_EQ(zel_unset(h, "host"), 0);
        EXPECT_EQ(zel_unset(h, "mode"), 0);
        EXPECT_EQ(zel_set(h, "mode", "b"), 0);      // revived, shorter: in place
        EXPECT_EQ(zel_set(h, "new1", "1"), 0);      // added under LF
        EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0);
        EXPECT_EQ(zel_set(h, "temp", "t"), 0);
        EXPECT_EQ(zel_unset(h, "temp"), 0);         // added, then deleted
        EXPECT_EQ(zel_set(h, "new2", "2"), 0);      // added under CRLF
        EXPECT_EQ(zel_unset(h, "new1"), 0);
        EXPECT_EQ(zel_set(h, "new1", "one"), 0);    // revived among the added
        EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CR), 0);
        EXPECT_EQ(zel_set(h, "new3", "3"), 0);      // added under CR
    };
    EXPECT_EQ(committed(text, ZEL_KEEP_EOL, edit),
              "# head\r\nport=8080\r\nmode=b\nuser=u\r\nlast=z\nnew1=one\nnew2=2\r\nnew3=3\r");
    EXPECT_EQ(committed(text, 0, edit),
              "# head\rport=8080\rmode=b\ruser=u\rlast=z\rnew1=one\rnew2=2\rnew3=3\r");
}

// ZEL_DROP_COMMENTS leaves out '#' lines, indented ones too;
// ZEL_DROP_OTHER_LINES leaves out blank lines and lines without '=' but
// keeps comments; together only the pairs remain.
TEST(Commit, DropOptions) {
    const std::string text =
        "# c\n  # indented\n\t#tab=1\n\nplain text\na=1\n[x]\n \t\nb=2\n";
    struct Case {
        const char *name;
        uint32_t options;
        std::string expected;
    };
    const Case cases[] = {
        {"comments", ZEL_DROP_COMMENTS, "\nplain text\na=1\n[x]\n \t\nb=2\nc=3\n"},
        {"other lines", ZEL_DROP_OTHER_LINES, "# c\n  # indented\n\t#tab=1\na=1\nb=2\nc=3\n"},
        {"both", ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES, "a=1\nb=2\nc=3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(committed(text, c.options | ZEL_KEEP_EOL,
                            [](zel_handle *h) { EXPECT_EQ(zel_set(h, "c", "3"), 0); }),
                  c.expected);
    }
}

// A memory handle has no file: its commit does nothing and succeeds.
TEST(Commit, MemoryHandleCommitDoesNothing) {
    zel_handle *h = zel_load_buf("a=1\n", 4, ZEL_KEEP_EOL);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_set(h, "a", "2"), 0);
    EXPECT_EQ(zel_set(h, "b", "3"), 0);
    EXPECT_EQ(zel_commit(h), 0);
    EXPECT_STREQ(zel_get(h, "a"), "2");
    zel_unload(h);
    EXPECT_EQ(zel_commit(nullptr), -EINVAL);
}

// Only the three ending codes are accepted; a refused code leaves the
// default as it was.
TEST(Commit, DefaultEolRefusesUnknownCodes) {
    EXPECT_EQ(zel_set_default_eol(nullptr, ZEL_EOL_LF), -EINVAL);
    EXPECT_EQ(committed("a=1\n", 0,
                        [](zel_handle *h) {
                            EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0);
                            EXPECT_EQ(zel_set_default_eol(h, 3), -EINVAL);
                            EXPECT_EQ(zel_set_default_eol(h, static_cast<uint32_t>(-1)),
                                      -EINVAL);
                        }),
              "a=1\r\n");
}

// Commits can be repeated; each writes the whole current document, and a
// shorter document cuts the file to its length.
TEST(Commit, RepeatedCommitsAndShrinking) {
    const std::string long_value(100, 'x');
    const std::string text = "a=" + long_value + "\nb=2\n";
    const fixture::TempFile file(text);
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_KEEP_EOL);
    ASSERT_NE(h, nullptr);
    struct Step {
        const char *name;
        std::function<void()> edit;
        std::string expected;
    };
    const Step steps[] = {
        {"unchanged", [] {}, text},
        {"again unchanged", [] {}, text},
        {"value shortened", [&] { EXPECT_EQ(zel_set(h, "a", "s"), 0); }, "a=s\nb=2\n"},
        {"key removed", [&] { EXPECT_EQ(zel_unset(h, "b"), 0); }, "a=s\n"},
        {"nothing left", [&] { EXPECT_EQ(zel_unset(h, "a"), 0); }, ""},
        {"grown again", [&] { EXPECT_EQ(zel_set(h, "a", long_value.c_str()), 0); },
         "a=" + long_value + "\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.edit();
        EXPECT_EQ(zel_commit(h), 0);
        EXPECT_EQ(fixture::read_file(path), s.expected);
    }
    zel_unload(h);
}

// The file is rewritten in place: its inode, mode and hard links survive
// commits that grow and shrink it.
TEST(Commit, FileKeepsItsIdentity) {
    const fixture::TempFile file("a=1\n");
    const std::string &path = file.path;
    const std::string link = file.dir.file("link.conf");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    const std::string big(5000, 'v');
    for (const std::string &value : {big, std::string("2")}) {
        EXPECT_EQ(zel_set(h, "a", value.c_str()), 0);
        EXPECT_EQ(zel_commit(h), 0);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(fixture::read_file(link), "a=" + value + "\n");
    }
    zel_unload(h);
}

// When the space for a longer document cannot be had (here the process's
// file-size limit), commit returns -EFBIG and the file keeps its previous
// bytes; once the space is there, the next commit writes everything.
TEST(Commit, NoSpaceLeavesTheFileAsItWas) {
    const std::string text = "# settings\r\na=1\r\nb=2\r\n";
    const fixture::TempFile file(text);
    const std::string &path = file.path;
    auto commits = [&](zel_handle *h, const fixture::FileSizeLimit &limit) {
        CHILD_REQUIRE(limit.set(text.size() + 4));

        const std::string big(64, 'x');
        CHILD_REQUIRE(zel_set(h, "a", big.c_str()) == 0);
        CHILD_REQUIRE(zel_set(h, "c", "3") == 0);
        CHILD_REQUIRE(zel_commit(h) == -EFBIG);
        CHILD_REQUIRE(fixture::read_file(path) == text);
        CHILD_REQUIRE(zel_commit(h) == -EFBIG);
        CHILD_REQUIRE(fixture::read_file(path) == text);

        CHILD_REQUIRE(limit.lift());
        CHILD_REQUIRE(zel_commit(h) == 0);
        CHILD_REQUIRE(fixture::read_file(path) == "# settings\r\na=" + big + "\r\nb=2\r\nc=3\n");
        return 0;
    };
    EXPECT_EQ(fixture::with_file_size_limit(path, ZEL_LOCK | ZEL_KEEP_EOL, commits), 0);
}

// A document shorter than the file but longer than the file-size limit
// would stop being written part-way, over the old bytes: it is refused with
// -EFBIG before the file is touched, and a later commit can retry.
TEST(Commit, FileSizeLimitBelowTheFileLeavesItAsItWas) {
    const std::string text = "a=" + std::string(150, 'x') + "\nb=2\n";
    const fixture::TempFile file(text);
    const std::string &path = file.path;
    const std::string shorter(100, 'y');
    auto commits = [&](zel_handle *h, const fixture::FileSizeLimit &limit) {
        CHILD_REQUIRE(zel_set(h, "a", shorter.c_str()) == 0);
        CHILD_REQUIRE(limit.set(50));
        CHILD_REQUIRE(zel_commit(h) == -EFBIG);
        CHILD_REQUIRE(fixture::read_file(path) == text);

        CHILD_REQUIRE(limit.lift());
        CHILD_REQUIRE(zel_commit(h) == 0);
        CHILD_REQUIRE(fixture::read_file(path) == "a=" + shorter + "\nb=2\n");
        return 0;
    };
    EXPECT_EQ(fixture::with_file_size_limit(path, ZEL_LOCK, commits), 0);
}

// A reservation that fails part-way is undone: the file keeps exactly its
// previous bytes, not the old text followed by reserved zero bytes, and
// still loads.
TEST(Commit, PartialReservationIsUndone) {
    const std::string text = "a=1\nb=2\n";
    const fixture::TempFile file(text);
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    const std::string big(4096, 'x');
    ASSERT_EQ(zel_set(h, "a", big.c_str()), 0);
    NextReservation hook;
    fault::Hook *before = fault::set_hook(&hook);
    fail_next_reservation = true;
    EXPECT_EQ(zel_commit(h), -ENOSPC);
    EXPECT_FALSE(fail_next_reservation);
    fault::set_hook(before);
    ASSERT_EQ(fixture::read_file(path).size(), text.size());
    EXPECT_EQ(fixture::read_file(path), text);
    EXPECT_EQ(zel_commit(h), 0);
    EXPECT_EQ(fixture::read_file(path), "a=" + big + "\nb=2\n");
    zel_unload(h);
}

// zel_write_to hands a descriptor exactly the bytes a commit writes, for
// each kind of text, option and edit, and touches neither the handle's file
// nor the handle: a commit afterwards still writes the same document.
TEST(WriteTo, GivesTheBytesOfACommit) {
    // Documents larger than the buffer zel_write_to hands them through,
    // with a line longer than that buffer among short ones.
    std::string large;
    for (int i = 0; i < 5000; i++) {
        large += "key" + std::to_string(i) + " = value " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
    }
    const std::string long_value(200000, 'v');
    auto lengthen = [long_value](zel_handle *h) {
        EXPECT_EQ(zel_set(h, "key2500", long_value.c_str()), 0);
        EXPECT_EQ(zel_set(h, "added", long_value.c_str()), 0);
        EXPECT_EQ(zel_unset(h, "key10"), 0);
    };
    struct Case {
        const char *name;
        std::string text;
        uint32_t options;
        std::function<void(zel_handle *)> edit;
    };
    const Case cases[] = {
        {"unchanged, endings kept", "# c\r\na=1\rb=2\n\nlast", ZEL_KEEP_EOL, {}},
        {"unchanged, default ending", "a=1\r\nb=2\r", 0, {}},
        {"empty text", "", ZEL_KEEP_EOL, {}},
        {"edits and a CRLF default", "# c\nport=80\nhost=x\nuser=u", 0,
         [](zel_handle *h) {
             EXPECT_EQ(zel_set(h, "port", "8080"), 0);
             EXPECT_EQ(zel_unset(h, "host"), 0);
             EXPECT_EQ(zel_set(h, "new", "1"), 0);
             EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0);
         }},
        {"trimmed and dropped", "# c\n a = 1 \n\nplain\n",
         ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES | ZEL_KEEP_EOL,
         [](zel_handle *h) { EXPECT_EQ(zel_set(h, "b", " 2 "), 0); }},
        {"layout kept under trimming, after a byte-order mark",
         "\xEF\xBB\xBF# c\r\n a = 1 \n\tb\t=\tx  \r\nlast = 9",
         ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_LAYOUT,
         [](zel_handle *h) {
             EXPECT_EQ(zel_set(h, "b", "a longer value"), 0);
             EXPECT_EQ(zel_set(h, "a", "1  "), 0);
             EXPECT_EQ(zel_set(h, "c", "3"), 0);
         }},
        {"large, with lines longer than the buffer", large, ZEL_TRIM_KEYS | ZEL_KEEP_EOL, lengthen},
        {"large, layout kept", large, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_LAYOUT, lengthen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir dir;
        const std::string path = dir.file("app.conf"), copy = dir.file("copy");
        fixture::write_file(path, c.text);
        zel_handle *h = zel_load(path.c_str(), c.options | ZEL_LOCK);
        ASSERT_NE(h, nullptr);
        if (c.edit) c.edit(h);
        const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(zel_write_to(h, fd), 0);
        EXPECT_EQ(zel_write_to(h, fd), 0);  // again, from where the first ended
        close(fd);
        EXPECT_EQ(fixture::read_file(path), c.text);
        EXPECT_EQ(zel_commit(h), 0);
        const std::string written = fixture::read_file(path);
        EXPECT_EQ(fixture::read_file(copy), written + written);
        zel_unload(h);
        // A memory handle of the same text writes the same document.
        zel_handle *m = zel_load_buf(c.text.data(), c.text.size(), c.options);
        ASSERT_NE(m, nullptr);
        if (c.edit) c.edit(m);
        const std::string mem = dir.file("mem");
        const int mfd = open(mem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(mfd, 0);
        EXPECT_EQ(zel_write_to(m, mfd), 0);
        close(mfd);
        EXPECT_EQ(fixture::read_file(mem), written);
        zel_unload(m);
    }
}

// Bad arguments are refused before anything is built; a failing write
// gives its errno: a closed descriptor, a full non-blocking pipe.
TEST(WriteTo, Failures) {
    zel_handle *h = zel_load_buf("a=1\n", 4, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_write_to(nullptr, 1), -EINVAL);
    EXPECT_EQ(zel_write_to(h, -1), -EINVAL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(zel_write_to(h, fds[1]), -EBADF);
    close(fds[0]);
    // A document larger than the pipe holds, with nobody reading.
    const std::string big(1 << 20, 'x');
    ASSERT_EQ(zel_set(h, "a", big.c_str()), 0);
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(zel_write_to(h, fds[1]), -EAGAIN);
    close(fds[0]);
    close(fds[1]);
    zel_unload(h);
}

// zel_first_eol tells the ending of the first line zel_write_to writes,
// found here in the bytes it writes: the drop options, the default ending,
// ZEL_KEEP_LAYOUT and ZEL_REWRITE_EOL, and added pairs written before the
// loaded lines.  A document that writes no line has none.
TEST(FirstEol, IsTheEndingOfTheFirstLineWritten) {
    struct Case {
        const char *name;
        std::string text;
        uint32_t options;
        std::function<void(zel_handle *)> edit;
        int want;
    };
    auto set = [](const char *key, zel_eol eol) {
        return [key, eol](zel_handle *h) {
            EXPECT_EQ(zel_set_default_eol(h, eol), 0);
            EXPECT_EQ(zel_set(h, key, "1"), 0);
        };
    };
    const Case cases[] = {
        {"own ending kept", "a=1\r\nb=2\n", ZEL_KEEP_EOL, {}, ZEL_EOL_CRLF},
        {"lone CR kept", "a=1\rb=2\n", ZEL_KEEP_EOL, {}, ZEL_EOL_CR},
        {"default ending without ZEL_KEEP_EOL", "a=1\r\n", 0, {}, ZEL_EOL_LF},
        {"another default ending", "a=1\r\n", 0,
         [](zel_handle *h) { EXPECT_EQ(zel_set_default_eol(h, ZEL_EOL_CR), 0); }, ZEL_EOL_CR},
        {"layout keeps the line's own", "a = 1\r\n", ZEL_KEEP_LAYOUT, {}, ZEL_EOL_CRLF},
        {"rewritten endings, layout kept", "a = 1\r\n", ZEL_KEEP_LAYOUT | ZEL_REWRITE_EOL, {},
         ZEL_EOL_LF},
        {"rewritten endings", "a=1\r\n", ZEL_KEEP_EOL | ZEL_REWRITE_EOL, {}, ZEL_EOL_LF},
        {"last line without an ending", "a=1", ZEL_KEEP_EOL, {}, ZEL_EOL_LF},
        {"dropped comment", "# c\nb=2\r\n", ZEL_KEEP_EOL | ZEL_DROP_COMMENTS, {}, ZEL_EOL_CRLF},
        {"dropped blank and plain lines", "\n plain\r\nb=2\r", ZEL_KEEP_EOL | ZEL_DROP_OTHER_LINES,
         {}, ZEL_EOL_CR},
        {"unset first pair", "a=1\nb=2\r\n", ZEL_KEEP_EOL,
         [](zel_handle *h) { EXPECT_EQ(zel_unset(h, "a"), 0); }, ZEL_EOL_CRLF},
        {"added pair of an empty text", "", ZEL_KEEP_EOL, set("k", ZEL_EOL_CRLF), ZEL_EOL_CRLF},
        {"added pair before the first header", "[s]\r\nk=1\r\n", ZEL_KEEP_EOL | ZEL_SECTIONS,
         set("top", ZEL_EOL_CR), ZEL_EOL_CR},
        {"added pair after the loaded lines", "[s]\r\nk=1\r\n", ZEL_KEEP_EOL,
         set("top", ZEL_EOL_CR), ZEL_EOL_CRLF},
        {"empty text", "", ZEL_KEEP_EOL, {}, -ENOENT},
        {"every line dropped", "# c\r\n\r\n", ZEL_KEEP_EOL | ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES,
         {}, -ENOENT},
        {"every pair unset", "a=1\r\n", ZEL_KEEP_EOL,
         [](zel_handle *h) { EXPECT_EQ(zel_unset(h, "a"), 0); }, -ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zel_handle *h = zel_load_buf(c.text.data(), c.text.size(), c.options);
        ASSERT_NE(h, nullptr);
        if (c.edit) c.edit(h);
        EXPECT_EQ(zel_first_eol(h), c.want);
        // The bytes a commit writes agree.
        const int fd = memfd_create("first-eol", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(zel_write_to(h, fd), 0);
        std::string written(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
        EXPECT_EQ(pread(fd, written.data(), written.size(), 0),
                  static_cast<ssize_t>(written.size()));
        close(fd);
        const size_t at = written.find_first_of("\r\n");
        const int seen = at == std::string::npos     ? -ENOENT
                         : written[at] == '\n'       ? ZEL_EOL_LF
                         : written.compare(at, 2, "\r\n") == 0 ? ZEL_EOL_CRLF
                                                               : ZEL_EOL_CR;
        EXPECT_EQ(seen, c.want) << "written: " << written;
        zel_unload(h);
    }
    EXPECT_EQ(zel_first_eol(nullptr), -EINVAL);
}
