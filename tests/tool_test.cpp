// The zel tool end to end: each case writes a temporary file, runs the tool
// on it and checks the exit status, both output streams and the file's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "zel.h"

namespace {

// Drives the zel tool as a separate process and compares what it leaves behind with literal text.
// Tests mostly call Tool::run, which puts the real path in place of "@", starts the tool through
// spawn, waits in finished, and then reads back the capture files spawn named. The two large
// tables go through check_cases, which repeats that for each row in one shared directory. Tests
// about locks and killed edits call spawn directly so that several processes overlap, while the
// test itself or a fixture::Child holds the file through the zel library. Those tests depend on
// their order: take the lock, start the tool, see it waiting where that matters, then release.
struct result {
    // Stays -1 until a wait gives the real status. A wait that ran out is negative too, so neither
    // state can pass for one of the tool's exit codes.
    int status = -1;
    std::string out;
    std::string err;
};

using fixture::read_file;
using fixture::write_file;

// A stat that fails for whatever reason counts as absent, and a link is followed, so a link to
// nothing is absent as well. The call opens nothing and takes no lock, so the kill test can poll
// with it while the tool is working.
bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Starts the tool with `args`, standard input from `in_path` (or /dev/null)
// and both outputs into files under `dir`.
// With `unprivileged`, a root caller runs the tool as user and group
// fixture::kNobody, so that file permissions apply to it.  `prepare`, when given,
// runs in the child just before the tool starts (closing descriptors,
// setting limits); false from it ends the child with status 125.
fixture::Child spawn(const std::string &dir, const std::vector<std::string> &args,
                     const std::string &in_path, const std::string &tag,
                     bool unprivileged = false,
                     const std::function<bool()> &prepare = {}) {
    // The tag keeps the captures of overlapping children apart: "a" gives a.out and a.err. Two
    // children running under one tag would truncate and overwrite each other's output, which is
    // why tests that start several pass different tags.
    const std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
    // The body ends in execv, which replaces the process that runs it, so everything the tool is
    // to inherit (descriptors, user, limits, umask) has to be arranged in here. Nothing done in
    // here changes the test process.
    return fixture::Child([&] {
        // The three files are opened before any change of user, since the captures are created
        // with mode 0600 in the caller's name. They are opened without close-on-exec, so they stay
        // open at their own numbers even when `prepare` closes 0, 1 or 2, and those low numbers
        // are then the first ones free for the tool.
        int in = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) return 127;
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Each step that can fail before the tool starts has a status of its own: 127 for opening
        // or exec, 126 for the change of user, 125 for `prepare`. The tests expect 0 to 4 from the
        // tool, or a death by signal, so a broken setup shows up as a wrong status and not as an
        // expected refusal.
        if (unprivileged && !fixture::drop_root()) {
            return 126;
        }
        // Runs after the redirection, so what it does to 0, 1 and 2 holds for the tool. Run
        // earlier, a closed descriptor would be opened again by the dup2 calls above.
        if (prepare && !prepare()) return 125;
        // execv takes an array of mutable pointers ended by a null one. The pointers borrow the
        // bytes of `args`, which must stay unchanged until the exec. The first word is the tool's
        // own path, and execv does no search on PATH, so the binary the build names is the one
        // that runs.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(ZEL_TOOL));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZEL_TOOL, argv.data());
        // Reached only when execv failed, as it does not return on success.
        return 127;
    });
}

// The tool's exit status; a tool still running after the bound is killed
// and fails the test.
int finished(fixture::Child &tool) {
    // The failure is recorded without leaving the function, because GoogleTest's ASSERT macros
    // need a function that returns void. The caller gets the negative status and goes on, so a
    // test may report its own mismatches after this one.
    const int status = tool.wait(fixture::kMust);
    if (status < 0) ADD_FAILURE() << "the tool did not finish in time";
    return status;
}

// GoogleTest builds a new object for each TEST_F, so each test starts in a directory of its own
// with no app.conf in it. Within one test the directory is shared by successive runs, and a test
// that needs a clean file has to remove or rewrite it itself.
class Tool : public ::testing::Test {
public:
    // Runs the tool; "@" in `args` stands for the test file.
    result run(std::vector<std::string> args, const std::string &stdin_text = "",
               bool unprivileged = false, const std::function<bool()> &prepare = {}) {
        // `args` is a copy, so the table row it came from keeps its "@" for the next use. Only a
        // word that is exactly "@" is replaced, not one that contains it. Tests that call spawn
        // themselves skip this step and pass `file`.
        for (std::string &a : args)
            if (a == "@") a = file;
        std::string in_path;
        // Empty text means /dev/null, so a row cannot tell empty standard input from none given.
        // Other text is written to a plain file first, and the tool reads that, not a pipe.
        if (!stdin_text.empty()) {
            in_path = dir + "/stdin";
            write_file(in_path, stdin_text);
        }
        result r;
        // The tag is the same for each run, and opening the captures truncates them, so two calls
        // of run must not overlap on one Tool. Processes meant to run beside it go through spawn
        // with another tag.
        fixture::Child tool = spawn(dir, args, in_path, "run", unprivileged, prepare);
        r.status = finished(tool);
        // Read only after the tool has been waited for. Earlier, the captures could still be
        // short.
        r.out = read_file(dir + "/run.out");
        r.err = read_file(dir + "/run.err");
        return r;
    }

    // Members are initialised in the order they are declared, and `dir` and `file` are both
    // computed from `tmp`, so `tmp` has to stay first. Only the path is made here: app.conf does
    // not exist until a test or the tool writes it.
    fixture::TempDir tmp;
    std::string dir = tmp.path();
    std::string file = tmp.file("app.conf");
};

// One command and all that may be seen of it. The rows are positional aggregates, so the order of
// these fields is part of every row, and a new field belongs at the end or in every row.
struct tool_case {
    const char *name;
    // No value and "" differ: none leaves the path empty, so that creation can be tested, while ""
    // writes a file of zero bytes.
    std::optional<std::string> input;  // file content; none: no file at all
    std::vector<std::string> args;     // "@" is the file
    std::string stdin_text;
    int status;
    std::string out;
    // `{}` in a row is none, not an empty file; an expected empty file is spelt "". With no input
    // either, none means that the file must still not exist afterwards.
    std::optional<std::string> after;  // file content afterwards; none: unchanged
    // Holds for notes as well as errors: a set that exits 0 but changes one of two copies prints a
    // line, and its row names part of that line here. An empty string demands that standard error
    // be empty.
    std::string err_names;             // the one error line must name this; "": no error line
};

// The last line is a comment, so a row that adds a key shows where it goes: "new=x" lands after "#
// tail", at the end of the file, and takes CR LF from the lines before it.
const std::string crlf_doc = "# head\r\n\r\nhost=h\r\nport=1\r\n# tail\r\n";

// Two sections sharing a key, pairs before the first header, a section in
// two blocks.
const std::string ini_doc = "top=0\n[client]\nport=1\n\n[mysqld]\nport=2\nuser=u\n# end\n"
                            "[client]\nhost=h\n";

// Texts holding NUL bytes are built with an explicit length, as a plain literal would stop at the
// first one. For "list --null" the parts are 4, 4, 6 and 3 bytes, hence 17; a changed part needs a
// changed count. In the row about a block of reading, "k=" and 4093 bytes make 4095, so the CR is
// byte 4096 and its LF is the first byte after it.
const tool_case cases[] = {
    // Reading.
    {"get prints the value", "a=1\nb=2\n", {"get", "@", "b"}, "", 0, "2\n", {}, ""},
    {"get compares keys byte for byte by default", "Port=8\n", {"get", "@", "PORT"}, "", 1, "",
     {}, "PORT"},
    {"--ignore-case compares keys ignoring case", "Port=8\n", {"--ignore-case", "get", "@", "PORT"},
     "", 0, "8\n", {}, ""},
    {"get of a missing key exits 1", "a=1\n", {"get", "@", "zz"}, "", 1, "", {}, "zz"},
    {"--case-sensitive, the default, is accepted", "Port=8\n",
     {"--case-sensitive", "get", "@", "port"}, "", 1, "", {}, "port"},
    {"keys and values are trimmed by default", "  a =  1 \n", {"get", "@", "a"}, "", 0, "1\n", {},
     ""},
    {"--trim, the default, is accepted", "  a =  1 \n", {"--trim", "get", "@", "a"}, "", 0, "1\n",
     {}, ""},
    {"--exact: blanks are part of keys and values", " a = 1\n", {"--exact", "get", "@", " a "},
     "", 0, " 1\n", {}, ""},
    {"--exact finds no trimmed key", " a = 1\n", {"get", "--exact", "@", "a"}, "", 1, "", {},
     "'a'"},
    {"a byte-order mark is not part of the first key", "\xEF\xBB\xBFname = x\n",
     {"get", "@", "name"}, "", 0, "x\n", {}, ""},
    {"--trim-keys keeps value blanks", "  a = 1 \n", {"get", "--trim-keys", "@", "a"}, "", 0,
     " 1 \n", {}, ""},
    {"--trim-values alone keeps key blanks", " a = 1\n", {"--trim-values", "get", "@", "a"}, "", 1,
     "", {}, "a"},
    {"--verbatim keeps one value untrimmed", "pw =  x \nu = y \n",
     {"--trim", "--verbatim", "pw", "get", "@", "pw"}, "", 0, "  x \n", {}, ""},
    {"--verbatim=KEY form", "pw = x \n", {"--trim", "--verbatim=pw", "get", "@", "pw"}, "", 0,
     " x \n", {}, ""},
    {"list prints pairs in file order", "# c\nz=1\n\nfoo\na=2\n", {"list", "@"}, "", 0,
     "z=1\na=2\n", {}, ""},
    {"count counts pairs only", "# c\nz=1\n\nfoo\na=2\n", {"count", "@"}, "", 0, "2\n", {}, ""},
    {"get reads standard input", std::nullopt, {"get", "-", "k"}, "k=v\r\n", 0, "v\n",
     std::nullopt, ""},
    {"list reads standard input", std::nullopt, {"list", "-"}, "a=1\nb=2", 0, "a=1\nb=2\n",
     std::nullopt, ""},
    {"count reads standard input", std::nullopt, {"count", "-"}, "a=1\nb=2\n", 0, "2\n",
     std::nullopt, ""},

    // Scripting options of get and list.
    {"get --all prints every copy in file order", "a=1\nb=2\nA=3\n# a=c\na=4",
     {"get", "--all", "--ignore-case", "@", "a"}, "", 0, "1\n3\n4\n", {}, ""},
    {"get --all matches as get does", " a = 1\nA=2\na=3\n",
     {"--trim", "--case-sensitive", "get", "--all", "@", "a"}, "", 0, "1\n3\n", {}, ""},
    {"get --all of a key holding '=' matches nothing", "a=1\na=b=2\n", {"get", "--all", "@", "a=b"},
     "", 1, "", {}, "'a=b'"},
    {"get --all of a missing key exits 1", "a=1\n", {"get", "--all", "@", "b"}, "", 1, "", {},
     "'b'"},
    {"get --default of a missing key", "a=1\n", {"get", "--default", "x y", "@", "b"}, "", 0,
     "x y\n", {}, ""},
    {"get --default=VALUE may be empty", "a=1\n", {"get", "--default=", "@", "b"}, "", 0, "\n", {},
     ""},
    {"get --default leaves a present key", "b=2\n", {"get", "--default", "x", "@", "b"}, "", 0,
     "2\n", {}, ""},
    {"get --all --default prints the default once", "a=1\n",
     {"get", "--all", "--default", "d", "@", "b"}, "", 0, "d\n", {}, ""},
    {"get -q of a missing key: exit 1 alone", "a=1\n", {"get", "-q", "@", "b"}, "", 1, "", {}, ""},
    {"get --quiet of a missing key: exit 1 alone", "a=1\n", {"--quiet", "get", "@", "b"}, "", 1,
     "", {}, ""},
    {"get --quiet of a missing file still says why", std::nullopt, {"get", "-q", "@", "b"}, "", 3,
     "", std::nullopt, "app.conf"},
    {"get --no-lock reads", "a=1\n", {"get", "--no-lock", "@", "a"}, "", 0, "1\n", {}, ""},
    {"get accepts the writing options and ignores them", "a=1\r\n",
     {"--eol", "lf", "--drop-comments", "--drop-other-lines", "get", "@", "a"}, "", 0, "1\n", {},
     ""},
    {"list --null", "# c\na=1\n b = x=y \nc=\n", {"list", "--exact", "--null", "@"}, "", 0,
     std::string("a\0" "1\0" " b \0" " x=y \0" "c\0\0", 17), {}, ""},
    {"list -z", "a=1\n", {"list", "-z", "@"}, "", 0, std::string("a\0" "1\0", 4), {}, ""},
    {"list --json escapes as JSON", "k\"\\=v\t\x01\x1f\x7f\nb=\r\r\n", {"list", "--json", "@"}, "",
     0,
     "{\"key\":\"k\\\"\\\\\",\"value\":\"v\\t\\u0001\\u001f\x7f\"}\n"
     "{\"key\":\"b\",\"value\":\"\"}\n",
     {}, ""},
    {"list --json keeps UTF-8 and shows other bytes as U+FFFD",
     "n\xc3\xa9=\xe2\x82\xac\xf0\x9f\x98\x80\n"
     "l=caf\xe9\n"
     "x=\xc0\xaf\xed\xa0\x80\xe2\x82\n",
     {"list", "--json", "@"}, "", 0,
     "{\"key\":\"n\xc3\xa9\",\"value\":\"\xe2\x82\xac\xf0\x9f\x98\x80\"}\n"
     "{\"key\":\"l\",\"value\":\"caf\\ufffd\"}\n"
     "{\"key\":\"x\",\"value\":\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"}\n",
     {}, ""},
    {"list --json of no pairs prints nothing", "# only a comment\n", {"list", "--json", "@"}, "",
     0, "", {}, ""},
    {"list --json reads standard input", std::nullopt, {"list", "--json", "-"}, "a=1\n", 0,
     "{\"key\":\"a\",\"value\":\"1\"}\n", std::nullopt, ""},

    // Sections.
    {"get --section", ini_doc, {"get", "--section", "mysqld", "@", "port"}, "", 0, "2\n", {}, ""},
    {"get -s ignores blanks around the name", ini_doc, {"get", "-s", " mysqld\t", "@", "user"}, "",
     0, "u\n", {}, ""},
    {"get -s compares names as keys: case counts", ini_doc, {"get", "-s", "MySQLd", "@", "user"},
     "", 1, "", {}, "no section [MySQLd] in "},
    {"get -s --ignore-case", ini_doc, {"--ignore-case", "get", "-s", "MySQLd", "@", "user"}, "", 0,
     "u\n", {}, ""},
    {"get of the top section", ini_doc, {"get", "@", "top"}, "", 0, "0\n", {}, ""},
    {"get of a key in named sections only: exit 1 and a hint", ini_doc, {"get", "@", "port"}, "",
     1, "", {}, "found in [client], [mysqld]: use --section"},
    {"get -q of a key in named sections only: exit 1 alone", ini_doc, {"get", "-q", "@", "port"},
     "", 1, "", {}, ""},
    {"get of a key in no section", ini_doc, {"get", "@", "nope"}, "", 1, "", {}, "'nope'"},
    {"get --flat sees the whole file", ini_doc, {"--flat", "get", "@", "port"}, "", 0, "1\n", {},
     ""},
    {"get --all --section", "[s]\na=1\n[t]\na=2\n[s]\na=3\n",
     {"get", "--all", "-s", "s", "@", "a"}, "", 0, "1\n3\n", {}, ""},
    {"list prints each section's header before its pairs", ini_doc, {"list", "@"}, "", 0,
     "top=0\n[client]\nport=1\n[mysqld]\nport=2\nuser=u\n[client]\nhost=h\n", {}, ""},
    {"list prints the header of a section named \"\" after another", "a=1\n[x]\nb=2\n[]\nc=3\n",
     {"list", "@"}, "", 0, "a=1\n[x]\nb=2\n[]\nc=3\n", {}, ""},
    {"list --section prints that section's pairs", ini_doc, {"list", "-s", "client", "@"}, "", 0,
     "port=1\nhost=h\n", {}, ""},
    {"list --section \"\" prints the pairs before the first header and of []",
     "top=0\n[a]\nk=1\n[]\nlast=2\n", {"list", "-s", "", "@"}, "", 0, "top=0\nlast=2\n", {}, ""},
    {"list --section --json, the name trimmed as get trims it", ini_doc,
     {"list", "--json", "-s", " client ", "@"}, "", 0,
     "{\"key\":\"port\",\"value\":\"1\"}\n{\"key\":\"host\",\"value\":\"h\"}\n", {}, ""},
    {"list --flat prints no headers", ini_doc, {"list", "--flat", "@"}, "", 0,
     "top=0\nport=1\nport=2\nuser=u\nhost=h\n", {}, ""},
    {"list --json names each pair's section", "a=1\n[s]\nb=2\n", {"list", "--json", "@"}, "", 0,
     "{\"section\":\"\",\"key\":\"a\",\"value\":\"1\"}\n"
     "{\"section\":\"s\",\"key\":\"b\",\"value\":\"2\"}\n",
     {}, ""},
    {"count --section", ini_doc, {"count", "-s", "client", "@"}, "", 0, "2\n", {}, ""},
    {"count --section of the top", ini_doc, {"count", "-s", "", "@"}, "", 0, "1\n", {}, ""},
    {"count --section compares names byte for byte", ini_doc, {"count", "-s", "CLIENT", "@"}, "",
     0, "0\n", {}, ""},
    {"count --section --ignore-case", ini_doc, {"--ignore-case", "count", "-s", "CLIENT", "@"}, "",
     0, "2\n", {}, ""},
    {"count --section of no section", ini_doc, {"count", "-s", "none", "@"}, "", 0, "0\n", {}, ""},
    {"count counts every section", ini_doc, {"count", "@"}, "", 0, "5\n", {}, ""},
    {"set --section changes that section's pair", ini_doc,
     {"set", "-s", "mysqld", "@", "port", "3307"}, "", 0, "",
     "top=0\n[client]\nport=1\n\n[mysqld]\nport=3307\nuser=u\n# end\n[client]\nhost=h\n", ""},
    {"set --section in a key = value file keeps its spacing", "[client]\nport = 3306\n\n[mysqld]\n"
     "port = 3306\n", {"set", "-s", "mysqld", "@", "port", "3307"}, "", 0, "",
     "[client]\nport = 3306\n\n[mysqld]\nport = 3307\n", ""},
    {"set --section adds after the section's last pair", ini_doc,
     {"set", "-s", "mysqld", "@", "bind", "::1"}, "", 0, "",
     "top=0\n[client]\nport=1\n\n[mysqld]\nport=2\nuser=u\nbind=::1\n# end\n[client]\nhost=h\n",
     ""},
    {"set --section of a new section adds it at the end", "a=1\n", {"set", "-s", "new", "@", "k", "v"},
     "", 0, "", "a=1\n\n[new]\nk=v\n", ""},
    {"set of a key in named sections only: exit 1, file untouched", ini_doc,
     {"set", "@", "user", "x"}, "", 1, "", {}, "found in [mysqld]: use --section"},
    {"set of a header-looking pair is refused", "a=1\n", {"set", "@", "[x", "y]"}, "", 4, "", {},
     "[x"},
    {"unset --section", ini_doc, {"unset", "-s", "client", "@", "port"}, "", 0, "",
     "top=0\n[client]\n\n[mysqld]\nport=2\nuser=u\n# end\n[client]\nhost=h\n", ""},
    {"unset of a key in named sections only: exit 1", ini_doc, {"unset", "@", "port"}, "", 1, "",
     {}, "use --section"},
    {"--section refuses ']'", ini_doc, {"get", "-s", "a]b", "@", "port"}, "", 2, "", {},
     "--section"},
    {"--section and --flat exclude each other", ini_doc,
     {"--flat", "get", "-s", "client", "@", "port"}, "", 2, "", {}, "--flat"},

    // Editing.
    {"set keeps comments, blanks, order and CRLF", crlf_doc, {"set", "@", "port", "2"}, "", 0, "",
     "# head\r\n\r\nhost=h\r\nport=2\r\n# tail\r\n", ""},
    {"set adds new keys with the file's ending", crlf_doc, {"set", "@", "new", "x", "host", "g"},
     "", 0, "", "# head\r\n\r\nhost=g\r\nport=1\r\n# tail\r\nnew=x\r\n", ""},
    {"set adds with CR LF when the first CR ends a block of reading",
     "k=" + std::string(4093, 'x') + "\r\nb=2\r\n", {"set", "@", "n", "1"}, "", 0, "",
     "k=" + std::string(4093, 'x') + "\r\nb=2\r\nn=1\r\n", ""},
    {"set keeps mixed endings", "a=1\rb=2\nc=3\r\n", {"set", "@", "b", "9"}, "", 0, "",
     "a=1\rb=9\nc=3\r\n", ""},
    {"set of several pairs", "a=1\n", {"set", "@", "a", "2", "b", "3", "c", ""}, "", 0, "",
     "a=2\nb=3\nc=\n", ""},
    {"--eol crlf normalises every line", "a=1\nb=2\rc=3", {"--eol", "crlf", "set", "@", "a", "0"},
     "", 0, "", "a=0\r\nb=2\r\nc=3\r\n", ""},
    {"--eol lf normalises every line", crlf_doc, {"--eol=lf", "set", "@", "x", "1"}, "", 0, "",
     "# head\n\nhost=h\nport=1\n# tail\nx=1\n", ""},
    {"--eol cr", "a=1\n", {"--eol", "cr", "set", "@", "a", "2"}, "", 0, "", "a=2\r", ""},
    {"--drop-comments", "# c\n  # d\na=1\n\n", {"--drop-comments", "set", "@", "a", "2"}, "", 0,
     "", "a=2\n\n", ""},
    {"--drop-other-lines", "# c\n\nfoo\na=1\n", {"--drop-other-lines", "set", "@", "a", "2"}, "",
     0, "", "# c\na=2\n", ""},
    {"set keeps the line's blanks around its new value", " a = 1 \n", {"set", "@", "a", " 2 "},
     "", 0, "", " a = 2 \n", ""},
    {"set adds a pair spaced as the first pair", "# c\nname = x\n", {"set", "@", "new", "1"}, "",
     0, "", "# c\nname = x\nnew = 1\n", ""},
    {"set keeps a byte-order mark and finds the key after it", "\xEF\xBB\xBFname=x\r\n",
     {"set", "@", "name", "y"}, "", 0, "", "\xEF\xBB\xBFname=y\r\n", ""},
    {"set of a key in other case adds it", "PATH=/usr/bin\n", {"set", "@", "path", "/opt/bin"}, "",
     0, "", "PATH=/usr/bin\npath=/opt/bin\n", ""},
    {"set --ignore-case changes the key as spelt in the file", "PATH=/usr/bin\n",
     {"--ignore-case", "set", "@", "path", "/opt/bin"}, "", 0, "", "PATH=/opt/bin\n", ""},
    {"--exact sets the value with its blanks", " a = 1\n", {"--exact", "set", "@", " a ", "2 "},
     "", 0, "", " a =2 \n", ""},
    {"--eol changes endings only", " a = 1 \r\n# c\rb = 2",
     {"--eol", "lf", "set", "@", "a", "2"}, "", 0, "", " a = 2 \n# c\nb = 2\n", ""},
    {"--no-lock still edits", "a=1\n", {"--no-lock", "set", "@", "a", "2"}, "", 0, "", "a=2\n", ""},
    {"-- ends the options", "a=1\n", {"set", "@", "--", "--k", "-v"}, "", 0, "", "a=1\n--k=-v\n",
     ""},
    {"unset removes lines", "a=1\nb=2\nc=3\n", {"unset", "--ignore-case", "@", "a", "C"}, "", 0,
     "", "b=2\n", ""},
    {"unset of absent keys writes nothing", "a=1", {"unset", "@", "zz"}, "", 0, "", std::nullopt,
     ""},

    // Every copy of a key, and only what exists.
    {"unset removes the first copy only, and says so", "a=1\nb=2\na=3\n", {"unset", "@", "a"},
     "", 0, "", "b=2\na=3\n", "a appears 2 times; removed the first (line 1); --all for every copy"},
    {"unset --all removes every copy", "a=1\nb=2\nA=3\n# a\na=4",
     {"unset", "--all", "--ignore-case", "@", "a"}, "", 0, "", "b=2\n# a\n", ""},
    {"set changes the first copy only, and says so", "a=1\nb=2\na=3\n", {"set", "@", "a", "9"},
     "", 0, "", "a=9\nb=2\na=3\n", "a appears 2 times; changed the first (line 1); --all for every copy"},
    {"set --all keeps the first copy, at its place", "x=0\na=1\nb=2\nA=3\na=4\n",
     {"set", "--all", "--ignore-case", "@", "a", "9", "b", "8"}, "", 0, "", "x=0\na=9\nb=8\n", ""},
    {"set --all of a new key adds it", "a=1\n", {"set", "--all", "@", "n", "1"}, "", 0, "",
     "a=1\nn=1\n", ""},
    {"set --existing changes what exists", "a=1\nb=2\n",
     {"set", "--existing", "@", "b", "3", "a", "4"}, "", 0, "", "a=4\nb=3\n", ""},
    {"set --existing refuses a new key and writes nothing", "a=1\n",
     {"set", "--existing", "@", "a", "2", "n", "1"}, "", 1, "", {}, "'n'"},
    {"set --existing -q: exit 1 alone", "a=1\n", {"set", "--existing", "-q", "@", "n", "1"}, "", 1,
     "", {}, ""},
    {"set --existing of a missing file creates nothing", std::nullopt,
     {"set", "--existing", "@", "a", "1"}, "", 1, "", std::nullopt, "app.conf"},
    {"set of a missing file with a refused pair creates nothing", std::nullopt,
     {"set", "@", "a", "1", "b", "x\ny"}, "", 4, "", std::nullopt, "'b'"},

    // Previews: the file is never written.
    {"set --dry-run prints the document", crlf_doc,
     {"set", "--dry-run", "@", "port", "2", "n", "v"}, "", 1,
     "# head\r\n\r\nhost=h\r\nport=2\r\n# tail\r\nn=v\r\n", {}, ""},
    {"unset --dry-run with the writing options", "# c\na=1\r\n\nb=2",
     {"--drop-comments", "--eol=crlf", "unset", "--dry-run", "@", "a"}, "", 1, "\r\nb=2\r\n", {},
     ""},
    {"unset --dry-run of an absent key prints the file as it is", "a=1\r\n# c",
     {"unset", "--dry-run", "@", "zz"}, "", 0, "a=1\r\n# c", {}, ""},
    {"set --dry-run of a missing file creates nothing", std::nullopt,
     {"set", "--dry-run", "@", "a", "1"}, "", 1, "a=1\n", std::nullopt, ""},
    {"set --dry-run reads standard input", std::nullopt, {"set", "--dry-run", "-", "a", "2"},
     "a=1\r\n", 1, "a=2\r\n", std::nullopt, ""},
    {"set --dry-run of a refused pair prints nothing", "a=1\n",
     {"set", "--dry-run", "@", "a", "x\ny"}, "", 4, "", {}, "'a'"},
    {"set --diff", "h=1\nl1\nl2\nl3\nl4\nport=1\nl5\nl6\nl7\nl8\n",
     {"set", "--diff", "@", "port", "2"}, "", 1,
     "--- @\n+++ @\n@@ -3,7 +3,7 @@\n l2\n l3\n l4\n-port=1\n+port=2\n l5\n l6\n l7\n", {}, ""},
    {"set --diff of two far changes gives two hunks", "a=1\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nb=2\n",
     {"set", "--diff", "@", "a", "0", "b", "0", "c", "0"}, "", 1,
     "--- @\n+++ @\n@@ -1,4 +1,4 @@\n-a=1\n+a=0\n l1\n l2\n l3\n"
     "@@ -6,4 +6,5 @@\n l5\n l6\n l7\n-b=2\n+b=0\n+c=0\n",
     {}, ""},
    {"set --diff keeps CR and says when a line has no LF", "a=1\r\nb=2",
     {"set", "--diff", "@", "b", "3"}, "", 1,
     "--- @\n+++ @\n@@ -1,2 +1,2 @@\n a=1\r\n-b=2\n\\ No newline at end of file\n+b=3\n", {}, ""},
    {"unset --all --diff", "a=1\nb=2\na=3\n", {"unset", "--all", "--diff", "@", "a"}, "", 1,
     "--- @\n+++ @\n@@ -1,3 +1 @@\n-a=1\n b=2\n-a=3\n", {}, ""},
    {"unset --diff of an absent key prints nothing", "a=1\n", {"unset", "--diff", "@", "zz"}, "",
     0, "", {}, ""},
    {"set --diff of a missing file", std::nullopt, {"set", "--diff", "@", "a", "1"}, "", 1,
     "--- /dev/null\n+++ @\n@@ -0,0 +1 @@\n+a=1\n", std::nullopt, ""},
    {"set --diff reads standard input", std::nullopt, {"set", "--diff", "-", "a", "2"}, "a=1\n", 1,
     "--- standard input\n+++ standard input\n@@ -1 +1 @@\n-a=1\n+a=2\n", std::nullopt, ""},

    // Refused keys and values: nothing is written.
    {"a newline in a value exits 4", crlf_doc, {"set", "@", "port", "2\nadmin=1"}, "", 4, "", {},
     "port"},
    {"one refused pair commits none", "a=1\n", {"set", "@", "a", "2", "b\r", "3"}, "", 4, "", {},
     "b"},
    {"'=' in a key exits 4", "a=1\n", {"set", "@", "x=y", "1"}, "", 4, "", {}, "x=y"},
    {"a key starting with '#' exits 4", "a=1\n", {"set", "@", " #x", "1"}, "", 4, "", {}, "#x"},

    // Files that cannot be read or written.
    {"get of a missing file exits 3", std::nullopt, {"get", "@", "a"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"list of a missing file exits 3", std::nullopt, {"list", "@"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"set of a missing file creates it", std::nullopt, {"set", "@", "a", "1"}, "", 0, "", "a=1\n",
     ""},
    {"unset of a missing file exits 3", std::nullopt, {"unset", "@", "a"}, "", 3, "", std::nullopt,
     "app.conf"},
    {"a NUL byte in the text exits 3", std::string("a=1\0b", 5), {"count", "@"}, "", 3, "", {},
     "NUL"},
    {"set on a NUL byte exits 3", std::string("a=1\0b", 5), {"set", "@", "a", "2"}, "", 3, "", {},
     "NUL"},

    {"--version", "a=1\n", {"--version"}, "", 0,
     std::string("zel (dozizovovu) ") + ZEL_VERSION_STRING + "\n", {}, ""},

    // Usage errors.
    {"no command", "a=1\n", {}, "", 2, "", {}, "COMMAND"},
    {"unknown command", "a=1\n", {"frob", "@"}, "", 2, "", {}, "frob"},
    {"unknown option", "a=1\n", {"--frob", "get", "@", "a"}, "", 2, "", {}, "--frob"},
    {"bad --eol", "a=1\n", {"--eol", "dos", "set", "@", "a", "2"}, "", 2, "", {}, "dos"},
    {"--verbatim without KEY", "a=1\n", {"get", "@", "a", "--verbatim"}, "", 2, "", {},
     "--verbatim"},
    {"a value for a flag", "a=1\n", {"--trim=1", "get", "@", "a"}, "", 2, "", {}, "--trim"},
    {"get without KEY", "a=1\n", {"get", "@"}, "", 2, "", {}, "KEY"},
    {"get with two keys", "a=1\n", {"get", "@", "a", "b"}, "", 2, "", {}, "b"},
    {"count without FILE", "a=1\n", {"count"}, "", 2, "", {}, "FILE"},
    {"set with a key and no value", "a=1\n", {"set", "@", "a", "1", "b"}, "", 2, "", {}, "b"},
    {"set with no pair", "a=1\n", {"set", "@"}, "", 2, "", {}, "KEY"},
    {"unset without KEY", "a=1\n", {"unset", "@"}, "", 2, "", {}, "KEY"},
    {"set cannot edit standard input", std::nullopt, {"set", "-", "a", "1"}, "a=1\n", 2, "",
     std::nullopt, "standard input"},
    {"an option for another command", "a=1\n", {"get", "--null", "@", "a"}, "", 2, "", {},
     "--null"},
    {"--all is not for list", "a=1\n", {"list", "--all", "@"}, "", 2, "", {}, "--all"},
    {"--default is not for set", "a=1\n", {"set", "--default", "x", "@", "a", "1"}, "", 2, "", {},
     "--default"},
    {"--existing is not for unset", "a=1\n", {"unset", "--existing", "@", "a"}, "", 2, "", {},
     "--existing"},
    {"--dry-run is not for get", "a=1\n", {"get", "--dry-run", "@", "a"}, "", 2, "", {},
     "--dry-run"},
    {"--null and --json exclude each other", "a=1\n", {"list", "--json", "-z", "@"}, "", 2, "", {},
     "--json"},
    {"--ignore-case and --case-sensitive exclude each other", "a=1\n",
     {"--ignore-case", "--case-sensitive", "get", "@", "a"}, "", 2, "", {}, "--ignore-case"},
    {"--exact and --trim exclude each other", "a=1\n", {"--trim", "--exact", "get", "@", "a"}, "",
     2, "", {}, "--exact"},
    {"--dry-run and --diff exclude each other", "a=1\n",
     {"set", "--diff", "--dry-run", "@", "a", "2"}, "", 2, "", {}, "--dry-run"},
    {"--default without VALUE", "a=1\n", {"get", "@", "a", "--default"}, "", 2, "", {},
     "--default"},
    {"--wait needs seconds", "a=1\n", {"--wait", "soon", "get", "@", "a"}, "", 2, "", {}, "soon"},
    {"--wait refuses a negative time", "a=1\n", {"--wait=-1", "get", "@", "a"}, "", 2, "", {},
     "-1"},
};

// Runs each case: its exit status, standard output, the one line on
// standard error and the file's bytes afterwards.
template <std::size_t N>
void check_cases(Tool &t, const tool_case (&rows)[N]) {
    // The path is the same for each row, so a row can see what the one before it left unless that
    // is cleared away first.
    const std::string &file = t.file;
    // "@" at the start of an output line (the name in a diff's header) is
    // the test file too.
    const auto with_path = [&](std::string out) {
        // Matches an "@" that stands between a blank and a line end, as in "--- @". A hunk header
        // such as "@@ -1 +1 @@" ends in " @@" and is not touched. After the replacement the search
        // goes on from the last byte of the inserted path, so the rest of the path is not searched
        // again.
        for (std::size_t at = 0; (at = out.find(" @\n", at)) != std::string::npos;) {
            out.replace(at + 1, 1, file);
            at += file.size();
        }
        return out;
    };
    // A row that fails an EXPECT still lets the later rows run. The two ASSERT checks below return
    // from the whole function, so the rows after that one are not tried.
    for (const tool_case &c : rows) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        // With the earlier row's file gone, a row without input starts with nothing at the path,
        // and a row with input gets a newly made file and not one whose mode or inode an earlier
        // command may have changed.
        if (c.input) write_file(file, *c.input);
        const result r = t.run(c.args, c.stdin_text);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, with_path(c.out));
        // An expected line is checked in parts: its shape, its prefix and the words that name what
        // is at fault. The rest of the wording may change without touching the table.
        if (c.err_names.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // One line on standard error, naming the file or key at fault.
            ASSERT_FALSE(r.err.empty());
            // The first newline must be the last byte, so there is exactly one line and it is
            // ended. The check for empty text has to come first: with no bytes, size() - 1 wraps
            // round to the value of npos, and find returns npos too, so the comparison would hold
            // for no output at all.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            // rfind from position 0 can match only at the very start, so this is a test for the
            // prefix.
            EXPECT_EQ(r.err.rfind("zel: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.err_names), std::string::npos) << r.err;
        }
        // Covers refused edits and previews of a path with no file: exit status and messages could
        // be right while an empty file was still left behind.
        if (!c.input && !c.after) {
            EXPECT_FALSE(exists(file)) << "the tool created the file";
        } else {
            // Checked before the read, so that a file the tool removed is reported as such. In the
            // line after it, falling back to the input cannot meet an empty optional, because the
            // case with neither value took the other branch.
            ASSERT_TRUE(exists(file));
            EXPECT_EQ(read_file(file), c.after ? *c.after : *c.input);
        }
    }
}

TEST_F(Tool, CommandsOptionsAndExitStatus) { check_cases(*this, cases); }

// Small copies of real files, each edited as its own program reads it.
const std::string desktop_entry =
    "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\n\n"
    "[Desktop Action new-window]\nName=New Window\nExec=editor --new-window\n";
// Sections are spelt with a capital, so "service" finds nothing by exact comparison and the rows
// can tell a refusal with a hint from a match under --ignore-case. Blank lines end the first two
// sections, which shows that a new key goes before the blank line and not after it.
const std::string unit =
    "[Unit]\nDescription=Demo daemon\n\n[Service]\nType=simple\nExecStart=/usr/bin/demo\n\n"
    "[Install]\nWantedBy=multi-user.target\n";
// The tab before each key and the blanks around "=" are the layout a new key must copy, giving
// "\teditor = vim". No blank line stands before the second header, so the new line has to go
// directly between the last pair of [core] and that header.
const std::string git_config =
    "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
    "[remote \"origin\"]\n\turl = https://example.org/demo.git\n";
// A pair stands before the first header, so a key set without a section has a place to go: after
// "root = true" and before the blank line. In the unit and the desktop entry no pair stands there,
// and the same command is refused.
const std::string editorconfig = "root = true\n\n[*]\nindent_style = space\n";
const std::string sshd_config =
    "# sshd-style\nPort 22\n#PermitRootLogin prohibit-password\nPermitRootLogin yes\n"
    "PasswordAuthentication\tno\n";
const std::string shell_env = "OPTS=-a\nHOME_DIR=/srv\nOPTS=-b\n";

// What the tool does to real-looking files that their own programs read
// differently from a plain key=value file: sections that must be named,
// names that differ in case, neighbours' layout, lines without '=',
// repeated keys, and the answers scripts rely on.
const tool_case real_files[] = {
    // A desktop entry: every pair is in a section.
    {"desktop entry: a new key needs a section", desktop_entry, {"set", "@", "Hidden", "true"}, "",
     2, "", {}, "(the file's sections: [Desktop Entry], [Desktop Action new-window]): use --section"},
    {"desktop entry: the hint names the sections that hold the key", desktop_entry,
     {"set", "@", "Exec", "x"}, "", 2, "", {}, "(the key is in [Desktop Entry], [Desktop Action"},
    {"desktop entry: a preview is refused as well", desktop_entry,
     {"set", "--dry-run", "@", "Hidden", "true"}, "", 2, "", {}, "needs a section"},
    {"desktop entry: set --section adds to the section", desktop_entry,
     {"set", "-s", "Desktop Entry", "@", "Hidden", "true"}, "", 0, "",
     "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\nHidden=true\n\n"
     "[Desktop Action new-window]\nName=New Window\nExec=editor --new-window\n", ""},
    {"desktop entry: --section '' adds before the first header on purpose", desktop_entry,
     {"set", "-s", "", "@", "Hidden", "true"}, "", 0, "", "Hidden=true\n" + desktop_entry, ""},
    {"desktop entry: an unsafe value is refused as such", desktop_entry,
     {"set", "@", "Hidden", "x\nNoDisplay=true"}, "", 4, "", {}, "cannot set 'Hidden'"},
    {"a header without pairs: a new key needs a section", "# made by hand\n[Desktop Entry]\n",
     {"set", "@", "Hidden", "true"}, "", 2, "", {}, "(the file has headers and no pair yet)"},
    {"a header without pairs is a section that exists", "[Desktop Entry]\n[Other]\nk=v\n",
     {"-s", "Desktop Entry", "get", "@", "Hidden"}, "", 1, "", {}, "key 'Hidden' not found"},
    {"a header without pairs takes a new key of its section", "[Desktop Entry]\n",
     {"-s", "Desktop Entry", "set", "@", "Hidden", "true"}, "", 0, "",
     "[Desktop Entry]\nHidden=true\n", ""},
    {"no header, no pair: a new key at the end", "# only a comment\n", {"set", "@", "k", "v"}, "",
     0, "", "# only a comment\nk=v\n", ""},
    {"a header holding '=' without pairs: a new key needs a section", "[a=b]\n",
     {"set", "@", "k", "v"}, "", 2, "", {}, "(the file has headers and no pair yet)"},
    {"a header of the section '' takes a new key before the first named one", "[]\n[x]\n",
     {"set", "@", "k", "v"}, "", 0, "", "[]\nk=v\n[x]\n", ""},
    {"sections named but for case are two, each listed once", "[A]\nk=1\n[a]\nj=2\n[b]\nk=3\n[A]\nx=1\n",
     {"set", "@", "n", "1"}, "", 2, "", {}, "(the file's sections: [A], [a], [b])"},
    {"--ignore-case: sections named but for case are one, listed as first spelt",
     "[A]\nk=1\n[a]\nj=2\n[b]\nk=3\n[A]\nx=1\n", {"--ignore-case", "set", "@", "n", "1"}, "", 2,
     "", {}, "(the file's sections: [A], [b])"},
    {"--ignore-case: names holding ']' named but for case are one too", "[a]b]\nk=1\n[A]B]\nj=1\n",
     {"--ignore-case", "set", "@", "n", "1"}, "", 2, "", {}, "(the file's sections: [a]b])"},
    {"desktop entry: --existing still says not found", desktop_entry,
     {"set", "--existing", "@", "Hidden", "true"}, "", 1, "", {}, "'Hidden' not found"},

    // A systemd unit: [Service] spelt otherwise.
    {"unit: a section named but for case is not made", unit,
     {"-s", "service", "set", "@", "Type", "forking"}, "", 2, "", {},
     "no section [service]; did you mean [Service]? (not made"},
    {"unit: the section as spelt", unit, {"-s", "Service", "set", "@", "Type", "forking"}, "", 0,
     "",
     "[Unit]\nDescription=Demo daemon\n\n[Service]\nType=forking\nExecStart=/usr/bin/demo\n\n"
     "[Install]\nWantedBy=multi-user.target\n",
     ""},
    {"unit: --ignore-case takes either spelling", unit,
     {"--ignore-case", "-s", "service", "set", "@", "Restart", "always"}, "", 0, "",
     "[Unit]\nDescription=Demo daemon\n\n[Service]\nType=simple\nExecStart=/usr/bin/demo\n"
     "Restart=always\n\n[Install]\nWantedBy=multi-user.target\n",
     ""},
    {"unit: a new section of another name is made", unit,
     {"-s", "Timer", "set", "@", "OnCalendar", "daily"}, "", 0, "",
     unit + "\n[Timer]\nOnCalendar=daily\n", ""},
    {"unit: get of a missing section says so", unit, {"-s", "nosuch", "get", "@", "Type"}, "", 1,
     "", {}, "no section [nosuch] in "},
    {"unit: get of a section named but for case", unit, {"-s", "service", "get", "@", "Type"}, "",
     1, "", {}, "did you mean [Service]?"},
    {"unit: get -q of a missing section: exit 1 alone", unit,
     {"-s", "nosuch", "get", "-q", "@", "Type"}, "", 1, "", {}, ""},
    {"unit: get --default of a missing section", unit,
     {"-s", "nosuch", "get", "--default", "simple", "@", "Type"}, "", 0, "simple\n", {}, ""},
    {"unit: get --default of a key in named sections only", unit,
     {"get", "--default", "none", "@", "Type"}, "", 0, "none\n", {}, ""},
    {"unit: unset in a missing section changes nothing", unit,
     {"-s", "nosuch", "unset", "--changed", "@", "Type"}, "", 0, "unchanged\n", {}, ""},

    // A tab-indented git config.
    {"git config: a new key as its neighbours", git_config,
     {"-s", "core", "set", "@", "editor", "vim"}, "", 0, "",
     "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
     "\teditor = vim\n[remote \"origin\"]\n\turl = https://example.org/demo.git\n",
     ""},
    {"git config: --eol lf keeps the layout of a file already LF", git_config,
     {"--eol", "lf", "-s", "core", "set", "@", "bare", "true"}, "", 0, "",
     "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = true\n"
     "[remote \"origin\"]\n\turl = https://example.org/demo.git\n",
     ""},
    {"git config: --eol crlf changes the endings alone", git_config,
     {"--eol", "crlf", "-s", "core", "set", "--changed", "@", "bare", "false"}, "", 0, "changed\n",
     "[core]\r\n\trepositoryformatversion = 0\r\n\tfilemode = true\r\n\tbare = false\r\n"
     "[remote \"origin\"]\r\n\turl = https://example.org/demo.git\r\n",
     ""},
    {"git config: --eol lf of a file already so writes nothing", git_config,
     {"--eol", "lf", "-s", "core", "set", "--changed", "@", "bare", "false"}, "", 0,
     "unchanged\n", {}, ""},
    {"git config: --eol --dry-run of a file already so exits 0", git_config,
     {"--eol", "lf", "unset", "--dry-run", "@", "nothing"}, "", 0, git_config, {}, ""},
    {"git config: --eol --dry-run that changes endings exits 1", git_config,
     {"--eol", "cr", "unset", "--dry-run", "@", "nothing"}, "", 1,
     "[core]\r\trepositoryformatversion = 0\r\tfilemode = true\r\tbare = false\r"
     "[remote \"origin\"]\r\turl = https://example.org/demo.git\r",
     {}, ""},

    // .editorconfig: a pair before the first header.
    {".editorconfig: a top key goes after the top pairs", editorconfig,
     {"set", "@", "charset", "utf-8"}, "", 0, "",
     "root = true\ncharset = utf-8\n\n[*]\nindent_style = space\n", ""},

    // sshd-style: keys and values apart by blanks.
    {"sshd-style: a key set without '=' is not added", sshd_config,
     {"set", "@", "PermitRootLogin", "no"}, "", 4, "", {},
     "line 4: this line sets the key without '='; the file may not be a key=value file"},
    {"sshd-style: a tab between key and value", sshd_config,
     {"set", "@", "PasswordAuthentication", "yes"}, "", 4, "", {}, "line 5: "},
    {"sshd-style: --ignore-case matches the line as it matches keys", sshd_config,
     {"--ignore-case", "set", "@", "permitrootlogin", "no"}, "", 4, "", {}, "line 4: "},
    {"sshd-style: a key only in a comment is added", sshd_config,
     {"set", "@", "prohibit-password", "x"}, "", 0, "", sshd_config + "prohibit-password=x\n", ""},
    {"sshd-style: --force adds anyway", sshd_config,
     {"set", "--force", "@", "PermitRootLogin", "no"}, "", 0, "",
     sshd_config + "PermitRootLogin=no\n", ""},

    // Shell-style, with a repeated key.
    {"shell: a repeated key is noted", shell_env, {"set", "@", "--", "OPTS", "-c"}, "", 0, "",
     "OPTS=-c\nHOME_DIR=/srv\nOPTS=-b\n",
     "OPTS appears 2 times; changed the first (line 1); --all for every copy"},
    {"shell: -q silences the note", shell_env, {"set", "-q", "@", "--", "OPTS", "-c"}, "", 0, "",
     "OPTS=-c\nHOME_DIR=/srv\nOPTS=-b\n", ""},
    {"shell: --all leaves one copy and no note", shell_env, {"set", "--all", "@", "--", "OPTS", "-c"},
     "", 0, "", "OPTS=-c\nHOME_DIR=/srv\n", ""},
    {"shell: unset of a repeated key is noted", shell_env, {"unset", "@", "OPTS"}, "", 0, "",
     "HOME_DIR=/srv\nOPTS=-b\n",
     "OPTS appears 2 times; removed the first (line 1); --all for every copy"},
    {"a repeated key's line counts every line, CR LF once", "# c\r\n\r\n[s]\r\nk=1\r\nk=2\r\n",
     {"-s", "s", "set", "--dry-run", "@", "k", "3"}, "", 1, "# c\r\n\r\n[s]\r\nk=3\r\nk=2\r\n",
     {}, "k appears 2 times; changed the first (line 4)"},
    {"copies in other sections are not counted", "[a]\nk=1\n[b]\nk=2\n",
     {"-s", "a", "set", "@", "k", "3"}, "", 0, "", "[a]\nk=3\n[b]\nk=2\n", ""},

    // k=v and k = v files.
    {"k=v: a new pair as k=v", "a=1\nb=2\n", {"set", "@", "c", "3"}, "", 0, "",
     "a=1\nb=2\nc=3\n", ""},
    {"k = v: a new pair as k = v", "a = 1\nb = 2\n", {"set", "@", "c", "3"}, "", 0, "",
     "a = 1\nb = 2\nc = 3\n", ""},

    // Answers for scripts.
    {"--dry-run of a change exits 1", "a=1\n", {"set", "--dry-run", "@", "a", "2"}, "", 1, "a=2\n",
     {}, ""},
    {"--dry-run of no change exits 0", "a=1\n", {"set", "--dry-run", "@", "a", "1"}, "", 0,
     "a=1\n", {}, ""},
    {"--diff of no change exits 0", "a=1\n", {"unset", "--diff", "@", "zz"}, "", 0, "", {}, ""},
    {"--changed after a change", "a=1\n", {"set", "--changed", "@", "a", "2"}, "", 0,
     "changed\n", "a=2\n", ""},
    {"--changed after no change", "a=1\n", {"set", "--changed", "@", "a", "1"}, "", 0,
     "unchanged\n", {}, ""},
    {"--changed when a file is created", std::nullopt, {"set", "--changed", "@", "a", "1"}, "", 0,
     "changed\n", "a=1\n", ""},
    {"--changed of unset", "a=1\nb=2\n", {"unset", "--changed", "@", "a"}, "", 0, "changed\n",
     "b=2\n", ""},
    {"--changed with --drop-comments and no comment", "a=1\n",
     {"--drop-comments", "set", "--changed", "@", "a", "1"}, "", 0, "unchanged\n", {}, ""},
    {"--changed with --drop-comments and a comment", "# c\na=1\n",
     {"--drop-comments", "set", "--changed", "@", "a", "1"}, "", 0, "changed\n", "a=1\n", ""},
    {"--changed and --diff exclude each other", "a=1\n",
     {"set", "--changed", "--diff", "@", "a", "2"}, "", 2, "", {}, "--changed"},
    {"--changed is not for get", "a=1\n", {"get", "--changed", "@", "a"}, "", 2, "", {},
     "--changed"},
    {"--force is not for unset", "a=1\n", {"unset", "--force", "@", "a"}, "", 2, "", {},
     "--force"},
};

// These rows all run on app.conf, whatever kind of file the text imitates, so the outcome rests on
// the text and the options. What changes with a telling file name is left to the test that
// follows.
TEST_F(Tool, RealFilesAsTheirProgramsReadThem) { check_cases(*this, real_files); }

// A file whose name chooses the way its program reads it still says which
// section is missing.
TEST_F(Tool, MissingSectionOfAUnitNamedSo) {
    // The path is passed as it is, since "@" would stand for app.conf and the name would say
    // nothing about the kind of file.
    const std::string path = tmp.file("demo.service");
    write_file(path, unit);
    // Neither name is a section by exact comparison, so both must give exit 1 and be quoted as
    // they were typed, not as the file spells the near match.
    for (const char *name : {"nosuch", "service"}) {
        SCOPED_TRACE(name);
        const result r = run({"-s", name, "get", path, "Type"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("no section [") + name + "] in "), std::string::npos)
            << r.err;
    }
    // The hint belongs to the name that differs from [Service] in case alone. The correct spelling
    // then reads the value, which shows that the refusals came from the name and not from the
    // file, and -q silences the line about the section too.
    EXPECT_NE(run({"-s", "service", "get", path, "Type"}).err.find("did you mean [Service]?"),
              std::string::npos);
    EXPECT_EQ(run({"-s", "Service", "get", path, "Type"}).out, "simple\n");
    EXPECT_EQ(run({"-s", "nosuch", "get", "-q", path, "Type"}).err, "");
}

// A pair added without --eol ends as the first line written that has an
// ending does, and with LF when none has, however long the first line.
TEST_F(Tool, AddedPairsTakeTheFirstLineEnding) {
    // 2 << 20 is 2097152 bytes. The line is that long so that its ending lies far beyond the start
    // of the file; the tool has to find the first ending wherever it is, not give up after looking
    // at a first part.
    const std::string long_value(std::size_t{2} << 20, 'x');
    // The options go before the command, and the pair added is n=1 in each row, so `after` differs
    // from the input by that line, by an ending given to a last line that had none, or by what the
    // options drop.
    struct row {
        const char *name;
        std::string input;
        std::vector<std::string> options;
        std::string after;
    };
    // In each row that mixes endings the first and the last differ, so copying the last line's
    // would fail: "a=1\rb=2\n" must gain "n=1\r". Where a mark is followed by "a" the literal is
    // split in two, because "a" is a hexadecimal digit and would be read as part of the escape
    // before it.
    const row rows[] = {
        {"LF", "a=1\nb=2\r\n", {}, "a=1\nb=2\r\nn=1\n"},
        {"a lone CR", "a=1\rb=2\n", {}, "a=1\rb=2\nn=1\r"},
        {"CR LF after a byte-order mark", "\xEF\xBB\xBF" "a=1\r\n", {},
         "\xEF\xBB\xBF" "a=1\r\nn=1\r\n"},
        {"no line ending at all", "a=1", {}, "a=1\nn=1\n"},
        {"an empty document", "", {}, "n=1\n"},
        {"a byte-order mark alone", "\xEF\xBB\xBF", {}, "\xEF\xBB\xBFn=1\n"},
        {"a dropped first line does not count", "# c\r\na=1\n", {"--drop-comments"},
         "a=1\nn=1\n"},
        {"a first line of 2 MiB", "k=" + long_value + "\r\nb=2\n", {},
         "k=" + long_value + "\r\nb=2\nn=1\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(file, r.input);
        std::vector<std::string> args = r.options;
        for (const char *word : {"set", "@", "n", "1"}) args.emplace_back(word);
        const result done = run(args);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        const std::string got = read_file(file);
        // Of long documents that differ, only the ends are shown.
        const auto end = [](const std::string &text) {
            std::string shown;
            // At most 12 bytes are taken from the end. The min keeps the start at 0 for a shorter
            // text, where the subtraction would otherwise wrap. CR and LF are spelt out, since the
            // ending is the very thing that differs and would not show in a message.
            for (char c : text.substr(text.size() - std::min<std::size_t>(text.size(), 12)))
                shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
            return shown;
        };
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings, and one row's
        // are over 2 MiB each.
        EXPECT_TRUE(got == r.after) << "ends with " << end(got) << ", not " << end(r.after);
    }
}

// The lines of a text, each with its ending.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        // An ending is LF, CR LF or a lone CR: "a\r\nb\rc" gives "a\r\n", "b\r" and "c". The case
        // without an ending has to be settled first, as compare throws for a position past the
        // end. A CR that is the last byte is compared with the one byte there is, does not match
        // the pair and counts as one.
        std::size_t end = text.find_first_of("\r\n", start);
        end = end == std::string::npos ? text.size()
              : text.compare(end, 2, "\r\n") == 0 ? end + 2
                                                  : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    // The pieces joined give the text back byte for byte, with nothing dropped and no empty line
    // added after a final ending. Equal lists of lines therefore mean equal files.
    return out;
}

// If stat fails the test is marked failed and the zeroed time is returned. That differs from the
// time the caller has set, so the comparison after it fails as well.
timespec modified(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

// Files written the ways people write them: one set of an existing key
// changes that key's line and no other, byte for byte; a set to the value
// it then has, and an unset of a key that is not there, leave the file's
// bytes and its modification time as they were.
TEST_F(Tool, OneSetChangesOneLineOfRealFiles) {
    // `line` is the whole changed line with its ending, and for a first line also the byte-order
    // mark, because lines_of leaves the mark attached to the line it stands in.
    struct real_file {
        const char *name;
        std::string text;
        const char *key, *value;
        std::string line;                // the key's line afterwards
        const char *section = nullptr;  // the key's section, when not the top one
    };
    // The first text has BOOT_TIMEOUT_STYLE before BOOT_TIMEOUT, so matching a key by its
    // beginning would change the wrong line. In the third the value is followed by a blank, which
    // must survive the change: "Timeout = 30 " becomes "Timeout = 60 ".
    const real_file files[] = {
        {"shell style",
         "# If you change this file, run the update tool afterwards.\n\n"
         "BOOT_DEFAULT=0\nBOOT_TIMEOUT_STYLE=hidden\nBOOT_TIMEOUT=5\n"
         "BOOT_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`\n"
         "BOOT_CMDLINE_DEFAULT=\"quiet splash\"\nBOOT_CMDLINE=\"\"\n\n"
         "# Uncomment to disable the graphical terminal\n#BOOT_TERMINAL=console\n",
         "BOOT_TIMEOUT", "10", "BOOT_TIMEOUT=10\n"},
        {"key = value, aligned and commented",
         "# Defaults for new clusters.\n# '%v' is the major version, '%c' the cluster name.\n\n"
         "#create_main = true\n\n# Enable TLS by default\nssl = on\n\n"
         "# Show the cluster's name in the process title\ncluster_name = '%v/%c'\n"
         "stats_dir    = '/var/run/app/%v-%c.stat'\ndata_directory\t=\t'/srv/data'  \n",
         "ssl", "off", "ssl = off\n"},
        {"CRLF, with a section line and trailing blanks",
         "; written on another system\r\n[main]\r\nName = Demo\r\n"
         "Path=C:\\Program Files\\Demo\r\nTimeout = 30 \r\n\r\nlast = yes\r\n",
         "Timeout", "60", "Timeout = 60 \r\n", "main"},
        {"byte-order mark before the first key",
         "\xEF\xBB\xBFlanguage=en\r\ntheme = dark\r\n# end\r\n", "language", "de",
         "\xEF\xBB\xBFlanguage=de\r\n"},
    };
    // The pair is access time, then modification time, as utimensat takes them. A moment years
    // back differs from the time any write would give, however coarse the file system's clock is.
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const real_file &f : files) {
        SCOPED_TRACE(f.name);
        write_file(file, f.text);
        // The command with --section before FILE when the key needs it.
        auto in_section = [&](std::vector<std::string> args) {
            // Inserted right after the command word, so {"set", "@", key, value} becomes {"set",
            // "--section", "main", "@", key, value}. `args` is a copy, and a file whose key is in
            // the top section leaves it as it was.
            if (f.section != nullptr) args.insert(args.begin() + 1, {"--section", f.section});
            return args;
        };
        const result r = run(in_section({"set", "@", f.key, f.value}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string after = read_file(file);
        const std::vector<std::string> old_lines = lines_of(f.text), new_lines = lines_of(after);
        // With equal counts, line i before and line i after are the same place in the file, so the
        // loop needs no alignment. An added or removed line stops the test here.
        ASSERT_EQ(new_lines.size(), old_lines.size()) << after;
        int changed = 0;
        for (std::size_t i = 0; i < old_lines.size(); i++) {
            // Both halves are needed: each line that differs must be the expected one, and there
            // must be exactly one. Without the count, an edit that did nothing would pass.
            if (old_lines[i] == new_lines[i]) continue;
            changed++;
            EXPECT_EQ(new_lines[i], f.line);
        }
        EXPECT_EQ(changed, 1) << after;

        // Set once, before the three commands and not between them. None of them may write, so the
        // time has to last through all three.
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
        // The second command gives the same value with a blank before it and a tab after it.
        // Values are trimmed by default, so it equals what the file holds and must count as no
        // change.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"set", "@", f.key, f.value},
              std::vector<std::string>{"set", "@", f.key, std::string(" ") + f.value + "\t"},
              std::vector<std::string>{"unset", "@", "no_such_key"}}) {
            // The set commands have four words and show the value, args[3]. The unset has three,
            // and 3 % 3 is 0, so it shows its first word again and does not read past the end.
            SCOPED_TRACE(args[0] + " " + args[3 % args.size()]);
            const result same = run(in_section(args));
            EXPECT_EQ(same.status, 0) << same.err;
            EXPECT_EQ(read_file(file), after);
            const timespec m = modified(file);
            EXPECT_EQ(m.tv_sec, long_ago[1].tv_sec);
            EXPECT_EQ(m.tv_nsec, long_ago[1].tv_nsec);
        }
    }
}

TEST_F(Tool, ErrorLinesGiveTheReason) {
    // No file has been made yet in this test, so the first command meets a path that names
    // nothing.
    EXPECT_NE(run({"get", "@", "a"}).err.find("No such file or directory"), std::string::npos);
    // A directory at the file's path makes a reading and an editing command fail for one and the
    // same reason, and both must pass on the system's own words for it. It has to be removed again
    // before the plain file can be written there.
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
    // The directory is opened up so that the unprivileged tool can reach the file and could even
    // create others beside it. The refusal of the set below then comes from the file's mode 0444
    // and not from the directory.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // A probe that needs no file: if it fails, the user could not be changed or the binary lies
    // where that user cannot run it. The checks below would then fail for reasons that have
    // nothing to do with the file, so the test is skipped.
    if (run({"--help"}, "", true).status != 0)
        GTEST_SKIP() << "the tool cannot be run as an unprivileged user from here";
    EXPECT_EQ(run({"get", "@", "a"}, "", true).out, "1\n");
    EXPECT_EQ(run({"count", "@"}, "", true).out, "1\n");
    EXPECT_EQ(run({"list", "--json", "@"}, "", true).out, "{\"key\":\"a\",\"value\":\"1\"}\n");
    // Previews of edits count as reading here: they must work on a file that cannot be opened for
    // writing, and give their normal output or exit status 1 for a change.
    EXPECT_EQ(run({"set", "--dry-run", "@", "a", "2"}, "", true).out, "a=2\n");
    EXPECT_EQ(run({"unset", "--diff", "@", "a"}, "", true).status, 1);
    // The one command that has to write. It is run last, and the file's bytes are compared
    // afterwards to show that the failure came before anything was changed.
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
        // Three ways of asking for the same help. Each must begin with the command's own usage
        // line, so an answer with the general help, which also exits 0, does not pass.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{command, "--help"}, {"help", command}, {"-h", command}}) {
            const result r = run(args);
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Help for a word that is no command is a usage error like any other, exit 2.
    EXPECT_EQ(run({"help", "frob"}).status, 2);
}

// Two edits started together on one file: the exclusive lock makes them take
// turns, so neither overwrites the other's change.  The test holds the lock
// while they start, so both are running before either can load.
TEST_F(Tool, ConcurrentSetsBothSurvive) {
    const std::string base = "# shared\r\nkeep=yes\r\n";
    // Which tool gets the lock first is left to the scheduler, so the race is run several times.
    // The file is rewritten each round, and the keys carry the round's number.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        write_file(file, base);
        zel_handle *holder = zel_load(file.c_str(), ZEL_LOCK);
        ASSERT_NE(holder, nullptr);
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        fixture::Child ta = spawn(dir, {"set", file, a, "1"}, "", "a");
        fixture::Child tb = spawn(dir, {"set", file, b, "2"}, "", "b");
        // Released after both tools have been started and before either is waited for. Waiting
        // first would leave both tools blocked on the lock this process holds.
        zel_unload(holder);
        EXPECT_EQ(finished(ta), 0) << read_file(dir + "/a.err");
        EXPECT_EQ(finished(tb), 0) << read_file(dir + "/b.err");
        const std::string text = read_file(file);
        // The order of the two added lines is not fixed, so the text is checked in parts: the old
        // content first, then each line wherever it stands.
        EXPECT_EQ(text.rfind(base, 0), 0u) << text;
        EXPECT_NE(text.find(a + "=1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(b + "=2\r\n"), std::string::npos) << text;
        // Each added line is its key and four bytes more, as in "a0=1\r\n". In round 0 that makes
        // 20 + 2 * 6 = 32 bytes. With the old text and both lines known to be there, the size
        // rules out a line written twice or bytes left over.
        EXPECT_EQ(text.size(), base.size() + 2 * (a.size() + 4));
    }
}

// A file that set creates has mode 0666 less the umask, and holds the pairs.
TEST_F(Tool, SetCreatesAMissingFileUnderTheUmask) {
    // The umask is set in the child, so the test process keeps its own. 0666 without the bits of
    // 027 leaves 0640: the group loses writing and others lose everything.
    const result r = run({"set", "@", "a", "1", "b", "2"}, "", false, [] {
        umask(027);
        return true;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type that st_mode also carries and keeps the permission bits with
    // set-user-ID, set-group-ID and sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(file), "a=1\nb=2\n");
    // No directory is made on the way.
    const result deeper = run({"set", dir + "/no/such/dir.conf", "a", "1"});
    EXPECT_EQ(deeper.status, 3);
    EXPECT_NE(deeper.err.find("No such file or directory"), std::string::npos) << deeper.err;
}

// Descriptors 0, 1 and 2 closed by the caller: the file the tool opens must
// not take their place, so no error text or output lands in it, and what
// cannot be written is reported where possible (exit 3).
TEST_F(Tool, ClosedStandardDescriptorsNeverReachTheFile) {
    // `after` is compared in each row, also for a get or help, because the danger tested is a
    // message or a value written into the file through a low descriptor.
    struct closed_case {
        const char *name;
        std::vector<int> closed;
        std::vector<std::string> args;
        int status;
        std::string after;
        std::string err;  // the error line holds this; "": no error line
    };
    // With descriptor 2 closed there is nowhere to report, so those rows expect an empty capture
    // and rely on the exit status. With 0 or 1 closed, standard error still works and must say
    // which stream was at fault. A closed stream the command does not use changes nothing: a set
    // with standard input closed succeeds.
    const closed_case cases[] = {
        {"stderr closed, refused value", {2}, {"set", "@", "a", "x\ny"}, 4, "a=1\n", ""},
        {"all closed, refused value", {0, 1, 2}, {"set", "@", "a", "x\ny"}, 4, "a=1\n", ""},
        {"all closed, a set", {0, 1, 2}, {"set", "@", "b", "2"}, 0, "a=1\nb=2\n", ""},
        {"stdin closed, a set", {0}, {"set", "@", "b", "2"}, 0, "a=1\nb=2\n", ""},
        {"stdout closed, a get", {1}, {"get", "@", "a"}, 3, "a=1\n", "standard output: Bad file"},
        {"stdout closed, help", {1}, {"help", "set"}, 3, "a=1\n", "standard output: Bad file"},
        {"stdin closed, get -", {0}, {"get", "-", "a"}, 3, "a=1\n", "standard input: Bad file"},
        {"stderr closed, a missing key", {2}, {"get", "@", "zz"}, 1, "a=1\n", ""},
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, "a=1\n");
        // A new descriptor takes the lowest free number. With 2 closed here, a tool that simply
        // opened its file could get 2 for it, and its next error line would go into the file.
        const result r = run(c.args, "", false, [&] {
            for (int fd : c.closed) ::close(fd);
            return true;
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file(file), c.after);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// Output that cannot be written is an error with its reason (exit 3).
TEST_F(Tool, OutputToAFullDeviceFails) {
    write_file(file, "a=1\n");
    // Help, reading and both previews each write to standard output, and each must notice that the
    // write failed. For the previews exit 3 takes the place of the 1 that reports a change.
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {"help", "get"}, {"get", "@", "a"}, {"list", "--json", "@"},
        {"set", "--diff", "@", "a", "2"}, {"set", "--dry-run", "@", "a", "2"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const result r = run(args, "", false, [] {
            // Writing to /dev/full fails with "no space left", though opening it succeeds. If it
            // cannot be opened or put in place, false ends the child with status 125, so the test
            // fails instead of running against a normal output.
            const int full = ::open("/dev/full", O_WRONLY);
            return full >= 0 && ::dup2(full, 1) == 1;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_EQ(read_file(file), "a=1\n");
}

// Past the file-size limit (ulimit -f), a set that makes the file longer
// fails with one line and exit 3, and the file keeps its bytes.  The tool
// ignores SIGXFSZ itself: the child starts it with the signal's default.
TEST_F(Tool, FileSizeLimitFailsTheSetAndKeepsTheFile) {
    const std::string text = "# settings\r\na=1\r\n";
    write_file(file, text);
    // The file has 17 bytes and the limit is 1024, so the old text fits and the new one, over 4000
    // bytes, does not. Writing over the file in place would stop part of the way; the comparison
    // at the end shows that the old bytes are kept or put back.
    const result r = run({"set", "@", "a", std::string(4000, 'x')}, "", false, [&] {
        rlimit low{};
        if (getrlimit(RLIMIT_FSIZE, &low) != 0) return false;
        // Only the soft limit is lowered, which needs no privilege and leaves the hard one as it
        // was. The limit holds for the capture files too, but one error line stays well below it.
        low.rlim_cur = 1024;
        // An ignored signal stays ignored across exec, so a test run started with SIGXFSZ ignored
        // would hide whether the tool deals with it. Under the default action the signal ends a
        // process that does not, and the status would not be 3.
        return signal(SIGXFSZ, SIG_DFL) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &low) == 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(read_file(file), text);
}

// Files that are not plain files are refused at once, never waited on or
// read without end.
TEST_F(Tool, OnlyPlainFilesAreRead) {
    // Nothing has the fifo open for writing, so a plain blocking open for reading would not
    // return. A tool that waited there would run into the bound in finished and not exit with 3.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero can be opened and read but has no end, so reading to the end would go on until
    // memory or the time bound ran out. Each of these rows has at least two words, which the trace
    // line below needs for its size() - 2.
    const std::vector<std::vector<std::string>> runs = {
        {"set", fifo, "b", "2"},          {"get", fifo, "b"},
        {"set", "--diff", fifo, "b", "2"}, {"set", "/dev/zero", "a", "1"},
        {"count", "/dev/zero"},           {"unset", "--dry-run", "/dev/zero", "a"},
        {"get", dir, "a"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2]);
        const result r = run(args);
        EXPECT_EQ(r.status, 3);
        // The directory may be refused in either wording; the fifo and the device have no reason
        // but the first.
        EXPECT_TRUE(r.err.find("not a plain file") != std::string::npos ||
                    r.err.find("Is a directory") != std::string::npos)
            << r.err;
    }
}

// --no-follow refuses a link as FILE for every command, with exit 3 and the
// file it names untouched; without it the link is followed.
TEST_F(Tool, NoFollowRefusesASymbolicLink) {
    write_file(file, "a=1\n");
    const std::string link = dir + "/link.conf";
    // The target is relative and is looked up from the link's own directory, which is where
    // app.conf lies, so the link names the test file.
    ASSERT_EQ(::symlink("app.conf", link.c_str()), 0);
    const std::vector<std::vector<std::string>> runs = {
        {"set", link, "a", "2"}, {"unset", link, "a"},         {"get", link, "a"},
        {"count", link},         {"set", "--diff", link, "a", "2"},
        {"--journal", "set", link, "a", "2"},
    };
    for (const std::vector<std::string> &args : runs) {
        std::vector<std::string> refused = args;
        // Put before the command, or before --journal in the last row, so that one list of
        // commands serves for the refusal. The message must name the link as it was given, not the
        // file behind it.
        refused.insert(refused.begin(), "--no-follow");
        SCOPED_TRACE(refused[1] + " " + refused[2]);
        const result r = run(refused);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("link.conf"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(file), "a=1\n");
    }
    // The counterpart of the refusals: the same link without the option is followed, and the
    // change is found in the file it names. The last run shows that the option by itself does not
    // get in the way of a plain file.
    EXPECT_EQ(run({"set", link, "a", "2"}).status, 0);
    EXPECT_EQ(read_file(file), "a=2\n");
    EXPECT_EQ(run({"--no-follow", "set", "@", "a", "3"}).status, 0);
    EXPECT_EQ(read_file(file), "a=3\n");
}

// --wait against a holder: a conflicting lock makes the tool give up after
// the time with exit 3, a shared one lets readers in at once.
TEST_F(Tool, WaitGivesUpOnAConflictingLock) {
    // `holder` holds the flags the test loads the file with: ZEL_LOCK alone keeps everybody else
    // out, and with ZEL_READ_ONLY the lock is shared.
    struct wait_case {
        const char *name;
        uint32_t holder;  // how the test holds the file
        std::vector<std::string> args;
        int status;
    };
    // A set conflicts with either holder, a reader or a preview only with a writer, and --no-lock
    // with neither. The count beside a reader has no --wait, so if it did conflict it would block
    // until the holder let go, which happens only after it has ended.
    const wait_case cases[] = {
        {"set beside a writer", ZEL_LOCK, {"set", "--wait", "1", "@", "a", "2"}, 3},
        {"set beside a reader", ZEL_LOCK | ZEL_READ_ONLY, {"set", "--wait=0.2", "@", "a", "2"}, 3},
        {"get beside a writer", ZEL_LOCK, {"get", "--wait", "0.2", "@", "a"}, 3},
        {"diff beside a writer", ZEL_LOCK, {"set", "--diff", "--wait", "0", "@", "a", "2"}, 3},
        {"get beside a reader", ZEL_LOCK | ZEL_READ_ONLY, {"get", "--wait", "0", "@", "a"}, 0},
        {"count beside a reader, waiting", ZEL_LOCK | ZEL_READ_ONLY, {"count", "@"}, 0},
        {"get --no-lock beside a writer", ZEL_LOCK, {"get", "--no-lock", "@", "a"}, 0},
        {"set --no-lock beside a writer", ZEL_LOCK, {"set", "--no-lock", "@", "a", "3"}, 0},
    };
    for (const wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, because the last one really changes the value, and the rows
        // that give up compare the file with "a=1".
        write_file(file, "a=1\n");
        zel_handle *holder = zel_load(file.c_str(), c.holder);
        ASSERT_NE(holder, nullptr);
        const auto start = std::chrono::steady_clock::now();
        const result r = run(c.args);
        const auto took = std::chrono::steady_clock::now() - start;
        zel_unload(holder);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The longest wait asked for is one second, so five leave room for a slow machine and
        // still show that the tool gave up by its own clock.
        EXPECT_LT(took, std::chrono::seconds(5));
        if (c.status == 3) {
            EXPECT_NE(r.err.find("locked by another program"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(file), "a=1\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// A preview reads the file under the shared lock as the library's readers
// take it, behind a writer that waits for the lock: with --wait it gives up
// (exit 3, nothing printed), without it waits for the writer and shows the
// change from what that writer wrote, not from the text before it.
TEST_F(Tool, PreviewsQueueBehindAWaitingWriter) {
    write_file(file, "a=old\n");
    // The waits below look for processes blocked on this file by its inode number, so it is taken
    // before anything can be waiting.
    const ino_t ino = fixture::inode_of(file);
    // The whole order rests on this shared lock: it holds back the writer, while a preview could
    // share it if it did not queue.
    zel_handle *first = zel_load(file.c_str(), ZEL_LOCK | ZEL_READ_ONLY);
    ASSERT_NE(first, nullptr);
    // The writer uses the library in a process of its own, so that it can block while the test
    // goes on. The load returns only once it has the lock, so "written" reaches the file after
    // `first` is released.
    fixture::Child writer([&] {
        zel_handle *h = zel_load(file.c_str(), ZEL_LOCK);
        CHILD_REQUIRE(h != nullptr);
        CHILD_REQUIRE(zel_set(h, "a", "written") == 0);
        CHILD_REQUIRE(zel_commit(h) == 0);
        zel_unload(h);
        return 0;
    });
    // The writer must be seen waiting before a preview starts. A preview that came earlier would
    // share the lock with `first`, print its output and exit with 1, not 3.
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::waits_for_flock(writer.pid(), ino); },
                                    fixture::kMust));
    const std::vector<std::vector<std::string>> given_up = {
        {"set", "--dry-run", "--wait", "0", "@", "a", "x"},
        {"set", "--diff", "--wait", "0.2", "@", "a", "x"},
        {"unset", "--dry-run", "--wait", "0", "@", "a"},
    };
    for (const std::vector<std::string> &args : given_up) {
        SCOPED_TRACE(args[0] + " " + args[1] + " --wait " + args[3]);
        const result r = run(args);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.err.find("locked by another program"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Started without --wait, so it stays in the queue however long the writer takes. It goes
    // through spawn under its own tag, because the test must let go of the lock while it waits.
    fixture::Child preview = spawn(dir, {"set", "--diff", file, "a", "x"}, "", "preview");
    // It waits for the turn the writer holds, a lock that names no process.
    ASSERT_TRUE(fixture::wait_until([&] { return fixture::waits_for_lock("OFDLCK", 0, ino); },
                                    fixture::kMust));
    // Now the writer gets the lock, commits and lets go, and then the preview has its turn. The
    // "-" line of its diff has to be "a=written": "a=old" there would mean that it had read before
    // it waited.
    zel_unload(first);
    EXPECT_EQ(writer.wait(fixture::kMust), 0);
    EXPECT_EQ(finished(preview), 1) << read_file(dir + "/preview.err");
    const std::string out = read_file(dir + "/preview.out");
    EXPECT_NE(out.find("-a=written\n+a=x\n"), std::string::npos) << out;
    EXPECT_EQ(read_file(file), "a=written\n");
}

// A file replaced by rename while the tool waits for its lock: the tool
// edits the file the path names afterwards, so both edits end in it.
TEST_F(Tool, FileReplacedWhileWaitingKeepsBothEdits) {
    write_file(file, "a=1\n");
    zel_handle *holder = zel_load(file.c_str(), ZEL_LOCK);
    ASSERT_NE(holder, nullptr);
    // The number of the file that is about to be replaced. Seeing the tool wait on this inode
    // shows that it has already opened the old file, so the rename below really happens behind its
    // back.
    const ino_t replaced = fixture::inode_of(file);
    fixture::Child tool = spawn(dir, {"set", file, "c", "3"}, "", "c");
    ASSERT_TRUE(fixture::wait_until(
        [&] { return fixture::waits_for_flock(tool.pid(), replaced); }, fixture::kMust));
    write_file(dir + "/new", "a=1\nd=9\n");
    // The rename swaps the path to the new file in one step, while the lock and the tool's wait
    // stay with the old one. When the lock is released the tool holds a file no path leads to:
    // writing there would lose c=3, and writing its old text to the path would lose d=9. The
    // expected result has both.
    ASSERT_EQ(::rename((dir + "/new").c_str(), file.c_str()), 0);
    zel_unload(holder);
    EXPECT_EQ(finished(tool), 0) << read_file(dir + "/c.err");
    EXPECT_EQ(read_file(file), "a=1\nd=9\nc=3\n");
}

// Readers beside a writer that rewrites a large file again and again, with
// a value that grows and shrinks: every read sees a whole file, the same
// number of pairs each time.
TEST_F(Tool, ReadersNeverSeeAHalfWrittenFile) {
    std::string text;
    for (int i = 0; i < 20000; i++) {
        text += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    }
    write_file(file, text);
    // Made before the fork, so the writer and the test share it. One byte sent through it ends the
    // writer's loop.
    const fixture::Pipe stop;
    fixture::Child writer([&] {
        const std::string longer(5000, 'x');
        // A wait of zero makes this a poll: as long as nothing has been sent, the loop goes on
        // with another edit. The value is one byte in even rounds and 5000 in odd ones, and key0
        // is the first line, so each edit moves all the text behind it.
        for (int i = 0; !stop.receive(std::chrono::milliseconds(0)); i++) {
            fixture::Child set = spawn(dir, {"set", file, "key0", i % 2 ? longer : "s"}, "", "w");
            if (set.wait(fixture::kMust) != 0) return 1;
        }
        return 0;
    });
    // The two reads look at different things: a third of them fetch the last key, which a file cut
    // short would not have, and the rest count the pairs, which would differ if lines were lost or
    // doubled in the middle.
    for (int i = 0; i < 300; i++) {
        if (i % 3 == 0) {
            const result r = run({"get", "@", "key19999"});
            ASSERT_EQ(r.out, "value 19999\n") << r.err;
        } else {
            const result r = run({"count", "@"});
            ASSERT_EQ(r.out, "20000\n") << r.err;
        }
    }
    ASSERT_TRUE(stop.send('x'));
    // The writer returns 1 as soon as one of its edits fails, so a 0 here says that the readers
    // did not make a set fail either.
    EXPECT_EQ(writer.wait(fixture::kMust), 0);
}

// On a copy of a real multi-section file, a set within a section changes
// that one line and no other, and a new key of a section is one line more,
// after the section's last pair.
TEST_F(Tool, SetInASectionOfARealFileChangesOneLine) {
    // Exec stands in all three sections, so an edit that went by the key alone would change the
    // first. "Name[de]" has brackets in a key and must not be taken for a header. The literals are
    // split after \xb6 because the "f" that follows is a hexadecimal digit and would join the
    // escape.
    const std::string desktop =
        "[Desktop Entry]\n"
        "Version=1.0\n"
        "Name=Firefox Web Browser\n"
        "Name[de]=Firefox-Webbrowser\n"
        "Comment=Browse the World Wide Web\n"
        "GenericName=Web Browser\n"
        "Keywords=Internet;WWW;Browser;Web;Explorer\n"
        "Exec=firefox %u\n"
        "Terminal=false\n"
        "X-MultipleArgs=false\n"
        "Type=Application\n"
        "Icon=firefox\n"
        "Categories=GNOME;GTK;Network;WebBrowser;\n"
        "MimeType=text/html;text/xml;application/xhtml+xml;x-scheme-handler/http;\n"
        "StartupNotify=true\n"
        "Actions=new-window;new-private-window;\n"
        "\n"
        "[Desktop Action new-window]\n"
        "Name=Open a New Window\n"
        "Name[de]=Ein neues Fenster \xc3\xb6" "ffnen\n"
        "Exec=firefox -new-window\n"
        "\n"
        "[Desktop Action new-private-window]\n"
        "Name=Open a New Private Window\n"
        "Name[de]=Ein neues privates Fenster \xc3\xb6" "ffnen\n"
        "Exec=firefox -private-window\n";
    // Unlike lines_of this drops the line ends, which is enough for a text with LF throughout and
    // lets the lines be compared with plain words.
    auto lines = [](const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    write_file(file, desktop);
    // Without --section the key would go before the first header, in a file
    // whose pairs all stand in sections: nothing changes.
    result r = run({"set", "@", "Exec", "firefox --new %u"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the key is in [Desktop Entry], [Desktop Action new-window], "
                         "[Desktop Action new-private-window]): use --section"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(file), desktop);

    r = run({"set", "--section", "Desktop Action new-window", "@", "Exec", "firefox --new-window"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> before = lines(desktop), after = lines(read_file(file));
    ASSERT_EQ(after.size(), before.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < before.size(); i++) {
        if (before[i] != after[i]) changed.push_back(i);
    }
    // Counted from 0, the three Exec lines are 7, 20 and 25, so the index tells which section was
    // edited.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], 20u);  // the new-window action's Exec, not the others
    EXPECT_EQ(after[20], "Exec=firefox --new-window");

    // Reads after the edit, with the section's name in another case, and must give the value from
    // [Desktop Entry] and not from one of the two actions, which have a Name[de] as well.
    r = run({"--ignore-case", "get", "-s", "desktop entry", "@", "Name[de]"});
    EXPECT_EQ(r.out, "Firefox-Webbrowser\n");

    // A new key of [Desktop Entry] goes after its last pair, before the
    // blank line that ends the block.
    r = run({"set", "-s", "Desktop Entry", "@", "StartupWMClass", "firefox"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> added = lines(read_file(file));
    ASSERT_EQ(added.size(), after.size() + 1);
    EXPECT_EQ(added[15], after[15]);  // Actions=
    EXPECT_EQ(added[16], "StartupWMClass=firefox");
    EXPECT_EQ(added[17], "");
    // From the insertion on, each line is the old one moved down by one: added[17] is after[16],
    // the blank line, and so on to the end.
    for (size_t i = 17; i < added.size(); i++) EXPECT_EQ(added[i], after[i - 1]);
}

// A journal left beside the file by a journaled edit cut short: the next
// journaled edit starts from it, so a journaled preview refuses rather than
// show a change from the bytes the file holds now.
TEST_F(Tool, JournaledPreviewRefusesBesideALeftJournal) {
    write_file(file, "a=1\n");
    // The journal's name is made from the file's: a dot, the name and ".zel-journal", in the same
    // directory. It is written once for both previews, so a preview that removed it would make the
    // next refusal fail.
    write_file(dir + "/.app.conf.zel-journal", "not a whole journal");
    for (const char *preview : {"--diff", "--dry-run"}) {
        SCOPED_TRACE(preview);
        const result refused = run({"--journal", "set", preview, "@", "a", "2"});
        EXPECT_EQ(refused.status, 3);
        EXPECT_NE(refused.err.find("journal"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        // The same preview without --journal is not held up by what lies there; it shows the
        // change to the file's present bytes and exits with 1.
        EXPECT_EQ(run({"set", preview, "@", "a", "2"}).status, 1);
    }
    EXPECT_EQ(read_file(file), "a=1\n");
}

// Eight readers that keep overlapping, so that one of them always holds the
// shared lock, keep neither a blocking set nor one with --wait out: each
// gets the lock within a couple of seconds, while the readers still loop.
TEST_F(Tool, OverlappingReadersDoNotStarveASet) {
    constexpr int kReaders = 8;
    write_file(file, "a=0\n");
    // A shared anonymous mapping, since ordinary memory is copied at the fork and the children
    // would not see the test's write. It is volatile so that each turn of the readers' loop reads
    // it again. It must be mapped before the readers are started.
    auto *stop = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    *stop = 0;
    std::vector<std::unique_ptr<fixture::Child>> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.push_back(std::make_unique<fixture::Child>([&, r] {
            // The starts are 3 ms apart, from 0 to 21 ms, and each lock is held for 25 ms, so the
            // last reader can come in before the first lets go. Starting together, they could fall
            // into step and leave gaps in which a set gets in by chance.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * r));
            // A bound of their own, so that the readers end even if the test stops before it sets
            // the flag.
            const auto deadline = std::chrono::steady_clock::now() + fixture::kMust;
            while (*stop == 0 && std::chrono::steady_clock::now() < deadline) {
                zel_handle *h = zel_load(file.c_str(), ZEL_LOCK | ZEL_READ_ONLY);
                CHILD_REQUIRE(h != nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                zel_unload(h);
            }
            return 0;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they overlap by now
    // The second set may wait for up to 20 seconds, yet both are held to the 3 seconds below.
    // Success shortly before its time ran out would therefore still fail the test.
    const std::vector<std::vector<std::string>> sets = {{"set", "@", "a", "1"},
                                                        {"--wait", "20", "set", "@", "a", "2"}};
    for (const std::vector<std::string> &args : sets) {
        SCOPED_TRACE(args[0]);
        const auto asked = std::chrono::steady_clock::now();
        const result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3))
            << "the readers kept the set out";
    }
    *stop = 1;
    // Each reader returns 0 only if all its loads succeeded, so this also shows that the sets did
    // not turn a reader away. The mapping is released after this, when no child uses it any more.
    EXPECT_EQ(fixture::wait_all(readers, fixture::kMust), std::vector<int>(kReaders, 0));
    munmap(const_cast<int *>(stop), sizeof(int));
    EXPECT_EQ(read_file(file), "a=2\n");
}

// What stands at the journal's path and cannot be applied is never passed
// over in silence: a plain edit says so on standard error and goes ahead, a
// journaled one refuses before it writes, naming the journal's path and what
// stands there.  What a locked edit may remove it removes, saying nothing.
TEST_F(Tool, JournalsThatCannotBeAppliedAreSaid) {
    const std::string journal = dir + "/.app.conf.zel-journal";
    // `after` and `left` are checked apart from the message: the journaled set beside a directory
    // must leave "a=1", while the plain ones write and still leave the directory there. Only the
    // locked set beside a file may take it away, and then it must be silent.
    const struct {
        const char *name;
        bool directory;  // else a file that is no journal
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err;  // what standard error says; none: nothing
        std::string after;
        bool left;  // still there afterwards
    } rows[] = {
        {"plain set beside a directory", true, {"set", "@", "a", "2"}, 0,
         {"note", "a directory", journal}, "a=2\n", true},
        {"plain unset beside a directory", true, {"unset", "@", "a"}, 0,
         {"note", "a directory"}, "", true},
        {"journaled set beside a directory", true, {"--journal", "set", "@", "a", "2"}, 3,
         {journal, "a directory", "nothing was written"}, "a=1\n", true},
        {"unlocked set beside a file", false, {"--no-lock", "set", "@", "a", "2"}, 0,
         {"note", "a file", "without the lock"}, "a=2\n", true},
        {"locked set beside a file, which it removes", false, {"set", "@", "a", "2"}, 0, {},
         "a=2\n", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(file, "a=1\n");
        // Clears a file as well as a directory, so a row does not inherit what an earlier one was
        // meant to leave. mkdir below would fail on a leftover.
        std::filesystem::remove_all(journal);
        if (row.directory) {
            ASSERT_EQ(::mkdir(journal.c_str(), 0700), 0);
        } else {
            write_file(journal, "not a whole journal");
        }
        const result r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        // Each part must occur somewhere in the text, in any order, and an empty list makes this
        // loop check nothing. That is why the case of no message is tested on its own below.
        for (const std::string &part : row.err) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        if (row.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(read_file(file), row.after);
        EXPECT_EQ(fixture::exists(journal), row.left);
    }
    std::filesystem::remove_all(journal);
}

// Every option of the tool's help is in zel(1), and each command's help
// lists the options it takes and no other.
TEST_F(Tool, EveryOptionIsDocumented) {
    const std::string man = read_file(ZEL_MAN1);
    std::istringstream help(run({"--help"}).out);
    int options = 0;
    for (std::string line; std::getline(help, line);) {
        // A line describing options starts with two blanks and a dash; headings, the usage line
        // and text indented further are passed over.
        if (line.rfind("  -", 0) != 0) continue;
        std::istringstream words(line);
        // Takes words only as long as they start with a dash, so of a line such as "  -s,
        // --section NAME  ..." it checks "-s" and "--section" and stops at NAME. A dash later in
        // the description is not mistaken for an option.
        for (std::string word; words >> word && word[0] == '-';) {
            if (word.back() == ',') word.pop_back();
            std::string escaped;
            // Manual page source writes a literal hyphen as a backslash and a hyphen, so "--null"
            // is looked for as "\-\-null".
            for (char ch : word) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(man.find(escaped), std::string::npos) << word << " is not in zel(1)";
            options++;
        }
    }
    // Guards the loop above: if the layout of the help changed and no line matched, nothing would
    // have been checked and the test would still pass.
    EXPECT_GT(options, 10);
    struct listed {
        const char *command;
        std::vector<std::string> has, lacks;
    };
    const listed commands[] = {
        {"get", {"--default", "--quiet", "--all", "--wait", "--no-lock", "--section", "--flat"},
         {"--null", "--diff"}},
        {"list", {"--null", "--json", "--wait"}, {"--all", "--default"}},
        {"count", {"--no-lock", "--wait"}, {"--json", "--dry-run"}},
        {"set", {"--all", "--existing", "--dry-run", "--diff", "--quiet", "--wait"}, {"--json"}},
        {"unset", {"--all", "--dry-run", "--diff", "--wait"}, {"--existing", "--default"}},
    };
    for (const listed &c : commands) {
        SCOPED_TRACE(c.command);
        const std::string text = run({c.command, "--help"}).out;
        // The blank after the name makes sure that the whole option is found and not the beginning
        // of a longer one. For the options a command lacks, it keeps a longer name from counting
        // as a hit.
        for (const std::string &o : c.has) EXPECT_NE(text.find(o + " "), std::string::npos) << o;
        for (const std::string &o : c.lacks) EXPECT_EQ(text.find(o + " "), std::string::npos) << o;
    }
}

// `zel --journal set` killed at random moments while it rewrites a large
// file, round after round: after each kill, `zel list` and `zel get` see one
// whole document (the one before the edit, or the one after), and the next
// journaled edit starts from it.  Each edit changes the first line, a line
// in the middle (to a value long in odd rounds, so the file grows and
// shrinks in turn) and the last, so that a file torn anywhere shows a mix.
TEST_F(Tool, JournaledSetKilledAtRandomMomentsLeavesAWholeDocument) {
    constexpr int lines = 50000;
    // Round -1 stands for the text before any edit. In round 3 the first and last lines get
    // "round3" and the middle one 40000 times "d"; in round 4 the middle one shrinks to ten times
    // "e". Text from two neighbouring rounds therefore differs at the start, the middle and the
    // end.
    auto value = [](int i, int r) {
        if (r < 0) return "value" + std::to_string(i);
        if (i == lines / 2) return std::string(r % 2 ? 40000 : 10, static_cast<char>('a' + r % 26));
        return "round" + std::to_string(r);
    };
    // Since each round sets all three lines, the result of round r is the same whichever document
    // it starts from. That is what lets the test compute it without knowing how the earlier kills
    // ended.
    auto document = [&](int r) {
        std::string out;
        for (int i = 0; i < lines; i++) {
            const bool edited = i == 0 || i == lines / 2 || i == lines - 1;
            out += "key" + std::to_string(i) + "=" + value(i, edited ? r : -1) + "\n";
        }
        return out;
    };
    std::string seen = document(-1);  // the document last seen whole, of round `last`
    write_file(file, seen);
    const std::string journal = dir + "/.app.conf.zel-journal";
    // Watches for the journal without sleeping, for at most `bound_us`: it
    // may stand for only a few milliseconds.
    auto journal_made = [&](long bound_us) {
        // The bound ends the wait when the edit finished before the journal was noticed, or did
        // not get that far.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(bound_us);
        while (!exists(journal)) {
            if (std::chrono::steady_clock::now() > until) return false;
        }
        return true;
    };
    // A fixed seed gives the same sequence of delays in each run. Where a kill lands still depends
    // on the machine, so no single outcome can be expected of a given round.
    std::mt19937 random(20251224);
    int last = -1;       // the last round whose document was seen whole
    long span_us = 0;    // how long a whole edit takes: the first round is not cut
    int cut = 0;         // rounds whose kill left the journal: the commit was cut
    int torn = 0;        // ... while the file itself was half rewritten
    for (int r = 0; r < 60; r++) {
        SCOPED_TRACE("round " + std::to_string(r));
        std::vector<std::string> args = {"--journal", "set", file};
        // The same three lines as in document(); a change to one list needs the same change to the
        // other.
        for (int i : {0, lines / 2, lines - 1}) {
            args.push_back("key" + std::to_string(i));
            args.push_back(value(i, r));
        }
        using std::chrono::microseconds;
        auto since = [](std::chrono::steady_clock::time_point t) {
            return std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - t).count();
        };
        // Built before the clock starts, so that making 50000 lines is not counted into the time
        // of the edit.
        const std::string after = document(r);
        const auto start = std::chrono::steady_clock::now();
        fixture::Child edit = spawn(dir, args, "", "edit");
        if (r == 0) {
            ASSERT_EQ(finished(edit), 0);
            // Runs from the start to the end of the first edit, with a tenth more, so a measured
            // 40 ms gives a span of 44 ms. The extra lets some kills come just after the end,
            // where a finished edit must be seen as finished.
            span_us = since(start) * 11 / 10;
        } else if (r % 2 != 0) {
            // A moment anywhere in the edit, from its start to just past its end.
            std::this_thread::sleep_for(microseconds(random() % (span_us + 1)));
            kill(edit.pid(), SIGKILL);
        } else {
            // A moment soon after the journal appears, when the file is
            // rewritten (the journal stands for a part of the edit only).
            if (journal_made(2 * span_us)) {
                // From nothing up to a quarter of the span, so 0 to 11 ms for a span of 44. The +
                // 1 keeps the divisor above zero when the span is very short.
                std::this_thread::sleep_for(microseconds(random() % (span_us / 4 + 1)));
            }
            kill(edit.pid(), SIGKILL);
        }
        // Round 0 has been waited for above and is not waited for again. In the others the tool
        // may have ended before the kill: 0 then, and 128 plus the signal's number, 137, when the
        // kill ended it.
        const int status = r == 0 ? 0 : finished(edit);
        EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
        // Looked at before the tool is run again, so that these are the journal and the bytes the
        // kill itself left. The file alone may be a mix at this moment; that is only counted,
        // because it is the tool's answer below that has to be whole.
        if (exists(journal)) {
            const std::string bytes = read_file(file);
            cut++;
            torn += bytes != seen && bytes != after;
        }
        const result listing = run({"list", "@"});
        ASSERT_EQ(listing.status, 0) << listing.err;
        // The document has no comments, blank lines or sections, so its listing is the document
        // itself and can be compared directly. Anything that is neither the old text nor the new
        // one is a mix.
        const bool old_one = listing.out == seen, new_one = listing.out == after;
        EXPECT_TRUE(old_one || new_one) << "a mix: " << listing.out.size() << " bytes";
        // An edit that exited with 0 before the kill has promised its change, so the old document
        // is no longer an acceptable answer.
        if (status == 0) {
            EXPECT_TRUE(new_one);
        }
        const std::string key = "key" + std::to_string(lines - 1);
        // get must agree with what list just showed. When the edit did not take, the last line
        // still has the value of the last round that did, or "value49999" if none has.
        EXPECT_EQ(run({"get", "@", key}).out, value(lines - 1, new_one ? r : last) + "\n");
        // Only a round whose document was seen moves the starting point. After a kill that undid
        // the edit, the next round is again compared with the older text.
        if (new_one) {
            last = r;
            seen = after;
        }
    }
    printf("[ cut ] %d of 59 kills left a journal, %d of them a torn file\n", cut, torn);
    // Without a kill inside a commit, nothing above was recovered from.  A
    // torn file is not required: on a loaded machine a run may have no kill
    // land inside the rewrite itself, which is a small part of the commit.
    EXPECT_GT(cut, 0) << "no kill landed between the journal's making and its removal";
}

}  // namespace
