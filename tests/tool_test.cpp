// The zel tool end to end: each case writes a temporary file, runs the tool
// on it and checks the exit status, both output streams and the file's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "zel.h"

namespace {

struct result {
    int status = -1;
    std::string out;
    std::string err;
};

using fixture::read_file;
using fixture::write_file;

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Starts the tool with `args`, standard input from `in_path` (or /dev/null)
// and both outputs into files under `dir`.
// With `unprivileged`, a root caller runs the tool as user and group 65534
// (nobody), so that file permissions apply to it.
fixture::Child spawn(const std::string &dir, const std::vector<std::string> &args,
                     const std::string &in_path, const std::string &tag,
                     bool unprivileged = false) {
    const std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
    return fixture::Child([&] {
        int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) return 127;
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 126;
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(ZEL_TOOL));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZEL_TOOL, argv.data());
        return 127;
    });
}

// The tool's exit status; a tool still running after the bound is killed
// and fails the test.
int finished(fixture::Child &tool) {
    const int status = tool.wait(fixture::kMust);
    if (status < 0) ADD_FAILURE() << "the tool did not finish in time";
    return status;
}

class Tool : public ::testing::Test {
protected:
    // Runs the tool; "@" in `args` stands for the test file.
    result run(std::vector<std::string> args, const std::string &stdin_text = "",
               bool unprivileged = false) {
        for (std::string &a : args)
            if (a == "@") a = file;
        std::string in_path;
        if (!stdin_text.empty()) {
            in_path = dir + "/stdin";
            write_file(in_path, stdin_text);
        }
        result r;
        fixture::Child tool = spawn(dir, args, in_path, "run", unprivileged);
        r.status = finished(tool);
        r.out = read_file(dir + "/run.out");
        r.err = read_file(dir + "/run.err");
        return r;
    }

    fixture::TempDir tmp;
    std::string dir = tmp.path();
    std::string file = tmp.file("app.conf");
};

struct tool_case {
    const char *name;
    std::optional<std::string> input;  // file content; none: no file at all
    std::vector<std::string> args;     // "@" is the file
    std::string stdin_text;
    int status;
    std::string out;
    std::optional<std::string> after;  // file content afterwards; none: unchanged
    std::string err_names;             // an error line must name this
};

const std::string crlf_doc = "# head\r\n\r\nhost=h\r\nport=1\r\n# tail\r\n";

const tool_case cases[] = {
    // Reading.
    {"get prints the value", "a=1\nb=2\n", {"get", "@", "b"}, "", 0, "2\n", {}, ""},
    {"get ignores case by default", "Port=8\n", {"get", "@", "PORT"}, "", 0, "8\n", {}, ""},
    {"get of a missing key exits 1", "a=1\n", {"get", "@", "zz"}, "", 1, "", {}, "zz"},
    {"--case-sensitive compares bytes", "Port=8\n", {"--case-sensitive", "get", "@", "port"}, "", 1,
     "", {}, "port"},
    {"--trim trims keys and values", "  a =  1 \n", {"--trim", "get", "@", "a"}, "", 0, "1\n", {}, ""},
    {"--trim-keys keeps value blanks", "  a = 1 \n", {"get", "--trim-keys", "@", "a"}, "", 0, " 1 \n",
     {}, ""},
    {"--trim-values alone keeps key blanks", " a = 1\n", {"--trim-values", "get", "@", "a"}, "", 1, "",
     {}, "a"},
    {"--verbatim keeps one value untrimmed", "pw =  x \nu = y \n",
     {"--trim", "--verbatim", "pw", "get", "@", "pw"}, "", 0, "  x \n", {}, ""},
    {"--verbatim=KEY form", "pw = x \n", {"--trim", "--verbatim=pw", "get", "@", "pw"}, "", 0,
     " x \n", {}, ""},
    {"list prints pairs in file order", "# c\nz=1\n\nfoo\na=2\n", {"list", "@"}, "", 0, "z=1\na=2\n",
     {}, ""},
    {"count counts pairs only", "# c\nz=1\n\nfoo\na=2\n", {"count", "@"}, "", 0, "2\n", {}, ""},
    {"get reads standard input", std::nullopt, {"get", "-", "k"}, "k=v\r\n", 0, "v\n", std::nullopt, ""},
    {"list reads standard input", std::nullopt, {"list", "-"}, "a=1\nb=2", 0, "a=1\nb=2\n",
     std::nullopt, ""},
    {"count reads standard input", std::nullopt, {"count", "-"}, "a=1\nb=2\n", 0, "2\n", std::nullopt,
     ""},

    // Editing.
    {"set keeps comments, blanks, order and CRLF", crlf_doc, {"set", "@", "port", "2"}, "", 0, "",
     "# head\r\n\r\nhost=h\r\nport=2\r\n# tail\r\n", ""},
    {"set adds new keys with the file's ending", crlf_doc, {"set", "@", "new", "x", "host", "g"}, "", 0,
     "", "# head\r\n\r\nhost=g\r\nport=1\r\n# tail\r\nnew=x\r\n", ""},
    {"set keeps mixed endings", "a=1\rb=2\nc=3\r\n", {"set", "@", "b", "9"}, "", 0, "",
     "a=1\rb=9\nc=3\r\n", ""},
    {"set of several pairs", "a=1\n", {"set", "@", "a", "2", "b", "3", "c", ""}, "", 0, "",
     "a=2\nb=3\nc=\n", ""},
    {"--eol crlf normalises every line", "a=1\nb=2\rc=3", {"--eol", "crlf", "set", "@", "a", "0"}, "", 0,
     "", "a=0\r\nb=2\r\nc=3\r\n", ""},
    {"--eol lf normalises every line", crlf_doc, {"--eol=lf", "set", "@", "x", "1"}, "", 0, "",
     "# head\n\nhost=h\nport=1\n# tail\nx=1\n", ""},
    {"--eol cr", "a=1\n", {"--eol", "cr", "set", "@", "a", "2"}, "", 0, "", "a=2\r", ""},
    {"--drop-comments", "# c\n  # d\na=1\n\n", {"--drop-comments", "set", "@", "a", "2"}, "", 0, "",
     "a=2\n\n", ""},
    {"--drop-other-lines", "# c\n\nfoo\na=1\n", {"--drop-other-lines", "set", "@", "a", "2"}, "", 0, "",
     "# c\na=2\n", ""},
    {"--trim writes trimmed pairs", " a = 1 \n", {"--trim", "set", "@", "a", " 2 "}, "", 0, "", "a=2\n",
     ""},
    {"--no-lock still edits", "a=1\n", {"--no-lock", "set", "@", "a", "2"}, "", 0, "", "a=2\n", ""},
    {"-- ends the options", "a=1\n", {"set", "@", "--", "--k", "-v"}, "", 0, "", "a=1\n--k=-v\n", ""},
    {"unset removes lines", "a=1\nb=2\nc=3\n", {"unset", "@", "a", "C"}, "", 0, "", "b=2\n", ""},
    {"unset of absent keys writes nothing", "a=1", {"unset", "@", "zz"}, "", 0, "", std::nullopt, ""},

    // Refused keys and values: nothing is written.
    {"a newline in a value exits 4", crlf_doc, {"set", "@", "port", "2\nadmin=1"}, "", 4, "", {},
     "port"},
    {"one refused pair commits none", "a=1\n", {"set", "@", "a", "2", "b\r", "3"}, "", 4, "", {}, "b"},
    {"'=' in a key exits 4", "a=1\n", {"set", "@", "x=y", "1"}, "", 4, "", {}, "x=y"},
    {"a key starting with '#' exits 4", "a=1\n", {"set", "@", " #x", "1"}, "", 4, "", {}, "#x"},

    // Files that cannot be read or written.
    {"get of a missing file exits 3", std::nullopt, {"get", "@", "a"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"list of a missing file exits 3", std::nullopt, {"list", "@"}, "", 3, "", std::nullopt, "app.conf"},
    {"set of a missing file exits 3", std::nullopt, {"set", "@", "a", "1"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"unset of a missing file exits 3", std::nullopt, {"unset", "@", "a"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"a NUL byte in the text exits 3", std::string("a=1\0b", 5), {"count", "@"}, "", 3, "", {},
     "NUL"},
    {"set on a NUL byte exits 3", std::string("a=1\0b", 5), {"set", "@", "a", "2"}, "", 3, "", {},
     "NUL"},

    // Usage errors.
    {"no command", "a=1\n", {}, "", 2, "", {}, "COMMAND"},
    {"unknown command", "a=1\n", {"frob", "@"}, "", 2, "", {}, "frob"},
    {"unknown option", "a=1\n", {"--frob", "get", "@", "a"}, "", 2, "", {}, "--frob"},
    {"bad --eol", "a=1\n", {"--eol", "dos", "set", "@", "a", "2"}, "", 2, "", {}, "dos"},
    {"--verbatim without KEY", "a=1\n", {"get", "@", "a", "--verbatim"}, "", 2, "", {}, "--verbatim"},
    {"a value for a flag", "a=1\n", {"--trim=1", "get", "@", "a"}, "", 2, "", {}, "--trim"},
    {"get without KEY", "a=1\n", {"get", "@"}, "", 2, "", {}, "KEY"},
    {"get with two keys", "a=1\n", {"get", "@", "a", "b"}, "", 2, "", {}, "b"},
    {"count without FILE", "a=1\n", {"count"}, "", 2, "", {}, "FILE"},
    {"set with a key and no value", "a=1\n", {"set", "@", "a", "1", "b"}, "", 2, "", {}, "b"},
    {"set with no pair", "a=1\n", {"set", "@"}, "", 2, "", {}, "KEY"},
    {"unset without KEY", "a=1\n", {"unset", "@"}, "", 2, "", {}, "KEY"},
    {"set cannot edit standard input", std::nullopt, {"set", "-", "a", "1"}, "a=1\n", 2, "",
     std::nullopt, "standard input"},
};

TEST_F(Tool, CommandsOptionsAndExitStatus) {
    for (const tool_case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        if (c.input) write_file(file, *c.input);
        const result r = run(c.args, c.stdin_text);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            // One line on standard error, naming the file or key at fault.
            ASSERT_FALSE(r.err.empty());
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_EQ(r.err.rfind("zel: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.err_names), std::string::npos) << r.err;
        }
        if (!c.input) {
            EXPECT_FALSE(exists(file)) << "the tool created the file";
        } else {
            EXPECT_EQ(read_file(file), c.after.value_or(*c.input));
        }
    }
}

TEST_F(Tool, ErrorLinesGiveTheReason) {
    EXPECT_NE(run({"get", "@", "a"}).err.find("No such file or directory"), std::string::npos);
    ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    for (const char *command : {"get", "unset"}) {
        const result r = run({command, "@", "a"});
        EXPECT_EQ(r.status, 3) << command;
        EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
    }
    ASSERT_EQ(::rmdir(file.c_str()), 0);
    write_file(file, "a=1\n");
    EXPECT_NE(run({"set", "@", "a", "x\ny"}).err.find("Invalid argument"), std::string::npos);
}

// Reading commands never open the file for writing; editing ones must.  Run
// without privileges, so that the mode bits hold even when tests run as root.
TEST_F(Tool, ReadOnlyFileIsReadable) {
    write_file(file, "a=1\n");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    if (run({"--help"}, "", true).status != 0)
        GTEST_SKIP() << "the tool cannot be run as an unprivileged user from here";
    EXPECT_EQ(run({"get", "@", "a"}, "", true).out, "1\n");
    EXPECT_EQ(run({"count", "@"}, "", true).out, "1\n");
    const result r = run({"set", "@", "a", "2"}, "", true);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(file), "a=1\n");
}

TEST_F(Tool, HelpForTheToolAndEachCommand) {
    const result top = run({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("usage: zel"), std::string::npos);
    for (const char *command : {"get", "list", "count", "set", "unset"}) {
        const std::string usage = std::string("usage: zel [OPTION]... ") + command + " FILE";
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{command, "--help"}, {"help", command}, {"-h", command}}) {
            const result r = run(args);
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(run({"help", "frob"}).status, 2);
}

// Two edits started together on one file: the exclusive lock makes them take
// turns, so neither overwrites the other's change.  The test holds the lock
// while they start, so both are running before either can load.
TEST_F(Tool, ConcurrentSetsBothSurvive) {
    const std::string base = "# shared\r\nkeep=yes\r\n";
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        write_file(file, base);
        zel_handle *holder = zel_load(file.c_str(), ZEL_LOCK);
        ASSERT_NE(holder, nullptr);
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        fixture::Child ta = spawn(dir, {"set", file, a, "1"}, "", "a");
        fixture::Child tb = spawn(dir, {"set", file, b, "2"}, "", "b");
        zel_unload(holder);
        EXPECT_EQ(finished(ta), 0) << read_file(dir + "/a.err");
        EXPECT_EQ(finished(tb), 0) << read_file(dir + "/b.err");
        const std::string text = read_file(file);
        EXPECT_EQ(text.rfind(base, 0), 0u) << text;
        EXPECT_NE(text.find(a + "=1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(b + "=2\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.size(), base.size() + 2 * (a.size() + 4));
    }
}

}  // namespace
