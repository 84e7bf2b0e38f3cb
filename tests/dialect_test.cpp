// The dialects: detection from a file's name, the reading and writing of
// stored values, names of keys and sections, and each rule checked against
// the program that reads such files: sh and bash sourcing them, git config,
// GLib's key-file parser and desktop-file-validate, systemd-analyze verify,
// Python's configparser with inline comments on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "dialect.hpp"
#include "fixture.hpp"
#include "zel.h"

namespace {

using fixture::shown;

using zel_tool::Dialect;

// ---- Running the programs ----

struct Ran {
    // Stays -1 until the child has been waited for. A program that cannot be started gives 127.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (found on PATH) with standard input from /dev/null, its
// output kept in files under `dir`; waited for within fixture::kMust.
Ran run(const std::vector<std::string> &argv, const std::string &dir) {
    const std::string out = dir + "/ran.out", err = dir + "/ran.err";
    // All opening and redirecting is done in the child, so the test process keeps its own standard
    // streams. If one of the files cannot be opened, the child ends with 127 before running
    // anything.
    fixture::Child child([&] {
        const int in = ::open("/dev/null", O_RDONLY);
        // Every run truncates the same two files, so nothing from an earlier program remains. It
        // also means that two runs sharing a directory must not overlap.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) return 127;
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> args;
        // execvp wants an array of non-const pointers ended by a null pointer, hence the cast and
        // the extra entry. The pointers refer to the strings in argv, which outlive the call.
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // execvp returns only when it fails, so this is the status of a program that was not found
        // or could not be started.
        return 127;
    });
    Ran r;
    r.status = child.wait(fixture::kMust);
    // A negative status means that the wait gave up. The failure is recorded without leaving the
    // function, so whatever the program printed so far is still returned for the message.
    if (r.status < 0) ADD_FAILURE() << argv[0] << " did not finish in time";
    r.out = fixture::read_file(out);
    r.err = fixture::read_file(err);
    return r;
}

// Whether `program` is on PATH.
bool have(const std::string &program) {
    // Uses a directory of its own, so it can be called outside a fixture. The name is passed as
    // the shell's $1, with "sh" as $0, and so is never parsed as shell code.
    fixture::TempDir dir;
    return run({"sh", "-c", "command -v \"$1\"", "sh", program}, dir.path()).status == 0;
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test's
// body; in a helper it would leave only the helper and the test would run on. The do-while makes
// it one statement after an if.
#define NEED(program)                                                   \
    do {                                                                \
        if (!have(program)) GTEST_SKIP() << program << " is not installed"; \
    } while (0)

// The value the library stores for `key` (in `section`, or in a file without
// sections when it is null) of `text` loaded with the dialect's options.
std::optional<std::string> stored_in(Dialect d, const std::string &text, const char *section,
                                     const char *key) {
    // Loads with the options the dialect itself asks for, so the tests see the value exactly as it
    // would reach read_value in use.
    const uint32_t options = zel_tool::dialect_rules(d).options | ZEL_KEEP_LAYOUT;
    zel_handle *h = zel_load_buf(text.data(), text.size(), options);
    if (h == nullptr) return std::nullopt;
    const char *v = section != nullptr ? zel_get_in(h, section, key) : zel_get(h, key);
    std::optional<std::string> out;
    // The text belongs to the handle, so it is copied before the unload. An empty optional stands
    // for a missing key and for a failed load alike; an existing empty value gives an empty
    // string.
    if (v != nullptr) out = v;
    zel_unload(h);
    return out;
}

// The text `text` becomes once the library sets `key` to the stored text
// write_value makes for `value` from the old stored text.
std::string set_in(Dialect d, const std::string &text, const char *section, const char *key,
                   const std::string &value) {
    const uint32_t options = zel_tool::dialect_rules(d).options | ZEL_KEEP_LAYOUT;
    zel_handle *h = zel_load_buf(text.data(), text.size(), options);
    if (h == nullptr) return "<load failed>";
    // The old stored text shows write_value which quotes, blanks and comment to keep. The pointer
    // belongs to the handle, so the new text is completed in a separate string before the set
    // changes anything.
    const char *old = section != nullptr ? zel_get_in(h, section, key) : zel_get(h, key);
    const std::string_view old_view = old != nullptr ? old : "";
    std::string stored, why;
    // A null pointer tells write_value that the pair is new, which is not the same as an old value
    // that is empty.
    if (!zel_tool::write_value(d, value, old != nullptr ? &old_view : nullptr, stored, why)) {
        zel_unload(h);
        return "<refused: " + why + ">";
    }
    const int rc = section != nullptr ? zel_set_in(h, section, key, stored.c_str())
                                      : zel_set(h, key, stored.c_str());
    // Failures come back as marked text in place of the file, so that a comparison in the caller
    // fails and its message shows which step went wrong.
    std::string out = "<set failed>";
    if (rc == 0) {
        fixture::TempDir dir;
        const std::string path = dir.file("out");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The bytes are taken from what the library writes to a descriptor and not from a lookup,
        // so that layout, comments and untouched lines are compared too.
        if (fd >= 0 && zel_write_to(h, fd) == 0) out = fixture::read_file(path);
        if (fd >= 0) close(fd);
    }
    zel_unload(h);
    return out;
}

// One value for every dialect: plain; blanks inside, leading, trailing;
// quotes; a backslash; "$" and "`"; "#" and ";" after a blank; a tab;
// non-ASCII; empty; "=".
const std::string kValues[] = {"plain",    "blanks inside", " leading", "trailing ",
                               "it's",     "say \"hi\"",    "back\\slash", "cost $5",
                               "tick `x`", "log --oneline # all", "a ;b", "tab\there",
                               "\xC3\xBCn\xC3\xAF", "", "a=b"};

// ---- Detection and names ----

TEST(DialectDetect, FromTheFileName) {
    // The near misses carry the rules. A config file counts as git's only directly under ".git", a
    // ".d" directory needs a unit suffix before it, ".service" has no name before the suffix, and
    // "APP.INI" shows that case matters. All of these fall back to plain.
    struct Case {
        const char *path;
        Dialect dialect;
    };
    const Case cases[] = {
        {"/etc/os-release", Dialect::shell},
        {"lsb-release", Dialect::shell},
        {"project/.env", Dialect::shell},
        {"prod.env", Dialect::shell},
        {"/etc/default/grub", Dialect::shell},
        {"/etc/sysconfig/network", Dialect::shell},
        {"env", Dialect::plain},
        {"repo/.git/config", Dialect::git},
        {".git/config", Dialect::git},
        {"/home/u/.gitconfig", Dialect::git},
        {".gitmodules", Dialect::git},
        {"repo/git/config", Dialect::plain},
        {"app.desktop", Dialect::desktop},
        {"/usr/share/desktop-directories/a.directory", Dialect::desktop},
        {"sshd.service", Dialect::systemd},
        {"/etc/systemd/system/backup.timer", Dialect::systemd},
        {"10-eth.network", Dialect::systemd},
        {"br0.netdev", Dialect::systemd},
        {"99-default.link", Dialect::systemd},
        {"/etc/systemd/system/sshd.service.d/override.conf", Dialect::systemd},
        {"/etc/foo.d/override.conf", Dialect::plain},
        {".service", Dialect::plain},
        {"php.ini", Dialect::ini},
        {"/etc/mysql/my.cnf", Dialect::ini},
        {"app.conf", Dialect::plain},
        {"-", Dialect::plain},
        {"APP.INI", Dialect::plain},
    };
    // The names are compared and not the enumerators, so a failure prints words such as "shell"
    // and "plain".
    for (const Case &c : cases) {
        EXPECT_EQ(zel_tool::dialect_name(zel_tool::detect_dialect(c.path)),
                  std::string(zel_tool::dialect_name(c.dialect)))
            << c.path;
    }
    Dialect d;
    // Each name must lead to a dialect that gives the same name back, so the two lookups cannot
    // drift apart when one of them is changed.
    for (const char *name : {"plain", "shell", "git", "desktop", "systemd", "ini"}) {
        ASSERT_TRUE(zel_tool::dialect_named(name, d)) << name;
        EXPECT_STREQ(zel_tool::dialect_name(d), name);
    }
    // Names are matched byte for byte, and the empty string names no dialect.
    EXPECT_FALSE(zel_tool::dialect_named("Shell", d));
    EXPECT_FALSE(zel_tool::dialect_named("", d));
}

TEST(DialectNames, KeysAndSections) {
    // The word export is dropped only when a blank follows it, so "exported" remains a name of its
    // own. An empty result means that the shell would not take the line as an assignment: a blank
    // before the "=", a leading digit or a hyphen.
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "export PATH"), "PATH");
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "  export\tA_1"), "A_1");
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "exported"), "exported");
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "A "), "");
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "1A"), "");
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "a-b"), "");
    // Outside the shell dialect a key is used as it stands, blanks included.
    EXPECT_EQ(zel_tool::key_named(Dialect::git, " any "), " any ");
    // Keys ignore case for git and ini, while the other dialects tested here keep Name and name
    // apart.
    EXPECT_TRUE(zel_tool::same_key(Dialect::git, "Editor", "editor"));
    EXPECT_TRUE(zel_tool::same_key(Dialect::ini, "Active", "active"));
    EXPECT_FALSE(zel_tool::same_key(Dialect::desktop, "Name", "name"));
    EXPECT_FALSE(zel_tool::same_key(Dialect::systemd, "After", "after"));
    EXPECT_FALSE(zel_tool::same_key(Dialect::shell, "A", "a"));

    struct Header {
        Dialect dialect;
        const char *header;
        const char *wanted;
        bool same;
    };
    // In git headers the section ignores case and a quoted subsection does not. The older form
    // [s.Dep] is lowered before comparing, so "s.dep" finds it and "s.Dep" does not. Escapes in
    // the quotes are undone first, giving q"x, and a malformed header matches nothing.
    const Header headers[] = {
        {Dialect::git, "core", "Core", true},
        {Dialect::git, "remote \"origin\"", "remote.origin", true},
        {Dialect::git, "Remote \"origin\"", "remote.origin", true},
        {Dialect::git, "remote \"Origin\"", "remote.origin", false},
        {Dialect::git, "remote \"origin\"", "remote", false},
        {Dialect::git, "branch \"a.b\"", "branch.a.b", true},
        {Dialect::git, "remote  \"q\\\"x\"", "remote.q\"x", true},
        {Dialect::git, "s.Dep", "s.dep", true},
        {Dialect::git, "s.Dep", "s.Dep", false},
        {Dialect::git, "bad name", "bad", false},
        {Dialect::git, "a \"open", "a.open", false},
        {Dialect::desktop, "Desktop Entry", "Desktop Entry", true},
        {Dialect::desktop, "Desktop Entry", "desktop entry", false},
        {Dialect::systemd, "Unit", "unit", false},
        {Dialect::ini, "Section", "section", false},
    };
    for (const Header &h : headers) {
        EXPECT_EQ(zel_tool::same_section(h.dialect, h.header, h.wanted), h.same)
            << zel_tool::dialect_name(h.dialect) << " [" << h.header << "] " << h.wanted;
    }

    zel_tool::GitSection s;
    std::string key;
    // The name is split at its first and last dots, and all between them is the subsection. So
    // "url.git@host:a.b.insteadOf" gives url, then "git@host:a.b" with its inner dot, then
    // insteadOf.
    ASSERT_TRUE(zel_tool::git_name("remote.origin.url", s, key));
    EXPECT_EQ(s.section, "remote");
    EXPECT_EQ(s.subsection, "origin");
    EXPECT_EQ(key, "url");
    ASSERT_TRUE(zel_tool::git_name("url.git@host:a.b.insteadOf", s, key));
    EXPECT_EQ(s.subsection, "git@host:a.b");
    EXPECT_EQ(key, "insteadOf");
    ASSERT_TRUE(zel_tool::git_name("core.editor", s, key));
    // s still comes from the calls before, so this also checks that has_subsection is cleared when
    // a name has one dot.
    EXPECT_FALSE(s.has_subsection);
    // Refused are a name without a dot, one with nothing before the dot, one with nothing after
    // it, and the empty name.
    for (const char *bad : {"core", ".x", "x.", ""}) EXPECT_FALSE(zel_tool::git_name(bad, s, key));

    std::string name;
    // Blanks before the bracket and a comment after it still leave a header. The comment is looked
    // for after the closing bracket, so the ";" in [a;b] belongs to the name.
    EXPECT_TRUE(zel_tool::ini_header("[protocol]  ; Protocol configuration", name));
    EXPECT_EQ(name, "protocol");
    EXPECT_TRUE(zel_tool::ini_header("  [a;b] # c", name));
    EXPECT_EQ(name, "a;b");
    // None of these opens a section: the first is a comment, the second has an empty name, and in
    // the third the bracket belongs to a value.
    EXPECT_FALSE(zel_tool::ini_header("; [commented]", name));
    EXPECT_FALSE(zel_tool::ini_header("[]", name));
    EXPECT_FALSE(zel_tool::ini_header("key = [x]", name));
}

// ---- Reading and writing, without the programs ----

TEST(DialectValues, ReadAsStored) {
    // A note goes with a value that is shown as written because its real meaning is out of reach.
    // A refused line has no value at all, since the program itself rejects it.
    struct Case {
        Dialect dialect;
        const char *stored;
        const char *value;
        bool note;     // printed as stored, with a note
        bool refused;  // the program refuses the line
    };
    // Three rows traced: in shell double quotes a backslash works only before certain characters,
    // so \n stays two characters. In git each unquoted inner blank turns into a space, so blank,
    // tab, blank gives three. For desktop the leading blanks go, \s\s puts two back, and the
    // trailing blank stays.
    const Case cases[] = {
        {Dialect::plain, " \"x\" # y ", " \"x\" # y ", false, false},
        {Dialect::shell, "\"12\"", "12", false, false},
        {Dialect::shell, "'a \"b\" $c'", "a \"b\" $c", false, false},
        {Dialect::shell, "\"a \\\"b\\\" \\$c \\\\ \\n\"", "a \"b\" $c \\ \\n", false, false},
        {Dialect::shell, "a\\ b\\#c", "a b#c", false, false},
        {Dialect::shell, "x # note", "x", false, false},
        {Dialect::shell, "a#b", "a#b", false, false},
        {Dialect::shell, "", "", false, false},
        {Dialect::shell, "$HOME/x", "$HOME/x", true, false},
        {Dialect::shell, "\"`id`\" # c", "\"`id`\"", true, false},
        {Dialect::shell, "~/bin", "~/bin", true, false},
        {Dialect::shell, "a$", "a$", false, false},
        {Dialect::shell, "'unclosed", "'unclosed", true, false},
        {Dialect::shell, "b c", "b c", true, false},
        {Dialect::shell, "a;b", "a;b", true, false},
        {Dialect::git, "\"log --oneline # all\"", "log --oneline # all", false, false},
        {Dialect::git, "say \\\"hi\\\" ; comment", "say \"hi\"", false, false},
        {Dialect::git, "x \t y", "x   y", false, false},
        {Dialect::git, "\"a\\nb\\tc\\bd\\\\\"", "a\nb\tc\bd\\", false, false},
        {Dialect::git, "q\"u o\"te", "qu ote", false, false},
        {Dialect::git, "a\\x", "", false, true},
        {Dialect::git, "\"open", "open", false, true},
        {Dialect::desktop, "  \\s\\sx\\n\\t\\r\\\\ ", "  x\n\t\r\\ ", false, false},
        {Dialect::desktop, "a\\;b # c", "a\\;b # c", false, false},
        {Dialect::desktop, "x\\qy\\", "x\\qy\\", false, false},
        {Dialect::systemd, "a ;b #c", "a ;b #c", false, false},
        {Dialect::ini, " true          ; Test a boolean", "true", false, false},
        {Dialect::ini, " a;b#c # d", "a;b#c", false, false},
        {Dialect::ini, ";x", ";x", false, false},
        {Dialect::ini, " ;x", "", false, false},
        {Dialect::ini, "  ", "", false, false},
    };
    for (const Case &c : cases) {
        const zel_tool::Reading r = zel_tool::read_value(c.dialect, c.stored);
        const std::string where =
            std::string(zel_tool::dialect_name(c.dialect)) + " " + shown(c.stored);
        EXPECT_EQ(r.refused, c.refused) << where;
        // For a refused line the value is left unchecked, because no caller should use it.
        if (!c.refused) {
            EXPECT_EQ(shown(r.value), shown(c.value)) << where;
        }
        // A refusal must explain itself as well, so a note is expected in both cases, and its
        // absence is checked for every plainly decoded value.
        EXPECT_EQ(!r.note.empty(), c.note || c.refused) << where << ": " << r.note;
    }
    // A final backslash says the value goes on; joining the lines is
    // continue_value's.  Two backslashes are one, escaped.
    const zel_tool::Reading cont = zel_tool::read_value(Dialect::systemd, "a \\");
    // The backslash is left in the value: read_value sees one line and cannot know whether another
    // one follows.
    EXPECT_TRUE(cont.continues);
    EXPECT_EQ(cont.value, "a \\");
    EXPECT_FALSE(zel_tool::read_value(Dialect::systemd, "a\\\\").continues);
}

TEST(DialectValues, WrittenFromTheOldValue) {
    // The two pointers carry meaning when null: old for a pair that does not exist yet, stored for
    // a value the dialect must refuse.
    struct Case {
        Dialect dialect;
        const char *value;
        const char *old;  // null: a new pair
        const char *stored;  // null: refused
    };
    // The old value decides the form. "12" in quotes gives "13" in quotes, and a bare 12 gives a
    // bare 13. Single quotes cannot hold "it's", so that becomes double-quoted. The shell and ini
    // dialects keep a comment behind the value, git drops it. For ini, ";x" is fine right after
    // "=", but refused over " old", whose kept blank would make it a comment.
    const Case cases[] = {
        {Dialect::shell, "My Custom OS 1.0", "\"Debian\"", "\"My Custom OS 1.0\""},
        {Dialect::shell, "13", "\"12\"", "\"13\""},
        {Dialect::shell, "13", "12", "13"},
        {Dialect::shell, "a b", "'x'", "'a b'"},
        {Dialect::shell, "it's", "'x'", "\"it's\""},
        {Dialect::shell, "$x `y` \"z\" \\", nullptr, "\"\\$x \\`y\\` \\\"z\\\" \\\\\""},
        {Dialect::shell, "v", "old # kept", "v # kept"},
        {Dialect::shell, "", nullptr, ""},
        {Dialect::shell, "two\nlines", nullptr, nullptr},
        {Dialect::git, " lead", nullptr, "\" lead\""},
        {Dialect::git, "a\tb\nc", nullptr, "a\\tb\\nc"},
        {Dialect::git, "x", "old ; comment", "x"},
        {Dialect::git, "c\rr", nullptr, nullptr},
        {Dialect::desktop, "  two\tin  side ", " old", " \\s\\stwo\tin  side "},
        {Dialect::desktop, "l1\nl2\\", nullptr, "l1\\nl2\\\\"},
        {Dialect::systemd, "a ;b", nullptr, "a ;b"},
        {Dialect::systemd, "end\\", nullptr, nullptr},
        {Dialect::systemd, " lead", nullptr, nullptr},
        {Dialect::ini, "false", " true          ; Test a boolean", " false          ; Test a boolean"},
        {Dialect::ini, "x", "old", "x"},
        {Dialect::ini, "a;b", " old ", " a;b "},
        {Dialect::ini, "a ;b", nullptr, nullptr},
        {Dialect::ini, ";x", " old", nullptr},
        {Dialect::ini, ";x", nullptr, ";x"},
        {Dialect::ini, "trailing ", nullptr, nullptr},
        {Dialect::plain, " as is ", "old", " as is "},
    };
    for (const Case &c : cases) {
        // The view exists in both cases, but its address is passed only when there is an old
        // value; write_value tells a new pair by the null pointer.
        const std::string_view old = c.old != nullptr ? c.old : "";
        std::string stored, why;
        const bool ok =
            zel_tool::write_value(c.dialect, c.value, c.old != nullptr ? &old : nullptr, stored, why);
        const std::string where = std::string(zel_tool::dialect_name(c.dialect)) + " " +
                                  shown(c.value) + " over " + (c.old ? shown(c.old) : "nothing");
        if (c.stored == nullptr) {
            EXPECT_FALSE(ok) << where << " gave " << shown(stored);
            // A refusal without a reason would leave the tool with nothing to print.
            EXPECT_FALSE(why.empty()) << where;
        } else {
            ASSERT_TRUE(ok) << where << ": " << why;
            EXPECT_EQ(shown(stored), shown(c.stored)) << where;
        }
    }
}

// Every value of kValues that a dialect writes reads back through
// read_value from what the library stores once the line is loaded.
TEST(DialectValues, WrittenValuesReadBack) {
    // Plain is left out because it neither quotes nor decodes, so there is nothing to undo.
    for (Dialect d : {Dialect::shell, Dialect::git, Dialect::desktop, Dialect::systemd,
                      Dialect::ini}) {
        for (const std::string &v : kValues) {
            std::string stored, why;
            // A refusal is allowed here and skips the value. Whether each refusal is needed is
            // settled by the tests that ask the real programs.
            if (!zel_tool::write_value(d, v, nullptr, stored, why)) continue;
            const bool sections = zel_tool::dialect_rules(d).sections;
            // Dialects with sections get a header so that the pair has a section to be found in; a
            // shell file has none, and its key is looked up without one.
            const std::string text = (sections ? "[s]\n" : "") + std::string("k=") + stored + "\n";
            // The line goes through the library's loader instead of straight back to read_value,
            // so any trimming done by the dialect's load options is covered too.
            const auto back = stored_in(d, text, sections ? "s" : nullptr, "k");
            ASSERT_TRUE(back.has_value()) << zel_tool::dialect_name(d) << " " << shown(v);
            EXPECT_EQ(shown(zel_tool::read_value(d, *back).value), shown(v))
                << zel_tool::dialect_name(d) << " stored " << shown(stored);
        }
    }
}

// ---- Against the programs ----

class DialectProgram : public testing::Test {
protected:
    // Declared before dir, which takes its path from it. The programs' output files and the probe
    // files all go into this directory and disappear with it.
    fixture::TempDir tmp;
    std::string dir = tmp.path();
};

// sh and bash source a file that the shell dialect wrote and print the
// value; the library's stored text reads as the same value.
TEST_F(DialectProgram, ShellReadsWhatIsWritten) {
    // The test needs both shells, as it runs each value under sh and under bash.
    NEED("bash");
    const std::string path = tmp.file("os-release");
    for (const std::string &v : kValues) {
        std::string stored, why;
        // An assertion and not a skip: the shell dialect must be able to write every entry of
        // kValues, the empty one included.
        ASSERT_TRUE(zel_tool::write_value(Dialect::shell, v, nullptr, stored, why)) << why;
        const std::string text = "K=" + stored + "\n";
        fixture::write_file(path, text);
        for (const char *shell : {"sh", "bash"}) {
            // The file is sourced as $1, so its path needs no quoting. The && turns a file that
            // fails to load into a failing status, and printf %s adds no line break, so the output
            // is the value byte for byte.
            const Ran r = run({shell, "-c", ". \"$1\" && printf %s \"$K\"", shell, path}, dir);
            EXPECT_EQ(r.status, 0) << shell << " " << shown(text) << r.err;
            EXPECT_EQ(shown(r.out), shown(v)) << shell << " " << shown(text);
        }
        // The third reader is the library with read_value, which has to agree with both shells on
        // the same line.
        const auto back = stored_in(Dialect::shell, text, nullptr, "K");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(shown(zel_tool::read_value(Dialect::shell, *back).value), shown(v));
    }
}

// Assignments as a person or a here-document writes them: the shell's
// value is what read_value gives; where it notes an expansion, the shell
// does expand (its value differs from the text); the last copy counts.
TEST_F(DialectProgram, ShellAssignmentsAsTheShellReadsThem) {
    NEED("bash");
    // Each of these has a fixed value. In the mixed one the adjoining pieces mix, 'ed ', "quo" and
    // tes join into "mixed quotes"; 'it'\''s' leaves the quotes for one escaped apostrophe and
    // gives "it's".
    const char *const plain[] = {
        "'single $quoted `x`'", "\"double \\\"esc\\\" \\\\ \\$HOME \\`x\\` \\n\"",
        "unquoted\\ escaped\\#", "mix'ed '\"quo\"tes", "\"12\"", "value # a comment",
        "a#b", "", "\"\"", "a$", "\"$\"", "=x=", "'it'\\''s'", "\"tab\there\""};
    // Here the shell puts in something that the file does not contain. The tilde counts at the
    // start of an assigned value and also after a colon, hence "a:~/bin".
    const char *const expanded[] = {"$HOME", "\"$HOME\"", "`echo x`", "\"$(echo y)\"",
                                    "~/bin", "a:~/bin", "${HOME}"};
    const std::string path = tmp.file("vars.env");
    // Writes the file anew on each call, so the two shells and all the rows can share one path.
    auto shell_value = [&](const std::string &stored, const char *shell) {
        fixture::write_file(path, "K=" + stored + "\n");
        const Ran r = run({shell, "-c", ". \"$1\" && printf %s \"$K\"", shell, path}, dir);
        EXPECT_EQ(r.status, 0) << shell << " " << stored << ": " << r.err;
        return r.out;
    };
    for (const char *stored : plain) {
        const zel_tool::Reading r = zel_tool::read_value(Dialect::shell, stored);
        // A note here would mean that the value was given up on, although the shell has a definite
        // one.
        EXPECT_TRUE(r.note.empty()) << stored << ": " << r.note;
        for (const char *shell : {"sh", "bash"}) {
            EXPECT_EQ(shown(r.value), shown(shell_value(stored, shell))) << shell << " " << stored;
        }
    }
    for (const char *stored : expanded) {
        const zel_tool::Reading r = zel_tool::read_value(Dialect::shell, stored);
        EXPECT_FALSE(r.note.empty()) << stored;
        // The text comes back whole, quotes included, since removing them would suggest that the
        // value had been decoded.
        EXPECT_EQ(r.value, stored);
        // The shell's own answer must differ from the text, which proves that the note was
        // justified for this row.
        EXPECT_NE(shell_value(stored, "sh"), stored) << stored;
    }
    fixture::write_file(path, "OPTS=\"-a\"\nexport OPTS=\"-b\"\n");
    const Ran r = run({"sh", "-c", ". \"$1\" && printf %s \"$OPTS\"", "sh", path}, dir);
    EXPECT_EQ(r.out, "-b");
    // The shell runs the lines in order, so the later assignment wins. The two checks tie that to
    // the rule: the last copy counts, and the exported line has the same key as the plain one.
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::shell).last_copy);
    EXPECT_EQ(zel_tool::key_named(Dialect::shell, "export OPTS"), "OPTS");
}

// A value set over an os-release line keeps its quotes, and the shell reads
// the new value.
TEST_F(DialectProgram, ShellSetOverAQuotedValue) {
    NEED("bash");
    // The line to be changed stands between two others and has a comment behind it, so the
    // comparison shows any byte that moves outside the quotes.
    const std::string text = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian\" # shown\nID=debian\n";
    const std::string out = set_in(Dialect::shell, text, nullptr, "PRETTY_NAME", "My Custom OS 1.0");
    EXPECT_EQ(out, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"My Custom OS 1.0\" # shown\nID=debian\n");
    const std::string path = tmp.file("os-release");
    fixture::write_file(path, out);
    // The comment kept behind the value must not end up in it, which the shell confirms by
    // printing the new name alone.
    const Ran r = run({"sh", "-c", ". \"$1\" && printf %s \"$PRETTY_NAME\"", "sh", path}, dir);
    EXPECT_EQ(r.out, "My Custom OS 1.0");
}

// git config --get reads what the git dialect writes; what git config
// writes reads back through the library; repeated keys as git has them.
TEST_F(DialectProgram, GitReadsWhatIsWrittenAndTheOtherWay) {
    NEED("git");
    const std::string path = tmp.file("config");
    const std::vector<std::string> values(std::begin(kValues), std::end(kValues));
    std::vector<std::string> with_lines = values;
    // A line break can be tested here because git has the escape \n for it; the shell and systemd
    // dialects have to refuse it.
    with_lines.push_back("two\nlines");
    for (const std::string &v : with_lines) {
        std::string stored, why;
        ASSERT_TRUE(zel_tool::write_value(Dialect::git, v, nullptr, stored, why)) << why;
        fixture::write_file(path, "[s]\n\tk = " + stored + "\n");
        // git prints the value and then a line break, so the value is compared with one appended.
        const Ran r = run({"git", "config", "--file", path, "--get", "s.k"}, dir);
        EXPECT_EQ(r.status, 0) << shown(stored) << r.err;
        EXPECT_EQ(shown(r.out), shown(v + "\n")) << shown(stored);

        // git writes it; the library and read_value read it.
        fixture::write_file(path, "");
        // git starts from an empty file and makes the section itself, so its header, tab and
        // quoting can all be compared with what the dialect writes.
        ASSERT_EQ(run({"git", "config", "--file", path, "s.k", v}, dir).status, 0);
        const std::string written = fixture::read_file(path);
        // Opposite direction: git did the quoting, and the library and read_value have to undo it.
        const auto back = stored_in(Dialect::git, written, "s", "k");
        ASSERT_TRUE(back.has_value()) << shown(written);
        EXPECT_EQ(shown(zel_tool::read_value(Dialect::git, *back).value), shown(v))
            << shown(written);
        // The dialect spells it as git does.
        EXPECT_EQ(shown(written), shown("[s]\n\tk = " + stored + "\n"));
    }
    // Stored texts git reads its own way.
    for (const char *stored : {"x \t y ; c", "q\"u o\"te # c", "\"a\\nb\\tc\\bd\"", "a\\x",
                               "\"open"}) {
        // These texts are written by hand, since write_value would not produce them: mixed quotes,
        // runs of blanks, a comment, a bad escape and an open quote.
        fixture::write_file(path, std::string("[s]\n\tk = ") + stored + "\n");
        const Ran r = run({"git", "config", "--file", path, "--get", "s.k"}, dir);
        const auto back = stored_in(Dialect::git, fixture::read_file(path), "s", "k");
        ASSERT_TRUE(back.has_value());
        const zel_tool::Reading mine = zel_tool::read_value(Dialect::git, *back);
        // The two must agree both ways: a text that git rejects has to be refused, and one that
        // git reads must not be.
        EXPECT_EQ(mine.refused, r.status != 0) << stored << ": " << r.err;
        // When git fails it prints no value, so there is nothing to compare with.
        if (r.status == 0) {
            EXPECT_EQ(shown(mine.value + "\n"), shown(r.out)) << stored;
        }
    }
    // The last copy is read; a set of a key with several copies is refused.
    fixture::write_file(path, "[s]\n\tk = 1\n\tk = 2\n");
    EXPECT_EQ(run({"git", "config", "--file", path, "--get", "s.k"}, dir).out, "2\n");
    // git will not choose between two copies when it sets a key. The file must be untouched, and
    // this is what the one_copy_to_set rule copies.
    EXPECT_NE(run({"git", "config", "--file", path, "s.k", "3"}, dir).status, 0);
    EXPECT_EQ(fixture::read_file(path), "[s]\n\tk = 1\n\tk = 2\n");
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::git).last_copy);
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::git).one_copy_to_set);
}

// git finds a dotted name in the same headers same_section matches.
TEST_F(DialectProgram, GitNamesAsGitFindsThem) {
    NEED("git");
    const std::string path = tmp.file("config");
    struct Case {
        const char *header;
        const char *name;
    };
    const Case cases[] = {{"core", "Core.editor"},          {"remote \"origin\"", "remote.origin.url"},
                          {"Remote \"origin\"", "remote.origin.url"},
                          {"remote \"Origin\"", "remote.origin.url"},
                          {"branch \"a.b\"", "branch.a.b.merge"},
                          {"s.Dep", "s.dep.k"},             {"s.Dep", "s.Dep.k"},
                          {"remote \"origin\"", "remote.url"}};
    for (const Case &c : cases) {
        // The key in the file is x in every row. The last part of the row's name serves only to
        // make git_name split it, and is not looked up.
        fixture::write_file(path, std::string("[") + c.header + "]\n\tx = found\n");
        zel_tool::GitSection wanted;
        std::string key;
        ASSERT_TRUE(zel_tool::git_name(c.name, wanted, key));
        // Puts section and subsection together again without the key, the form that same_section
        // expects. For "branch.a.b.merge" this is "branch.a.b".
        const std::string name = wanted.section + (wanted.has_subsection ? "." + wanted.subsection : "");
        // git's exit status is the expected result, so the table holds no answers of its own.
        // "remote.url", for one, asks for remote.x, which is not in [remote "origin"].
        const bool git_finds =
            run({"git", "config", "--file", path, "--get", name + ".x"}, dir).status == 0;
        EXPECT_EQ(zel_tool::same_section(Dialect::git, c.header, name), git_finds)
            << "[" << c.header << "] " << c.name;
    }
}

// GLib reads what the desktop dialect writes, and desktop-file-validate
// accepts the file; what GLib writes reads back; the last copy counts.
TEST_F(DialectProgram, GlibReadsWhatIsWrittenAndTheOtherWay) {
#ifndef ZEL_KEYFILE_PROBE
    // The build defines ZEL_KEYFILE_PROBE as the path of a small helper program. Without it there
    // is no GLib to ask, and the test is skipped instead of passing on nothing.
    GTEST_SKIP() << "GLib's headers are not installed";
#else
    const std::string path = tmp.file("app.desktop");
    std::vector<std::string> values(std::begin(kValues), std::end(kValues));
    // The first holds a line break, a carriage return and a literal backslash followed by s, which
    // must not come back as a blank. The second begins with blanks and a tab, which survive only
    // when escaped.
    values.push_back("two\nlines\r\\s");
    values.push_back("  \ttwo leading");
    // The validator is an extra: if it is not installed, the comparison with GLib still runs.
    const bool validate = have("desktop-file-validate");
    for (const std::string &v : values) {
        std::string stored, why;
        ASSERT_TRUE(zel_tool::write_value(Dialect::desktop, v, nullptr, stored, why));
        // Type, Name and Exec are there so that the entry is complete and a complaint from the
        // validator can only concern the comment under test.
        const std::string text = "[Desktop Entry]\nType=Application\nName=App\nExec=app\n"
                                 "Comment=" + stored + "\n";
        fixture::write_file(path, text);
        const Ran r = run({ZEL_KEYFILE_PROBE, "get", path, "Desktop Entry", "Comment"}, dir);
        EXPECT_EQ(r.status, 0) << shown(stored) << r.err;
        EXPECT_EQ(shown(r.out), shown(v)) << shown(stored);
        if (validate) {
            const Ran check = run({"desktop-file-validate", path}, dir);
            EXPECT_EQ(check.status, 0) << shown(text) << check.out << check.err;
        }
        // GLib writes it; the library and read_value read it.
        const Ran set = run({ZEL_KEYFILE_PROBE, "set", "G", "k", v}, dir);
        ASSERT_EQ(set.status, 0);
        // The helper's set prints the whole key file, so its output can be loaded directly as
        // text.
        const auto back = stored_in(Dialect::desktop, set.out, "G", "k");
        ASSERT_TRUE(back.has_value()) << shown(set.out);
        EXPECT_EQ(shown(zel_tool::read_value(Dialect::desktop, *back).value), shown(v))
            << shown(set.out);
    }
    fixture::write_file(path, "[G]\nk=1\nk=2 \nName[de]=D\n");
    // Two rules in one answer: GLib takes the second k, and it keeps the blank after the 2.
    EXPECT_EQ(run({ZEL_KEYFILE_PROBE, "get", path, "G", "k"}, dir).out, "2 ");
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::desktop).last_copy);
    // The part in brackets belongs to the key, so the German name is a key of its own and does not
    // count as a later copy of Name.
    EXPECT_EQ(stored_in(Dialect::desktop, "[G]\nName=N\nName[de]=D\n", "G", "Name[de]"), "D");
#endif
}

// What systemd makes of a setting's value: systemd-analyze verify names
// the value of a relative WorkingDirectory=, which it refuses.
class SystemdProgram : public DialectProgram {
protected:
    // The value systemd reads from the lines after "WorkingDirectory=", or
    // nothing when it names none.
    std::optional<std::string> read(const std::string &lines) {
        // The lines are placed last in an otherwise complete unit, so that a value which goes on
        // can run into nothing but what the caller passed.
        const std::string path = tmp.file("probe.service");
        fixture::write_file(path, "[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n"
                                  "WorkingDirectory=" + lines + "\n");
        // systemd has no command here that prints a value, so its complaint is used: a relative
        // directory is refused and the message on standard error quotes the value as systemd
        // understood it.
        const Ran r = run({"systemd-analyze", "verify", "--man=no", path}, dir);
        const std::string mark = "path is not absolute: ";
        const size_t at = r.err.find(mark);
        // No message means that systemd saw no relative path, for instance because the value was
        // empty.
        if (at == std::string::npos) return std::nullopt;
        const size_t end = r.err.find('\n', at);
        return r.err.substr(at + mark.size(), end - at - mark.size());
    }
};

TEST_F(SystemdProgram, ReadsWhatIsWrittenAndNeedsTheRefusals) {
    NEED("systemd-analyze");
    for (const std::string &v : kValues) {
        if (v.empty()) continue;  // an empty WorkingDirectory= names nothing
        std::string stored, why;
        const bool ok = zel_tool::write_value(Dialect::systemd, v, nullptr, stored, why);
        // A refused value is written raw all the same, to see what systemd would have made of it.
        const std::optional<std::string> seen = read(ok ? stored : v);
        // All the values left are relative paths to systemd, so it must name each of them; an
        // empty answer would mean that the probe itself failed.
        ASSERT_TRUE(seen.has_value()) << shown(v);
        if (ok) {
            EXPECT_EQ(shown(*seen), shown(v));
            const auto back =
                stored_in(Dialect::systemd, "[Service]\nk=" + stored + "\n", "Service", "k");
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(shown(zel_tool::read_value(Dialect::systemd, *back).value), shown(v));
        } else {
            // Written as it is, systemd would read another value.
            EXPECT_NE(shown(*seen), shown(v)) << why;
        }
    }
    // A final backslash takes the next line in; a comment line does not.
    EXPECT_EQ(read("a \\\n  Foo=b"), "a    Foo=b");
    // The four blanks above are the one before the backslash, the one the backslash turns into,
    // and the two that begin the next line. Here the value has ended before the comment, so the
    // backslash in the comment joins nothing.
    EXPECT_EQ(read("a\n# x \\\n"), "a");
    std::string stored, why;
    // Written out, this value would take in whatever line comes after it, so it has to be refused
    // and cannot be escaped.
    EXPECT_FALSE(zel_tool::write_value(Dialect::systemd, "end\\", nullptr, stored, why));
    EXPECT_TRUE(zel_tool::read_value(Dialect::systemd, "a \\").continues);
}

// Python's configparser, with ";" and "#" as inline comment prefixes (and
// no interpolation, strictness off so that a repeated key is read).
class IniProgram : public DialectProgram {
protected:
    // Writes the text and lets configparser look up one option. The script adds no line break to
    // the value, and a missing section or option raises an exception, which shows as a non-zero
    // status.
    Ran parse(const std::string &text, const std::string &section, const std::string &key) {
        const std::string path = tmp.file("probe.ini");
        fixture::write_file(path, text);
        return run({"python3", "-c",
                    "import configparser, sys\n"
                    "p = configparser.ConfigParser(inline_comment_prefixes=(';', '#'),\n"
                    "                              interpolation=None, strict=False)\n"
                    "p.read(sys.argv[1], encoding='utf-8')\n"
                    "sys.stdout.write(p.get(sys.argv[2], sys.argv[3]))\n",
                    path, section, key},
                   dir);
    }
};

TEST_F(IniProgram, ConfigparserReadsWhatIsWrittenAndNeedsTheRefusals) {
    NEED("python3");
    for (const std::string &v : kValues) {
        std::string stored, why;
        const bool ok = zel_tool::write_value(Dialect::ini, v, nullptr, stored, why);
        // A refused value goes into the file unchanged, so that the last check can show what
        // configparser would have read instead.
        const Ran r = parse("[s]\nk = " + (ok ? stored : v) + "\n", "s", "k");
        // Holds for refused values as well: the danger is not a file that fails to parse but one
        // that silently gives another value.
        ASSERT_EQ(r.status, 0) << shown(v) << r.err;
        if (ok) {
            EXPECT_EQ(shown(r.out), shown(v));
            const auto back = stored_in(Dialect::ini, "[s]\nk = " + stored + "\n", "s", "k");
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(shown(zel_tool::read_value(Dialect::ini, *back).value), shown(v));
        } else {
            // For "log --oneline # all" configparser returns "log --oneline": the blank and "#"
            // start a comment, and ini has no quotes to prevent it.
            EXPECT_NE(shown(r.out), shown(v)) << why;
        }
    }
    // A set keeps the comment where it stood, and configparser reads the new
    // value; a header with a comment after it is a header; the last copy
    // counts; keys ignore case, sections do not.
    const std::string text = "[f]\nactive = true          ; Test a boolean\n";
    // The ten blanks before the ";" are part of the stored text, so write_value has to carry them
    // over for the comment to stay in its place.
    const std::string out = set_in(Dialect::ini, text, "f", "active", "false");
    EXPECT_EQ(out, "[f]\nactive = false          ; Test a boolean\n");
    EXPECT_EQ(parse(out, "f", "active").out, "false");
    EXPECT_EQ(parse("[protocol]  ; Protocol configuration\nversion = 6\n", "protocol", "version").out,
              "6");
    std::string name;
    EXPECT_TRUE(zel_tool::ini_header("[protocol]  ; Protocol configuration", name));
    // configparser ignores the case of option names, so OPTS and opts are one option and the
    // second copy wins. The quotes are part of the value for it, which is why the ini dialect does
    // not strip them.
    EXPECT_EQ(parse("[s]\nOPTS = \"-a\"\nopts = \"-b\"\n", "s", "Opts").out, "\"-b\"");
    // Section names are compared with their case, so [S] does not answer for s and the lookup
    // fails.
    EXPECT_NE(parse("[S]\nk = 1\n", "s", "k").status, 0);
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::ini).last_copy);
    EXPECT_TRUE(zel_tool::dialect_rules(Dialect::ini).keys_ignore_case);
    EXPECT_FALSE(zel_tool::dialect_rules(Dialect::ini).sections_ignore_case);
}

// ---- The tool under each dialect ----

// `zel set` of every value of kValues, read back by the file's program and
// by `zel get`; a value the dialect refuses exits 4 and leaves the file.
class ToolDialect : public DialectProgram {
protected:
    // Puts the path of the built tool, a macro from the build, in front of the arguments. They are
    // taken by value, so the caller's list is unchanged.
    Ran zel(std::vector<std::string> args) {
        args.insert(args.begin(), ZEL_TOOL);
        return run(args, dir);
    }

    // For each value: the file made from `text`, `zel set` with `args`
    // before "set" and `key`, then `program_reads` of the file, which gives
    // the value or nothing when it cannot be read.
    template <typename Reads>
    void each_value(const std::string &name, const std::string &text,
                    const std::vector<std::string> &options, const std::string &key,
                    const std::vector<std::string> &values, Reads program_reads) {
        // The name matters as much as the content: no --dialect is passed by the callers, so the
        // tool has to detect the dialect from it.
        const std::string path = tmp.file(name);
        for (const std::string &v : values) {
            SCOPED_TRACE(name + ": " + shown(v));
            // Each value starts from the original text, so the quoting left by one value cannot
            // influence how the next is written.
            fixture::write_file(path, text);
            // The options come before the command, giving for example "-s s set FILE k VALUE", and
            // the get is built with the same ones so that both reach the same pair.
            std::vector<std::string> set = options, get = options;
            set.insert(set.end(), {"set", path, key, v});
            get.insert(get.end(), {"get", path, key});
            const Ran s = zel(set);
            // Status 4 says that the dialect cannot express the value. The file must then be byte
            // for byte as before, and no reader is asked.
            if (s.status == 4) {
                EXPECT_EQ(fixture::read_file(path), text);
                EXPECT_NE(s.err.find("cannot set"), std::string::npos) << s.err;
                continue;
            }
            ASSERT_EQ(s.status, 0) << s.err;
            // The program is asked before the tool, so a value that only the tool can read back
            // does not pass.
            const std::optional<std::string> seen = program_reads(path);
            ASSERT_TRUE(seen.has_value()) << fixture::read_file(path);
            EXPECT_EQ(shown(*seen), shown(v)) << shown(fixture::read_file(path));
            const Ran g = zel(get);
            EXPECT_EQ(g.status, 0) << g.err;
            // The tool ends its output with one line break, so an empty value prints just that.
            EXPECT_EQ(shown(g.out), shown(v + "\n"));
        }
    }
};

// A vector copy of the array, which the tests can extend with values of their own and pass to
// each_value.
const std::vector<std::string> kToolValues(std::begin(kValues), std::end(kValues));

TEST_F(ToolDialect, ShellValuesAsShReadsThem) {
    NEED("bash");
    each_value("os-release", "ID=debian\nK=\"old\"\n", {}, "K", kToolValues,
               [&](const std::string &path) -> std::optional<std::string> {
                   const Ran sh = run({"sh", "-c", ". \"$1\" && printf %s \"$K\"", "sh", path}, dir);
                   const Ran bash =
                       run({"bash", "-c", ". \"$1\" && printf %s \"$K\"", "bash", path}, dir);
                   // Disagreement between the two shells counts as unreadable, since the file is
                   // meant for either of them.
                   if (sh.status != 0 || bash.out != sh.out) return std::nullopt;
                   return sh.out;
               });
}

TEST_F(ToolDialect, GitValuesAsGitReadsThem) {
    NEED("git");
    std::vector<std::string> values = kToolValues;
    // The other values have no line break; git can store this one through its \n escape.
    values.push_back("two\nlines");
    // The directory must be there before each_value writes the file, and its name is needed
    // because it is ".git/config" as a whole that selects the git dialect.
    ASSERT_EQ(::mkdir((dir + "/.git").c_str(), 0700), 0);
    each_value(".git/config", "[core]\n\tbare = false\n[s]\n\tk = old\n", {}, "s.k", values,
               [&](const std::string &path) -> std::optional<std::string> {
                   const Ran r = run({"git", "config", "--file", path, "--get", "s.k"}, dir);
                   // An empty output has to be caught before the last byte is cut off: size() - 1
                   // would wrap around. Even an empty value prints a line break, so no output at
                   // all is a failure.
                   if (r.status != 0 || r.out.empty()) return std::nullopt;
                   return r.out.substr(0, r.out.size() - 1);
               });
}

TEST_F(ToolDialect, DesktopValuesAsGlibReadsThem) {
#ifndef ZEL_KEYFILE_PROBE
    GTEST_SKIP() << "GLib's headers are not installed";
#else
    std::vector<std::string> values = kToolValues;
    values.push_back("two\nlines");
    // Asked once before the loop, as each check for a program starts a shell.
    const bool validate = have("desktop-file-validate");
    each_value("app.desktop", "[Desktop Entry]\nType=Application\nName=App\nExec=app\nComment=old\n",
               {"-s", "Desktop Entry"}, "Comment", values,
               [&](const std::string &path) -> std::optional<std::string> {
                   // A file that the validator rejects counts as unreadable even if GLib could
                   // still read the comment.
                   if (validate && run({"desktop-file-validate", path}, dir).status != 0) {
                       return std::nullopt;
                   }
                   const Ran r =
                       run({ZEL_KEYFILE_PROBE, "get", path, "Desktop Entry", "Comment"}, dir);
                   if (r.status != 0) return std::nullopt;
                   return r.out;
               });
#endif
}

TEST_F(ToolDialect, SystemdValuesAsSystemdReadsThem) {
    NEED("systemd-analyze");
    std::vector<std::string> values;
    for (const std::string &v : kToolValues) {
        // systemd's message is the only way to see the value, and it gives none for an empty
        // directory, so that value cannot be tested here.
        if (!v.empty()) values.push_back(v);  // an empty WorkingDirectory= names nothing
    }
    each_value("probe.service",
               "[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\nWorkingDirectory=old\n",
               {"-s", "Service"}, "WorkingDirectory", values,
               [&](const std::string &path) -> std::optional<std::string> {
                   const Ran r = run({"systemd-analyze", "verify", "--man=no", path}, dir);
                   const std::string mark = "path is not absolute: ";
                   const size_t at = r.err.find(mark);
                   // Without the message there is no value to compare, and the caller's assertion
                   // then prints the file.
                   if (at == std::string::npos) return std::nullopt;
                   return r.err.substr(at + mark.size(), r.err.find('\n', at) - at - mark.size());
               });
}

TEST_F(ToolDialect, IniValuesAsConfigparserReadsThem) {
    NEED("python3");
    // The old value has a comment behind it, so each set has to keep the comment and still leave a
    // line from which configparser reads just the new value.
    each_value("probe.ini", "[s]\nk = old  ; note\n", {"-s", "s"}, "k", kToolValues,
               [&](const std::string &path) -> std::optional<std::string> {
                   const Ran r = run({"python3", "-c",
                                      "import configparser, sys\n"
                                      "p = configparser.ConfigParser(inline_comment_prefixes="
                                      "(';', '#'), interpolation=None, strict=False)\n"
                                      "p.read(sys.argv[1], encoding='utf-8')\n"
                                      "sys.stdout.write(p.get('s', 'k'))\n",
                                      path},
                                     dir);
                   if (r.status != 0) return std::nullopt;
                   return r.out;
               });
}

// A value that goes on over the lines after its own, and git's key alone
// on its line: `zel get` prints what the program reads, `zel list` shows
// no setting for the lines a value goes on over.
TEST_F(ToolDialect, ValuesOverSeveralLinesAsTheProgramsReadThem) {
    NEED("git");
    NEED("systemd-analyze");
    // Used for git alone, where git's own answers are the expected ones, so a row needs no result.
    struct Case {
        const char *name;
        const char *lines;  // the setting's lines
    };
    // systemd: a backslash becomes a space, comment lines are skipped, an
    // empty line ends the value, two backslashes are one escaped.  `user`:
    // whether User= stands as a setting of its own.
    struct SystemdCase {
        const char *name;
        const char *lines;
        bool user;
    };
    // The number of backslashes decides. With three, two form an escaped one and the third joins
    // the next line; with two, the value ends there. A blank behind a backslash also ends it,
    // because the backslash is no longer the last character.
    const SystemdCase systemd_cases[] = {
        {"joined", "WorkingDirectory=a\\\nb\n", false},
        {"blanks kept", "WorkingDirectory=a \\\n   b  \\\nc\n", false},
        {"comments skipped", "WorkingDirectory=a\\\n# c\n  ; d\nb\n", false},
        {"empty line ends it", "WorkingDirectory=a\\\n\nUser=b\n", true},
        {"at the end of the file", "WorkingDirectory=a\\\n", false},
        {"a pair goes on", "WorkingDirectory=a\\\nUser=b\n", false},
        {"escaped backslash", "WorkingDirectory=a\\\\\\\nUser=b\n", false},
        {"two backslashes end it", "WorkingDirectory=a\\\\\nUser=b\n", true},
        {"blank after the backslash", "WorkingDirectory=a\\ \nUser=b\n", true},
    };
    const std::string unit = tmp.file("probe.service");
    for (const SystemdCase &c : systemd_cases) {
        SCOPED_TRACE(std::string("systemd: ") + c.name);
        // The row's lines come last in the unit, so "at the end of the file" really has nothing
        // after its backslash.
        const std::string text = std::string("[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n") +
                                 c.lines;
        fixture::write_file(unit, text);
        const Ran v = run({"systemd-analyze", "verify", "--man=no", unit}, dir);
        const std::string mark = "path is not absolute: ";
        const size_t at = v.err.find(mark);
        ASSERT_NE(at, std::string::npos) << v.err;
        // The expected value is what systemd reports, cut from its message up to the end of that
        // line.
        const std::string want = v.err.substr(at + mark.size(), v.err.find('\n', at) - at - mark.size());
        // Checks the table against systemd before the tool is judged by it: if User= stands alone,
        // it must not appear inside the value, and if it was swallowed, it must.
        if (std::string(c.lines).find("User=") != std::string::npos) {
            EXPECT_EQ(want.find("User=") == std::string::npos, c.user) << want;
        }
        const Ran g = zel({"-s", "Service", "get", unit, "WorkingDirectory"});
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(shown(g.out), shown(want + "\n"));
        const Ran u = zel({"-s", "Service", "get", unit, "User"});
        // When the line was taken into the value, the tool has to say "not found" with status 1,
        // although the text User=b is plainly in the file.
        EXPECT_EQ(u.status, c.user ? 0 : 1) << u.out << u.err;
    }
    // git: a backslash and the line break after it go, in quotes or not;
    // a comment on a later line still ends the value.
    const Case git_cases[] = {
        {"joined", "\tk = a\\\nb\n"},
        {"blanks kept", "\tk = a\\\n  b \\\nc\n"},
        {"in quotes", "\tk = \"x \\\n;y\" ; c\n"},
        {"comment on the next line", "\tk = a\\\nb ; c\n"},
        {"a pair goes on", "\tk = a\\\n\tm = 1\n"},
        {"at the end of the file", "\tk = a\\\n"},
        {"escaped backslash", "\tk = a\\\\\n\tm = 1\n"},
    };
    // The name selects the git dialect, so the calls below need no --dialect.
    const std::string config = tmp.file(".gitconfig");
    for (const Case &c : git_cases) {
        SCOPED_TRACE(std::string("git: ") + c.name);
        fixture::write_file(config, std::string("[s]\n") + c.lines);
        const Ran want = run({"git", "config", "--file", config, "--get", "s.k"}, dir);
        // Every row has to be readable by git, or its output would be no standard for the tool.
        ASSERT_EQ(want.status, 0) << want.err;
        const Ran g = zel({"get", config, "s.k"});
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(shown(g.out), shown(want.out));
        const Ran m = zel({"get", config, "s.m"});
        // Only some rows contain an m, and in one of them it belongs to the value of k. git's own
        // status says which answer is right.
        EXPECT_EQ(m.status, run({"git", "config", "--file", config, "--get", "s.m"}, dir).status)
            << m.out << m.err;
    }
    // git: a key alone on its line is set, to no value (git config --get
    // prints an empty line); the last copy counts, as for pairs.
    const char *const alone[] = {"[s]\n\tflag\n", "[s]\n\tflag = 1\n\tflag\n", "[s]\n\tflag\n\tflag = 2\n",
                                 "[s]\n  flag  \n[t]\n\tflag = 3\n"};
    // In the second text the bare key comes last and hides the 1; in the third the pair comes last
    // and gives 2. In the fourth the flag under [t] belongs to another section and must not count.
    for (const char *text : alone) {
        SCOPED_TRACE(shown(text));
        fixture::write_file(config, text);
        const Ran want = run({"git", "config", "--file", config, "--get", "s.flag"}, dir);
        const Ran g = zel({"get", config, "s.flag"});
        // A bare key is found, with status 0 and an empty line, which is different from a key that
        // is missing.
        EXPECT_EQ(g.status, want.status) << g.err;
        EXPECT_EQ(shown(g.out), shown(want.out));
    }
    // list: one line for each setting, as git --list shows them.
    fixture::write_file(config, "[s]\n\tk = a\\\n\tm = 1\n\tflag\n\tn = 2\n");
    // The line with m was swallowed by k and its tab shows as a space, so it has no entry of its
    // own. A bare key is listed with an empty value.
    EXPECT_EQ(zel({"list", config}).out, "[s]\nk=a m = 1\nflag=\nn=2\n");
    // git marks a bare key by leaving out the "=", where the tool prints "flag=". The set of
    // settings and their order are the same.
    EXPECT_EQ(run({"git", "config", "--file", config, "--list"}, dir).out,
              "s.k=a m = 1\ns.flag\ns.n=2\n");
}

// The tool's answers under each dialect: the bytes written, what is
// printed, the exit status and the message.
struct ToolCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores, as GoogleTest demands.
    const char *name;
    const char *file;     // the file's name, which may choose the dialect
    const char *text;     // its bytes before
    std::vector<std::string> args;  // "@" is the file
    // In the rows below 0 is success, 1 means the key was not found, 2 is a request the tool will
    // not act on, such as an unknown dialect or a set of a key with several copies, and 4 is a
    // value or line that the dialect refuses.
    int status;
    // All of standard output, compared exactly, unlike the message on standard error.
    const char *out;
    const char *after;    // the file's bytes after; null: as before
    // The default is found in every text, so a row that leaves it out does not check the messages.
    const char *err = "";  // a part of standard error
};

// GoogleTest calls this to show a parameter. Without it a failure would print the raw bytes of the
// structure.
void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

// Mixes quoted values with an unquoted one, so that the rows show a set keeping the quotes and
// leaving the other lines as they are.
const char kOsRelease[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                          "VERSION_ID=\"12\"\nID=debian\n";
// The subsection stands between two simple sections, so an added pair must land at the end of its
// own section and not at the end of the file.
const char kGitConfig[] = "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.org/a.git\n"
                          "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[alias]\n\tst = status\n";
// After= appears twice, as systemd allows for lists. A plain set is therefore ambiguous and
// refused, while --add puts a third copy behind the second, before the empty line.
const char kUnit[] = "[Unit]\nAfter=a.service\nAfter=b.service\n\n[Service]\nExecStart=/bin/true\n";

// The least obvious rows have a header inside a value. In "Description=foo \", [Install],
// WantedBy=..., systemd joins the header to the description. WantedBy then belongs to Unit, and
// Install does not exist for a get. A set of Description is refused with status 4, because the
// joined line is a header to the library and replacing the value would have to remove it.
const ToolCase tool_cases[] = {
    {"ShellSetKeepsTheQuotes", "os-release", kOsRelease,
     {"set", "@", "PRETTY_NAME", "My Custom OS 1.0"}, 0, "",
     "PRETTY_NAME=\"My Custom OS 1.0\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"},
    {"ShellGetRemovesTheQuotes", "os-release", kOsRelease, {"get", "@", "VERSION_ID"}, 0, "12\n",
     nullptr},
    {"ShellRawIsAsStored", "os-release", kOsRelease, {"get", "--raw", "@", "VERSION_ID"}, 0,
     "\"12\"\n", nullptr},
    {"PlainIsTodaysBehaviour", "os-release", kOsRelease,
     {"--dialect", "plain", "get", "@", "VERSION_ID"}, 0, "\"12\"\n", nullptr},
    {"ShellLastCopyCounts", "vars.env", "OPTS=\"-a\"\nexport OPTS=\"-b\" # later\n",
     {"get", "@", "OPTS"}, 0, "-b\n", nullptr},
    {"ShellSetChangesTheLastCopy", "vars.env", "OPTS=\"-a\"\nexport OPTS=\"-b\" # later\n",
     {"set", "@", "OPTS", "--", "-c x"}, 0, "", "OPTS=\"-a\"\nexport OPTS=\"-c x\" # later\n"},
    {"ShellUnsetRemovesEveryCopy", "vars.env", "OPTS=-a\nX=1\nOPTS=-b\n", {"unset", "@", "OPTS"}, 0,
     "", "X=1\n"},
    {"ShellExpansionPrintedAsWritten", "vars.env", "P=\"$HOME/bin\"\n", {"get", "@", "P"}, 0,
     "\"$HOME/bin\"\n", nullptr, "printed as written: the shell would expand it"},
    {"ShellListDecodes", "vars.env", "export A='x y'\nB=\"q\\\"\" # c\n", {"list", "@"}, 0,
     "A=x y\nB=q\"\n", nullptr},
    {"ShellJsonDecodes", "vars.env", "A='x y'\n", {"list", "--json", "@"}, 0,
     "{\"key\":\"A\",\"value\":\"x y\"}\n", nullptr},
    {"GitDottedGet", ".gitconfig", kGitConfig, {"get", "@", "remote.origin.url"}, 0,
     "https://example.org/a.git\n", nullptr},
    {"GitNamesIgnoreCaseButSubsections", ".gitconfig", kGitConfig,
     {"get", "@", "Remote.origin.URL"}, 0, "https://example.org/a.git\n", nullptr},
    {"GitSubsectionCase", ".gitconfig", kGitConfig, {"get", "@", "remote.Origin.url"}, 1, "",
     nullptr, "not found"},
    {"GitSetQuotesAsGit", ".gitconfig", kGitConfig, {"set", "@", "alias.lg", "log --oneline # all"},
     0, "",
     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.org/a.git\n"
     "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[alias]\n\tst = status\n"
     "\tlg = \"log --oneline # all\"\n"},
    {"GitSetEscapesQuotes", ".gitconfig", kGitConfig, {"set", "@", "alias.st", "say \"hi\""}, 0, "",
     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.org/a.git\n"
     "\tfetch = +refs/heads/*:refs/remotes/origin/*\n[alias]\n\tst = say \\\"hi\\\"\n"},
    {"GitAddAnotherCopy", ".gitconfig", kGitConfig,
     {"set", "--add", "@", "remote.origin.fetch", "+refs/tags/*:refs/tags/*"}, 0, "",
     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://example.org/a.git\n"
     "\tfetch = +refs/heads/*:refs/remotes/origin/*\n\tfetch = +refs/tags/*:refs/tags/*\n"
     "[alias]\n\tst = status\n"},
    {"GitSetOfSeveralCopiesRefused", ".gitconfig", "[s]\n\tk = 1\n\tk = 2\n",
     {"set", "@", "s.k", "3"}, 2, "", nullptr, "--all sets it once in place of them all, --add"},
    {"GitSetAllKeepsOne", ".gitconfig", "[s]\n\tk = 1\n\tk = 2\n", {"set", "--all", "@", "s.k", "3"},
     0, "", "[s]\n\tk = 3\n"},
    {"GitGetReadsTheLast", ".gitconfig", "[s]\n\tk = 1\n\tk = 2 ; two\n", {"get", "@", "s.k"}, 0,
     "2\n", nullptr},
    {"GitNewSubsection", ".gitconfig", "[core]\n\tbare = false\n",
     {"set", "@", "branch.main.remote", "origin"}, 0, "",
     "[core]\n\tbare = false\n\n[branch \"main\"]\n\tremote = origin\n"},
    {"GitNewSubsectionAsGitWritesIt", ".gitconfig",
     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n",
     {"set", "@", "branch.main.remote", "origin"}, 0, "",
     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = x\n[branch \"main\"]\n\tremote = origin\n"},
    {"GitBadEscapeRefused", ".gitconfig", "[s]\n\tk = a\\x\n", {"get", "@", "s.k"}, 4, "", nullptr,
     "git refuses the escape"},
    {"IniSetKeepsTheComment", "f.ini", "[user]\nactive = true          ; Test a boolean\n",
     {"-s", "user", "set", "@", "active", "false"}, 0, "",
     "[user]\nactive = false          ; Test a boolean\n"},
    {"IniGetCutsTheComment", "f.ini", "[user]\nactive = true          ; Test a boolean\n",
     {"-s", "user", "get", "@", "active"}, 0, "true\n", nullptr},
    {"IniValueThatReadsBackCutRefused", "f.ini", "[user]\nactive = true\n",
     {"-s", "user", "set", "@", "active", "yes ;no"}, 4, "", nullptr, "starts a comment"},
    {"IniHeaderWithAComment", "f.ini", "[protocol]  ; Protocol configuration\nversion = 6\n",
     {"-s", "protocol", "set", "@", "version", "7"}, 0, "",
     "[protocol]  ; Protocol configuration\nversion = 7\n"},
    {"IniKeysIgnoreCase", "f.ini", "[s]\nOPTS = -a\nopts = -b\n", {"-s", "s", "get", "@", "Opts"}, 0,
     "-b\n", nullptr},
    {"DesktopDecodes", "a.desktop", "[Desktop Entry]\nComment=\\stwo\\nlines # not a comment\n",
     {"-s", "Desktop Entry", "get", "@", "Comment"}, 0, " two\nlines # not a comment\n", nullptr},
    {"DesktopLocaleKeyIsItsOwn", "a.desktop", "[Desktop Entry]\nName=A\nName[de]=B\n",
     {"-s", "Desktop Entry", "get", "@", "Name[de]"}, 0, "B\n", nullptr},
    {"SystemdListSettingAdd", "x.service", kUnit, {"-s", "Unit", "set", "--add", "@", "After", "c.service"},
     0, "", "[Unit]\nAfter=a.service\nAfter=b.service\nAfter=c.service\n\n[Service]\nExecStart=/bin/true\n"},
    {"SystemdSetOfAListRefused", "x.service", kUnit, {"-s", "Unit", "set", "@", "After", "c.service"},
     2, "", nullptr, "--add"},
    {"SystemdGetReadsTheLast", "x.service", kUnit, {"-s", "Unit", "get", "@", "After"}, 0,
     "b.service\n", nullptr},
    {"SystemdNamesByteForByte", "x.service", kUnit, {"-s", "Unit", "get", "@", "after"}, 1, "",
     nullptr, "not found"},
    {"SystemdFinalBackslashRefused", "x.service", kUnit,
     {"-s", "Service", "set", "@", "ExecStart", "a\\"}, 4, "", nullptr, "backslash"},
    {"SystemdSetOfAValueOverLines", "x.service", "[Service]\nExecStart=/bin/a \\\n  --flag\nUser=a\n",
     {"-s", "Service", "set", "@", "ExecStart", "/bin/b"}, 0, "", "[Service]\nExecStart=/bin/b\nUser=a\n"},
    {"SystemdSetOfAValueOverLinesWithAComment", "x.service",
     "[Service]\nExecStart=/bin/a \\\n# c\n  --flag\nUser=a\n",
     {"-s", "Service", "set", "@", "ExecStart", "/bin/b"}, 0, "", "[Service]\nExecStart=/bin/b\nUser=a\n"},
    {"SystemdUnsetOfAValueOverLines", "x.service", "[Service]\nExecStart=/bin/a \\\n  --flag\n",
     {"-s", "Service", "unset", "@", "ExecStart"}, 0, "", "[Service]\n"},
    {"SystemdAddAfterAValueOverLines", "x.service", "[Service]\nAfter=a \\\n  b\n",
     {"-s", "Service", "set", "--add", "@", "After", "c"}, 0, "", "[Service]\nAfter=a \\\n  b\nAfter=c\n"},
    {"SystemdHeaderInsideAValueIsPartOfIt", "x.service",
     "[Unit]\nDescription=foo \\\n[Install]\nWantedBy=multi-user.target\n",
     {"-s", "Unit", "get", "@", "WantedBy"}, 0, "multi-user.target\n", nullptr},
    {"SystemdNoSectionBehindAValue", "x.service",
     "[Unit]\nDescription=foo \\\n[Install]\nWantedBy=multi-user.target\n",
     {"-s", "Install", "get", "@", "WantedBy"}, 1, "", nullptr},
    {"SystemdSetOverAHeaderRefused", "x.service",
     "[Unit]\nDescription=foo \\\n[Install]\nWantedBy=multi-user.target\n",
     {"-s", "Unit", "set", "@", "Description", "bar"}, 4, "", nullptr,
     "line 3, '[Install]', which systemd reads as part of the value"},
    {"SystemdNewKeyInsideAValueOverLinesRefused", "x.service", "[Service]\nExecStart=/bin/a \\\n  --flag\n",
     {"-s", "Service", "set", "@", "User", "root"}, 4, "", nullptr, "the line before goes on over it"},
    {"SystemdOtherKeysStillSet", "x.service", "[Service]\nExecStart=/bin/a \\\n  --flag\nUser=a\n",
     {"-s", "Service", "set", "@", "User", "b"}, 0, "", "[Service]\nExecStart=/bin/a \\\n  --flag\nUser=b\n"},
    {"SystemdRawIsTheFirstLineAsStored", "x.service", "[Service]\nExecStart=/bin/a \\\n  --flag\n",
     {"-s", "Service", "get", "--raw", "@", "ExecStart"}, 0, "/bin/a \\\n", nullptr},
    {"GitSetOfAKeyAlone", ".gitconfig", "[s]\n\tflag\n\tk = 1\n", {"set", "@", "s.flag", "no"}, 0, "",
     "[s]\n\tflag = no\n\tk = 1\n"},
    {"GitSetOfAKeyAloneInAFileWithoutPairs", ".gitconfig", "[s]\n\tflag\n",
     {"set", "@", "s.flag", "no"}, 0, "", "[s]\nflag=no\n"},
    {"GitUnsetOfAKeyAlone", ".gitconfig", "[s]\n\tflag\n\tk = 1\n", {"unset", "@", "s.flag"}, 0, "",
     "[s]\n\tk = 1\n"},
    {"GitAddAfterAKeyAlone", ".gitconfig", "[s]\n\tflag\n\tk = 1\n",
     {"set", "--add", "@", "s.flag", "yes"}, 0, "", "[s]\n\tflag\n\tflag = yes\n\tk = 1\n"},
    {"GitSetOfAValueOverLines", ".gitconfig", "[s]\n\tk = a\\\nb\n\tj = 2\n", {"set", "@", "s.k", "c"}, 0, "",
     "[s]\n\tk = c\n\tj = 2\n"},
    {"GitUnsetOfAValueOverLines", ".gitconfig", "[s]\n\tk = \"a \\\n b\" \\\n c\n\tj = 2\n",
     {"unset", "@", "s.k"}, 0, "", "[s]\n\tj = 2\n"},
    {"GitHeaderInsideAValueIsPartOfIt", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"get", "@", "a.m"}, 0, "1\n", nullptr},
    {"GitHeaderInsideAValueReadWhole", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"get", "@", "a.k"}, 0, "v [x]\n", nullptr},
    {"GitNoSectionBehindAValue", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"get", "@", "x.m"}, 1, "", nullptr},
    {"GitListAsGitReadsIt", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"list", "@"}, 0, "[a]\nk=v [x]\nm=1\n", nullptr},
    {"GitSetOfAPairBehindAValue", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"set", "@", "a.m", "2"}, 0, "", "[a]\n\tk = v \\\n[x]\n\tm = 2\n"},
    {"GitSetOverAHeaderRefused", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"set", "@", "a.k", "w"}, 4, "", nullptr, "which git reads as part of the value and zel as a section header"},
    {"GitUnsetOverAHeaderRefused", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"unset", "@", "a.k"}, 4, "", nullptr, "join the lines first"},
    {"GitNewKeyInASectionBehindAValueRefused", ".gitconfig", "[a]\n\tk = v \\\n[x]\n\tm = 1\n",
     {"set", "@", "x.n", "1"}, 4, "", nullptr, "would read it otherwise"},
    {"SetTwiceTheLastCounts", "x.service", "[Service]\nUser=a\n",
     {"-s", "Service", "set", "@", "User", "b", "User", "c"}, 0, "", "[Service]\nUser=c\n"},
    {"FlatKeepsTheDialect", "f.ini", "[s]\nk = v ; c\n", {"--flat", "get", "@", "k"}, 0, "v\n",
     nullptr},
    {"DialectGivenOverTheName", "app.conf", "K='a b'\n", {"--dialect", "shell", "get", "@", "K"}, 0,
     "a b\n", nullptr},
    {"UnknownDialect", "app.conf", "K=1\n", {"--dialect", "sh", "get", "@", "K"}, 2, "", nullptr,
     "unknown dialect"},
};

// Takes the tool runner and the directory from ToolDialect and the row from the parameter
// interface, so each row is a test with its own directory.
class ToolDialectCase : public ToolDialect, public testing::WithParamInterface<ToolCase> {};

TEST_P(ToolDialectCase, AnswersAndBytes) {
    const ToolCase &c = GetParam();
    // The row's file name is kept, since for the rows without --dialect it is what selects the
    // dialect.
    const std::string path = tmp.file(c.file);
    fixture::write_file(path, c.text);
    std::vector<std::string> args = c.args;
    for (std::string &a : args) {
        // Only an argument that is exactly "@" is replaced, so a value that merely contains the
        // sign is passed on unchanged.
        if (a == "@") a = path;
    }
    const Ran r = zel(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(shown(r.out), shown(c.out));
    // The bytes are compared in every row. Where after is null the file must be as it was, which
    // covers the reads and, above all, the refusals: none of them may leave a partial edit.
    EXPECT_EQ(shown(fixture::read_file(path)), shown(c.after != nullptr ? c.after : c.text));
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// Names each test after its row, so one row can be selected with a filter and a failure says which
// one it was.
INSTANTIATE_TEST_SUITE_P(Rows, ToolDialectCase, testing::ValuesIn(tool_cases),
                         [](const testing::TestParamInfo<ToolCase> &info) { return info.param.name; });

}  // namespace
