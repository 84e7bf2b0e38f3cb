// zel: read and edit key=value configuration files from the shell, keeping
// comments, blank lines, order and line endings as they stood.
//
// Exit status: 0 success, 1 not found (get; set --existing) or, for
// --dry-run and --diff, the edit would change the file, 2 usage error (also
// a new key that needs a section), 3 file cannot be read or written (or
// locked past --wait), 4 key or value refused as unsafe, or a key that a
// line sets without '='.  Every error prints one line on standard error;
// so does each note (a key repeated in the section edited).
//
// get, list and count load the file read-only under a shared lock, so they
// work on files the caller may not write and never see one half rewritten
// by a locked writer; standard input they read and parse from memory.  set
// and unset load the file read-write under the exclusive lock, apply every
// change in memory, and commit once only when all of them were accepted: a
// refused pair leaves the file untouched.  --dry-run and --diff read the
// file themselves under a shared lock, edit a copy in memory, and print the
// result instead of writing it.  The tool reads no file by its path once
// the library holds it.
#include "zel.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dialect.hpp"
#include "json.hpp"
#include "unified_diff.hpp"

namespace {

enum exit_code : int {
    ok = 0,
    not_found = 1,
    would_change = 1,  // --dry-run, --diff
    usage_error = 2,
    file_error = 3,
    refused = 4,
};

// The commands, as bits, so that each option can say which ones take it.
enum command_bit : unsigned {
    get_bit = 1u << 0,
    list_bit = 1u << 1,
    count_bit = 1u << 2,
    set_bit = 1u << 3,
    unset_bit = 1u << 4,
};
constexpr unsigned reading_commands = get_bit | list_bit | count_bit;
constexpr unsigned editing_commands = set_bit | unset_bit;
constexpr unsigned every_command = reading_commands | editing_commands;

struct arguments {
    std::uint32_t options = 0;            // settled by settle_defaults
    std::uint32_t trims = 0;              // --trim, --trim-keys, --trim-values
    bool trims_given = false;             // ... or --exact: no default trimming
    bool ignore_case = false;
    zel::key_list verbatim;
    bool have_eol = false;
    zel::eol eol = zel::eol::lf;
    bool no_lock = false;
    bool help = false;
    bool version = false;
    bool quiet = false;                   // get, set --existing: no message for exit 1
    std::optional<std::string> fallback;  // get --default
    bool all = false;                     // every copy of each key
    bool existing = false;                // set: change only what exists
    bool force = false;                   // set: add where a line has the key without '='
    bool report_change = false;           // set, unset --changed
    std::optional<double> wait;           // seconds to try for the lock; none: for ever
    enum class listing { pairs, null, json } list_as = listing::pairs;
    enum class preview_mode { none, dry_run, diff } preview = preview_mode::none;
    std::optional<std::string> section;   // --section: the calls act on it
    bool flat = false;                    // --flat: no sections
    std::optional<zel_tool::Dialect> dialect;  // --dialect
    zel_tool::Dialect reads_as = zel_tool::Dialect::plain;  // in force: --dialect or detected
    bool raw = false;                     // get, list --raw: values as stored
    bool add = false;                     // set --add: another copy
    std::vector<std::string> positional;
    std::vector<const struct option *> given;  // every option on the line, in order
};

int usage(const std::string &message) {
    std::fprintf(stderr, "zel: %s (see zel --help)\n", message.c_str());
    return usage_error;
}

int set_eol(arguments &args, const std::string &value) {
    if (value == "lf") {
        args.eol = zel::eol::lf;
    } else if (value == "cr") {
        args.eol = zel::eol::cr;
    } else if (value == "crlf") {
        args.eol = zel::eol::crlf;
    } else {
        return usage("unknown line ending '" + value + "' (lf, cr or crlf)");
    }
    args.have_eol = true;
    return ok;
}

// Option handlers: option bits, and fields of the tool's own set to a value.
template <std::uint32_t bits>
int add_bits(arguments &args, const std::string &) {
    args.options |= bits;
    return ok;
}
template <auto field, auto value>
int set_to(arguments &args, const std::string &) {
    args.*field = value;
    return ok;
}

// The trim options: once any (or --exact) is given, keys and values are
// trimmed as they say, and no longer both by default.
template <std::uint32_t bits>
int add_trims(arguments &args, const std::string &) {
    args.trims |= bits;
    args.trims_given = true;
    return ok;
}

// A name that could be the name of a header: without ']', CR or LF.
int set_section(arguments &args, const std::string &name) {
    if (name.find_first_of("]\r\n") != std::string::npos)
        return usage("option '--section' needs a name without ']', CR or LF");
    // Blanks around a header's name are no part of it.
    const std::size_t first = name.find_first_not_of(" \t");
    const std::size_t last = name.find_last_not_of(" \t");
    args.section = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    return ok;
}

int set_dialect(arguments &args, const std::string &name) {
    zel_tool::Dialect d;
    if (!zel_tool::dialect_named(name, d))
        return usage("unknown dialect '" + name + "' (plain, shell, git, desktop, systemd or ini)");
    args.dialect = d;
    return ok;
}

int set_wait(arguments &args, const std::string &value) {
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) || seconds > 1e9)
        return usage("option '--wait' needs a number of seconds, not '" + value + "'");
    args.wait = seconds;
    return ok;
}

// One command-line option.  `apply` records it in the arguments and returns
// ok, or reports a usage error and returns its status.
struct option {
    const char *name;   // the long spelling, "--trim"
    const char *alias;  // a short spelling ("-h"), or null
    const char *value;  // what its value is, for help and messages; null for a flag
    unsigned commands;  // the commands it applies to
    bool lenient;       // accepted, and ignored, by the other commands too
    int (*apply)(arguments &args, const std::string &value);
    const char *help;                // lines after the first are indented under it
    const char *excludes = nullptr;  // an option that cannot be given with it
};

using listing = arguments::listing;
using preview_mode = arguments::preview_mode;

const option options[] = {
    {"--exact", nullptr, nullptr, every_command, false, add_trims<0>,
     "blanks around keys and values are part of them\n(default: trimmed)", "--trim"},
    {"--trim", nullptr, nullptr, every_command, false, add_trims<ZEL_TRIM_KEYS | ZEL_TRIM_VALUES>,
     "trim blanks around keys and values (the default)", "--exact"},
    {"--trim-keys", nullptr, nullptr, every_command, false, add_trims<ZEL_TRIM_KEYS>,
     "trim blanks around keys only (with --trim-values,\naround both)"},
    {"--trim-values", nullptr, nullptr, every_command, false, add_trims<ZEL_TRIM_VALUES>,
     "trim blanks around values only (with --trim-keys,\naround both)"},
    {"--ignore-case", nullptr, nullptr, every_command, false,
     set_to<&arguments::ignore_case, true>,
     "compare keys ignoring case (default: byte for\nbyte)", "--case-sensitive"},
    {"--case-sensitive", nullptr, nullptr, every_command, false,
     set_to<&arguments::ignore_case, false>, "compare keys byte for byte (the default)",
     "--ignore-case"},
    {"--verbatim", nullptr, "KEY", every_command, false,
     [](arguments &a, const std::string &key) {
         a.verbatim.push_back(key);
         return int(ok);
     },
     "never trim the value of KEY (repeatable)"},
    {"--all", nullptr, nullptr, get_bit | set_bit | unset_bit, false, set_to<&arguments::all, true>,
     "every copy of the key: get prints each value, unset\n"
     "removes each, set keeps the first (under a dialect\n"
     "where the last counts, the last) with the new value\n"
     "and removes the others", "--add"},
    {"--add", nullptr, nullptr, set_bit, false, set_to<&arguments::add, true>,
     "add another copy of each key after its last one in\nthe section, leaving the others (list settings)",
     "--all"},
    {"--dialect", nullptr, "NAME", every_command, false, set_dialect,
     "read and write values as the file's own program\n"
     "does: plain, shell, git, desktop, systemd or ini\n"
     "(default: from the file's name, see below)"},
    {"--raw", nullptr, nullptr, get_bit | list_bit, false, set_to<&arguments::raw, true>,
     "print values as stored, not as the dialect reads\nthem"},
    {"--default", nullptr, "VALUE", get_bit, false,
     [](arguments &a, const std::string &value) {
         a.fallback = value;
         return int(ok);
     },
     "print VALUE, and exit 0, when the key is not there"},
    {"--quiet", "-q", nullptr, get_bit | set_bit | unset_bit, false,
     set_to<&arguments::quiet, true>,
     "no message when the key, the section (or with\n"
     "--existing, the file) is not there: exit status 1\n"
     "only; no note of a repeated key"},
    {"--null", "-z", nullptr, list_bit, false, set_to<&arguments::list_as, listing::null>,
     "print key NUL value NUL for each pair", "--json"},
    {"--json", nullptr, nullptr, list_bit, false, set_to<&arguments::list_as, listing::json>,
     "print one JSON object {\"key\":...,\"value\":...} a line", "--null"},
    {"--existing", nullptr, nullptr, set_bit, false, set_to<&arguments::existing, true>,
     "neither create the file nor add a key: exit 1"},
    {"--force", nullptr, nullptr, set_bit, false, set_to<&arguments::force, true>,
     "add a key even where a line sets it without '='\n(\"Key value\"), which is refused (exit 4)"},
    {"--dry-run", nullptr, nullptr, editing_commands, false,
     set_to<&arguments::preview, preview_mode::dry_run>,
     "print what the file would hold afterwards; write\n"
     "nothing; exit 1 when that differs from the file,\n"
     "0 when not",
     "--diff"},
    {"--diff", nullptr, nullptr, editing_commands, false,
     set_to<&arguments::preview, preview_mode::diff>,
     "print the change as a unified diff; write nothing;\n"
     "exit 1 when there is a change, 0 when not",
     "--dry-run"},
    {"--changed", nullptr, nullptr, editing_commands, false,
     set_to<&arguments::report_change, true>,
     "print 'changed' or 'unchanged' once the edit is\ndone (not with --dry-run or --diff)"},
    {"--drop-comments", nullptr, nullptr, editing_commands, true, add_bits<ZEL_DROP_COMMENTS>,
     "leave out '#' lines when writing"},
    {"--drop-other-lines", nullptr, nullptr, editing_commands, true, add_bits<ZEL_DROP_OTHER_LINES>,
     "leave out blank and other non-pair lines when writing"},
    {"--eol", nullptr, "lf|cr|crlf", editing_commands, true, set_eol,
     "end every line so when writing: only the endings\n"
     "that differ change, every other byte stays\n"
     "(default: each line keeps its own)"},
    {"--journal", nullptr, nullptr, editing_commands, true, add_bits<ZEL_JOURNAL>,
     "write the new file to a journal beside it first, so\n"
     "that a crash leaves the whole old or new file"},
    {"--section", "-s", "NAME", every_command, false, set_section,
     "act on the section [NAME] only (\"\" for the lines\nbefore the first header)", "--flat"},
    {"--flat", nullptr, nullptr, every_command, false, set_to<&arguments::flat, true>,
     "no sections: '[...]' lines are text, keys are\nlooked for in the whole file", "--section"},
    {"--no-lock", nullptr, nullptr, every_command, false, set_to<&arguments::no_lock, true>,
     "do not take the lock"},
    {"--no-follow", nullptr, nullptr, every_command, false, add_bits<ZEL_NO_FOLLOW>,
     "refuse FILE when it is a symbolic link (exit 3);\nby default a link is followed"},
    {"--wait", nullptr, "SECONDS", every_command, false, set_wait,
     "give up after SECONDS when another program holds\nthe lock (default: wait for ever)"},
    {"--help", "-h", nullptr, every_command, false, set_to<&arguments::help, true>,
     "show this help, or a command's help"},
    // Not a command's option: the tool's own, shown in the tool's help only.
    {"--version", nullptr, nullptr, 0, true, set_to<&arguments::version, true>,
     "print the version of the library in use"},
};

const option *find_option(std::string_view name) {
    for (const option &o : options) {
        if (name == o.name || (o.alias != nullptr && name == o.alias)) return &o;
    }
    return nullptr;
}

// The defaults a person editing a configuration file expects: keys and
// values trimmed, keys compared byte for byte, and every line that no edit
// touches written back as it was (ZEL_KEEP_LAYOUT, which also keeps a
// byte-order mark out of the first key), and sections unless --flat.
void settle_defaults(arguments &args) {
    args.options |= args.trims_given ? args.trims : ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
    if (!args.ignore_case) args.options |= ZEL_CASE_SENSITIVE;
    args.options |= ZEL_KEEP_LAYOUT;
    if (!args.flat) args.options |= ZEL_SECTIONS;
}

// The dialect in force, --dialect or the one FILE's name says; any other
// than plain reads the file with its own trimming, case and sections
// (--flat still turns sections off).
void settle_dialect(arguments &args) {
    if (args.dialect) {
        args.reads_as = *args.dialect;
    } else if (args.positional.size() >= 2) {
        args.reads_as = zel_tool::detect_dialect(args.positional[1]);
    }
    if (args.reads_as == zel_tool::Dialect::plain) return;
    constexpr std::uint32_t own = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_CASE_SENSITIVE | ZEL_SECTIONS;
    args.options = (args.options & ~own) | zel_tool::dialect_rules(args.reads_as).options;
    if (args.flat) args.options &= ~std::uint32_t{ZEL_SECTIONS};
}

// Splits the command line into options and positional words.  Returns ok,
// or the exit status of a usage error already reported.
int parse_arguments(int argc, char **argv, arguments &args) {
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        if (options_done || word.size() < 2 || word[0] != '-') {
            args.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        // A long option may carry its value after '=' in the same word.
        std::string name = word;
        std::string value;
        bool has_value = false;
        if (const auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            has_value = true;
        }
        const option *o = find_option(name);
        if (o == nullptr) return usage("unknown option '" + name + "'");
        if (o->value == nullptr && has_value) return usage("option '" + name + "' takes no value");
        if (o->value != nullptr && !has_value) {
            if (i + 1 >= argc) return usage("option '" + name + "' needs " + o->value);
            value = argv[++i];
        }
        if (int status = o->apply(args, value); status != ok) return status;
        args.given.push_back(o);
    }
    settle_defaults(args);
    return ok;
}

// Refuses an option that the command would not use, and two that exclude
// each other, so that a mistyped line fails instead of doing something else
// than asked.
int check_options(const arguments &args, const char *command, unsigned bit) {
    for (const option *o : args.given) {
        if (!(o->commands & bit) && !o->lenient)
            return usage(std::string("option '") + o->name + "' does not apply to " + command);
        for (const option *other : args.given) {
            if (o->excludes != nullptr && std::string_view(o->excludes) == other->name)
                return usage(std::string("options '") + other->name + "' and '" + o->name +
                             "' exclude each other");
        }
    }
    return ok;
}

// Prints the options that apply to the commands in `bits`, or every option,
// two columns.
void print_options(unsigned bits, bool every = false) {
    for (const option &o : options) {
        if (!(o.commands & bits) && !every) continue;
        std::string left = o.alias != nullptr ? std::string(o.alias) + ", " + o.name : o.name;
        if (o.value != nullptr) left += std::string(" ") + o.value;
        std::string_view help = o.help;
        const std::size_t column = 24;
        std::printf("  %-*s", static_cast<int>(column - 2), left.c_str());
        if (left.size() + 2 >= column) std::printf("\n%*s", static_cast<int>(column), "");
        for (std::size_t end; (end = help.find('\n')) != std::string_view::npos;) {
            std::printf("%.*s\n%*s", static_cast<int>(end), help.data(), static_cast<int>(column),
                        "");
            help.remove_prefix(end + 1);
        }
        std::printf("%.*s\n", static_cast<int>(help.size()), help.data());
    }
}

constexpr const char *main_usage =
    "usage: zel [OPTION]... COMMAND FILE [ARG]...\n"
    "Read and edit key=value configuration files in place.\n"
    "\n"
    "Commands:\n"
    "  get FILE KEY                  print the value of KEY\n"
    "  list FILE                     print every pair as key=value, in file order\n"
    "  count FILE                    print the number of pairs\n"
    "  set FILE KEY VALUE [KEY VALUE]...\n"
    "                                set the pairs and write the file once\n"
    "  unset FILE KEY...             remove the keys and write the file once\n"
    "FILE may be - (standard input) for get, list and count, and for set and\n"
    "unset with --dry-run or --diff.\n"
    "In a file with [section] headers, get, set and unset act on the section\n"
    "--section names, else on the lines before the first header; a key found\n"
    "only in named sections is an error (exit 1) without --section.  In a file\n"
    "whose pairs all stand in sections, a new key needs --section (exit 2).\n"
    "\n"
    "By default blanks around keys and values are trimmed, keys compare byte\n"
    "for byte, and a write changes only the lines that an edit changes: every\n"
    "other line stays as it was, byte for byte, and a new pair is written as\n"
    "the last pair of its section is.  A set or unset that changes nothing does\n"
    "not write the file.\n"
    "\n"
    "Dialects (--dialect NAME, else from FILE's name): values are read and\n"
    "written as the file's own program does, keys and sections matched as it\n"
    "matches them, and get and set act on a key's last copy (plain: the\n"
    "first); --raw prints values as stored.\n"
    "  shell    os-release, lsb-release, .env, *.env, files in default/ or\n"
    "           sysconfig/: sh quoting and escapes, a comment after a blank,\n"
    "           'export KEY' is KEY, a value sh would expand printed as written\n"
    "  git      .git/config, .gitconfig, .gitmodules: names ignore case but for\n"
    "           subsections, 'remote.origin.url' names section and key, quotes\n"
    "           and escapes as git config writes them; set and unset of a key\n"
    "           with several copies need --all or --add (exit 2)\n"
    "  desktop  *.desktop, *.directory: \\s \\n \\t \\r \\\\ escapes, no comments\n"
    "           after values, names byte for byte\n"
    "  systemd  unit and network suffixes (.service, .timer, .network, ...) and\n"
    "           NAME.service.d/*.conf: comments only at the start of a line, a\n"
    "           final backslash goes on; several copies need --all or --add\n"
    "  ini      *.ini, *.cnf: ';' or '#' after a blank starts a comment, kept\n"
    "           by set, also after a header; keys ignore case\n"
    "  plain    anything else and standard input: the bytes as stored\n"
    "\n"
    "Options (anywhere before --; 'zel help COMMAND' shows which a command takes):\n";

constexpr const char *exit_status_help =
    "\n"
    "Exit status: 0 success, 1 not found (get; set --existing; unset without\n"
    "--section of a key only in sections) or, with --dry-run or --diff, the\n"
    "edit would change the file, 2 usage error (also a new key that needs\n"
    "--section, a section named as one of the file's but for case), 3 file\n"
    "cannot be read or written, or locked past --wait, 4 key or value refused\n"
    "as unsafe, or a key that a line of the file sets without '='.\n"
    "See zel(1).\n";

int fail(const std::string &subject, const std::string &why, int status) {
    std::fprintf(stderr, "zel: %s: %s\n", subject.c_str(), why.c_str());
    return status;
}

// Exit status 1 for something that is not there, said unless --quiet.
int absent(const arguments &args, const std::string &subject, const std::string &what) {
    if (args.quiet) return not_found;
    return fail(subject, what, not_found);
}

std::string display_name(const std::string &path) { return path == "-" ? "standard input" : path; }

// What a failed load or read means, from its errno; `invalid` says what
// EINVAL means where it came from.
std::string reason(const std::error_code &ec, const char *invalid) {
    if (ec == std::errc::invalid_argument) return invalid;
    if (ec == std::errc::operation_would_block) return "locked by another program";
    return ec.message();
}
constexpr const char *nul_byte = "holds a NUL byte, which cannot be written back";
constexpr const char *not_plain = "not a plain file";
constexpr const char *not_plain_or_nul =
    "not a plain file, or holds a NUL byte (which cannot be written back)";

// Closes a descriptor when it goes out of scope.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads from `fd` to the end.  Returns 0 or the errno of the failed read.
int read_to_end(int fd, std::string &text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Runs `attempt` (which returns 0 or an errno) once, or with --wait again
// and again while it fails with EWOULDBLOCK, until the time is up.
template <typename Attempt>
int retry_while_locked(const arguments &args, Attempt attempt) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(args.wait.value_or(0)));
    std::chrono::milliseconds pause(1);
    for (;;) {
        const int err = attempt();
        if (err != EWOULDBLOCK || !args.wait || clock::now() >= deadline) return err;
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - clock::now()));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// Reads all of FILE, or standard input for "-", under a shared lock unless
// --no-lock, so that a locked writer is never seen half-way.  Opens so that
// a FIFO cannot block, refuses what is not a plain file, and after waiting
// for the lock reads what the path names then (a writer may have replaced
// the file).  Returns 0 or an errno.
int read_file(const std::string &path, const arguments &args, std::string &text) {
    if (path == "-") return read_to_end(STDIN_FILENO, text);
    for (;;) {
        const int follow = (args.options & ZEL_NO_FOLLOW) ? O_NOFOLLOW : 0;
        descriptor fd(::open(path.c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) return errno;
        struct stat opened;
        if (::fstat(fd.get(), &opened) != 0) return errno;
        if (S_ISDIR(opened.st_mode)) return EISDIR;
        if (!S_ISREG(opened.st_mode)) return EINVAL;
        if (!args.no_lock) {
            const int how = args.wait ? LOCK_SH | LOCK_NB : LOCK_SH;
            const int err = retry_while_locked(args, [&] {
                int rc;
                while ((rc = ::flock(fd.get(), how)) != 0 && errno == EINTR) {
                }
                return rc == 0 ? 0 : errno;
            });
            if (err != 0) return err;
            struct stat named;
            if ((follow ? ::lstat(path.c_str(), &named) : ::stat(path.c_str(), &named)) != 0)
                return errno;
            if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
        }
        return read_to_end(fd.get(), text);
    }
}

// The document as zel_write_to gives it, read back from an anonymous file.
// Returns 0 or an errno.
int document_text(const zel::document &doc, std::string &text) {
    descriptor fd(::memfd_create("zel-document", MFD_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (const int written = -zel_write_to(doc.handle(), fd.get()); written != 0) return written;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

// The ending of the first line of the document as a commit would write it
// (LF when it writes none, or when that cannot be told for want of memory).
zel::eol first_ending(const zel::document &doc) {
    std::error_code ec;
    return doc.first_eol(ec).value_or(zel::eol::lf);
}

// A load that waits for the lock on a thread of its own, for --wait.
struct waiting_load {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    zel::document doc;
    std::error_code ec;
};

// Loads FILE with the library: under the lock (shared with ZEL_READ_ONLY
// in `options`) unless --no-lock, waiting for it as --wait says.
//
// With --wait SECONDS (more than 0) the load waits for the lock as it does
// without --wait, in the library's queue, on a thread of its own, while this
// one waits for it until the time is up.  A writer that tried again and
// again instead would hold no turn between its tries, and readers that keep
// overlapping could keep it out for ever.  When the time is up the load is
// left waiting (the thread owns all it uses) and the tool ends without it;
// a lock it gets meanwhile goes with the process.
std::error_code open_document(const std::string &path, std::uint32_t options, const arguments &args,
                              zel::document &doc) {
    if (!args.no_lock) options |= ZEL_LOCK;
    std::error_code ec;
    if (args.no_lock || !args.wait || *args.wait <= 0) {
        if (args.wait) options |= ZEL_NO_WAIT;
        doc = zel::document::open(path, options, args.verbatim, ec);
        return ec;
    }
    auto load = std::make_shared<waiting_load>();
    std::thread([load, path, options, verbatim = args.verbatim] {
        std::error_code err;
        zel::document opened = zel::document::open(path, options, verbatim, err);
        const std::lock_guard<std::mutex> hold(load->lock);
        load->doc = std::move(opened);
        load->ec = err;
        load->done = true;
        load->ended.notify_one();
    }).detach();
    std::unique_lock<std::mutex> hold(load->lock);
    if (!load->ended.wait_for(hold, std::chrono::duration<double>(*args.wait),
                              [&] { return load->done; })) {
        return std::make_error_code(std::errc::operation_would_block);
    }
    doc = std::move(load->doc);
    return load->ec;
}

// ---- Reading commands ------------------------------------------------------

// Checks that a reading command got FILE and exactly `words` positional
// words in all, then reads and parses FILE into `doc`.
int load_for_reading(const char *command, const arguments &args, std::size_t words,
                     zel::document &doc) {
    const std::vector<std::string> &pos = args.positional;
    if (pos.size() < words)
        return usage(std::string(command) + ": missing " + (pos.size() < 2 ? "FILE" : "KEY"));
    if (pos.size() > words)
        return usage(std::string(command) + ": unexpected argument '" + pos[words] + "'");
    const std::string &path = pos[1];

    std::error_code ec;
    if (path != "-") {
        // A journal left by an edit with --journal that was cut short holds
        // the whole document the file may hold only in part: read that.
        ec = open_document(path, ZEL_READ_ONLY | ZEL_JOURNAL | args.options, args, doc);
        if (ec) return fail(path, reason(ec, not_plain_or_nul), file_error);
        return ok;
    }
    std::string text;
    if (int err = read_to_end(STDIN_FILENO, text); err != 0)
        return fail(display_name(path), std::strerror(err), file_error);
    doc = zel::document::parse(text, args.options, args.verbatim, ec);
    if (ec) return fail(display_name(path), reason(ec, nul_byte), file_error);
    return ok;
}

// ---- Sections ----------------------------------------------------------------
//
// The tool loads with ZEL_SECTIONS unless --flat: get, set and unset act on
// the section --section names, else on the lines before the first header.

bool has_sections(const arguments &args) { return args.options & ZEL_SECTIONS; }

// The section the calls act on.
std::string target_section(const arguments &args) { return args.section.value_or(""); }

std::optional<std::string_view> lookup(const zel::document &doc, const arguments &args,
                                       const std::string &key) {
    return has_sections(args) ? doc.get(target_section(args), key) : doc.get(key);
}

std::error_code set_pair(zel::document &doc, const arguments &args, const std::string &key,
                         const std::string &value) {
    return has_sections(args) ? doc.set(target_section(args), key, value) : doc.set(key, value);
}

std::error_code unset_pair(zel::document &doc, const arguments &args, const std::string &key) {
    return has_sections(args) ? doc.unset(target_section(args), key) : doc.unset(key);
}

// Section names compare as the library compares them: as keys do.
bool same_section(const arguments &args, std::string_view a, std::string_view b) {
    if (args.options & ZEL_CASE_SENSITIVE) return a == b;
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a pair is in the section the calls act on (always, without
// sections).
bool in_target(const arguments &args, const zel::document::iterator &it) {
    return !has_sections(args) || same_section(args, it.section(), target_section(args));
}

// A walk of the copies of KEY in the section the calls act on (in the whole
// document, without sections), matched as the library matches keys; one
// that could not be made (no memory) hands out nothing.
zel::document::key_walk copies_in_target(zel::document &doc, const arguments &args,
                                         const std::string &key) {
    std::error_code ec;
    return has_sections(args) ? doc.copies_of(target_section(args), key, ec)
                              : doc.copies_of(key, ec);
}

// "[a], [b]".
std::string bracketed(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "[" : ", [") + name + "]";
    return text;
}

// Exit status 1 for a KEY that is in named sections only, when no section
// was given: which one was meant is for the caller to say.
int in_other_sections(const arguments &args, const std::string &path, const std::string &key,
                      const std::vector<std::string> &where) {
    return absent(args, display_name(path),
                  "key '" + key + "' is not before the first section; found in " +
                      bracketed(where) + ": use --section");
}

// The sections the document's pairs are in: the named ones in file order,
// each once, and whether any pair stands before the first header.  The
// library enumerates pairs, not headers, so a header without a pair under
// it is not among them (see probe_addition).
struct section_list {
    std::vector<std::string> named;
    bool top = false;
};

section_list sections_of(const zel::document &doc, const arguments &args) {
    section_list list;
    if (!has_sections(args)) return list;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (it.section().empty()) {
            list.top = true;
            continue;
        }
        const bool seen = std::any_of(
            list.named.begin(), list.named.end(),
            [&](const std::string &name) { return same_section(args, name, it.section()); });
        if (!seen) list.named.emplace_back(it.section());
    }
    return list;
}

// Without --section: the named sections that hold a pair of KEY, each once
// (sections named alike but for case are one), in the order of their first
// pairs in the file.  A lookup of KEY in each section of `list`, made once
// for many keys, instead of a walk of the document for each key.
std::vector<std::string> sections_holding(const zel::document &doc, const std::string &key,
                                          const arguments &args, const section_list &list) {
    std::vector<std::string> found;
    if (!has_sections(args) || args.section) return found;
    for (const std::string &name : list.named) {
        if (doc.get(name, key)) found.push_back(name);
    }
    return found;
}

std::uint32_t edit_options(const arguments &args);
std::size_t line_number(std::string_view text, std::size_t at);

// A word that `text` does not hold, which can be a key or a value: a
// copy of the document given it shows where the library puts it.
std::string unused_mark(const std::string &text) {
    std::string mark = "\x01zel\x01";
    while (text.find(mark) != std::string::npos) mark += '\x01';
    return mark;
}

// The number of lines of a document as zel_write_to writes it (every line
// ends).
std::size_t lines_of(std::string_view text) { return line_number(text, text.size()) - 1; }

// Where the library puts a pair added to SECTION ("" the top) of a copy of
// the document: the probe's line, and how many lines the addition made.
// The headers the library sees are asked of it this way, since it lists
// pairs only.  False when it cannot be told (no memory).
struct probe {
    std::size_t line = 0;
    std::size_t added = 0;
    bool empty = true;  // the document has no line
};

bool probe_addition(const zel::document &doc, const arguments &args, const std::string &section,
                    probe &p) {
    std::string text;
    if (document_text(doc, text) != 0) return false;
    const std::string mark = unused_mark(text);
    std::error_code ec;
    zel::document copy = zel::document::parse(text, edit_options(args), ec);
    if (ec || copy.set(section, mark, "")) return false;
    std::string after;
    if (document_text(copy, after) != 0) return false;
    const std::size_t at = after.find(mark);
    if (at == std::string::npos) return false;
    p.line = line_number(after, at);
    p.added = lines_of(after) - lines_of(text);
    p.empty = lines_of(text) == 0;
    return true;
}

// Whether the document has a header of the section the calls act on ("":
// always), though no pair may stand under it: a pair added to a section
// the document has takes one line, and one added to a new section brings
// its header too.
bool target_exists(const zel::document &doc, const section_list &list, const arguments &args) {
    const std::string target = target_section(args);
    if (target.empty() ||
        std::any_of(list.named.begin(), list.named.end(),
                    [&](const std::string &name) { return same_section(args, name, target); }))
        return true;
    probe p;
    return probe_addition(doc, args, target, p) && p.added == 1;
}

// Whether the document has headers.  Known from its pairs, unless it has
// none: then from where the library puts a new top pair, before the first
// line of a document with headers, after the last of one without.
bool has_headers(const zel::document &doc, const section_list &list, const arguments &args) {
    if (!has_sections(args) || list.top || !list.named.empty()) return !list.named.empty();
    probe p;
    return probe_addition(doc, args, "", p) && p.line == 1 && !p.empty;
}

// "; did you mean [Service]?" for a section named as one the document has
// but for case, or "".
std::string did_you_mean(const section_list &list, const arguments &args) {
    const std::string target = target_section(args);
    for (const std::string &name : list.named) {
        if (name.size() == target.size() && strcasecmp(name.c_str(), target.c_str()) == 0)
            return "; did you mean [" + name + "]?";
    }
    return "";
}

// "no section [x] in FILE", and the name meant when only case differs.
std::string no_section(const section_list &list, const arguments &args, const std::string &path) {
    return "no section [" + target_section(args) + "] in " + display_name(path) +
           did_you_mean(list, args);
}

void print_value(std::string_view value) {
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
}

// With --all: the value of every pair of the section whose key matches, in
// file order.
void print_every_value(zel::document &doc, const std::string &key, const arguments &args) {
    zel::document::key_walk walk = copies_in_target(doc, args, key);
    while (const zel_item *copy = walk.next()) {
        print_value(copy->value);
        if (std::ferror(stdout)) return;
    }
}

int run_dialect_get(const arguments &args, const zel::document &doc);
int run_dialect_list(const arguments &args, const zel::document &doc);
bool dialected(const arguments &args);

int run_get(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("get", args, 3, doc); status != ok) return status;
    if (dialected(args)) return run_dialect_get(args, doc);
    const std::string &key = args.positional[2];
    const std::string &path = args.positional[1];
    std::optional<std::string_view> value = lookup(doc, args, key);
    const bool found = value.has_value();
    // The default stands for a key that is not in the section addressed,
    // wherever else it may be.
    if (!found && args.fallback) value = *args.fallback;
    if (!value && has_sections(args)) {
        const section_list list = sections_of(doc, args);
        if (!target_exists(doc, list, args)) {
            if (args.quiet) return not_found;
            std::fprintf(stderr, "zel: %s\n", no_section(list, args, path).c_str());
            return not_found;
        }
        const std::vector<std::string> where = sections_holding(doc, key, args, list);
        if (!where.empty()) return in_other_sections(args, path, key, where);
    }
    if (!value) return absent(args, display_name(path), "key '" + key + "' not found");
    if (args.all && found) {
        print_every_value(doc, key, args);
    } else {
        print_value(*value);
    }
    return ok;
}

int run_list(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("list", args, 2, doc); status != ok) return status;
    if (dialected(args)) return run_dialect_list(args, doc);
    // The whole file of a document with headers: each section's pairs under
    // its header line, or with --json in objects that name it.  A header
    // line is printed where a pair's section differs from the last one's,
    // which no document without headers has.  Whether an object names its
    // section is known only once the first pair of a named section is seen,
    // which may be the last: --json alone looks ahead for it.
    const bool whole = has_sections(args) && !args.section;
    bool headers = false;
    if (whole && args.list_as == arguments::listing::json) {
        for (auto it = doc.begin(); it != doc.end() && !headers; ++it) headers = !it.section().empty();
    }
    // The section of the pairs printed last; the handle holds its name.
    std::optional<std::string_view> shown;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (args.section && !in_target(args, it)) continue;
        const zel_item &item = *it;
        switch (args.list_as) {
            case arguments::listing::pairs:
                if (whole && (shown ? *shown != it.section() : !it.section().empty())) {
                    std::printf("[%s]\n", std::string(it.section()).c_str());
                }
                shown = it.section();
                std::printf("%s=%s\n", item.key, item.value);
                break;
            case arguments::listing::null:
                std::fwrite(item.key, 1, std::strlen(item.key) + 1, stdout);
                std::fwrite(item.value, 1, std::strlen(item.value) + 1, stdout);
                break;
            case arguments::listing::json:
                if (headers) {
                    std::printf("{\"section\":%s,",
                                zel_tool::json_string(std::string(it.section())).c_str());
                } else {
                    std::fputc('{', stdout);
                }
                std::printf("\"key\":%s,\"value\":%s}\n", zel_tool::json_string(item.key).c_str(),
                            zel_tool::json_string(item.value).c_str());
                break;
        }
        if (std::ferror(stdout)) break;
    }
    return ok;
}

int run_count(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("count", args, 2, doc); status != ok) return status;
    std::size_t n = doc.size();
    if (args.section) {
        n = 0;
        for (auto it = doc.begin(); it != doc.end(); ++it) n += in_target(args, it);
    }
    std::printf("%zu\n", n);
    return ok;
}

// ---- Editing commands --------------------------------------------------------

// An edit in progress: the document, and for a preview the bytes it came
// from (empty, and `created`, when the file does not exist yet).
// For an edit that rewrites lines (see rewrites_lines), `before` holds the
// file's bytes when `before_known`.
struct edit {
    std::string path;
    zel::document doc;
    std::string before;
    bool before_known = false;
    bool created = false;
    std::vector<std::string> notes;  // said on standard error once it is done
};

// Each line keeps its layout; with --eol, every line gets that ending, so
// only the endings that differ change.
std::uint32_t edit_options(const arguments &args) {
    const std::uint32_t options = args.options | ZEL_KEEP_EOL;
    return args.have_eol ? options | ZEL_REWRITE_EOL : options;
}

// Whether the write may change the file where no pair changed.
bool rewrites_lines(const arguments &args) {
    return args.have_eol || (args.options & (ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES));
}

// Whether `bytes` parse into the document that `doc` was loaded as: the
// same text written back under the edit's options.
bool same_document(const std::string &bytes, const zel::document &doc, const arguments &args) {
    std::error_code ec;
    const zel::document copy = zel::document::parse(bytes, edit_options(args), args.verbatim, ec);
    std::string a, b;
    return !ec && document_text(copy, a) == 0 && document_text(doc, b) == 0 && a == b;
}

// Whether the edit changes the file.  Where lines are rewritten, its bytes
// tell; else whether a pair changed, `pairs_changed`.
bool edit_changes(const arguments &args, const edit &e, bool pairs_changed) {
    if (e.created) return true;
    if (!rewrites_lines(args)) return pairs_changed;
    std::string after;
    if (!e.before_known || document_text(e.doc, after) != 0) return true;
    return after != e.before;
}

// The number of the line that starts at `at` in `text` (from 1): one more
// than the line endings before it, a CR LF counting once.
std::size_t line_number(std::string_view text, std::size_t at) {
    std::size_t number = 1;
    for (std::size_t i = 0; i < at; i++) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            number++;
    }
    return number;
}

// The number of the first line of `text` on which KEY stands as a setting
// without '=': after any blanks, the key, then blanks, then more text, and
// no '=' on the line ("PermitRootLogin yes"); 0 when no line does.  The key
// is matched without its blanks, byte for byte or, with --ignore-case,
// ignoring case.
std::size_t line_without_equals(std::string_view text, const std::string &key,
                                const arguments &args) {
    const std::size_t first = key.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    const std::string_view name =
        std::string_view(key).substr(first, key.find_last_not_of(" \t") - first + 1);
    for (std::size_t start = 0, number = 1; start < text.size(); number++) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (line.find('=') != std::string_view::npos) continue;
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.size() <= name.size() || (line[name.size()] != ' ' && line[name.size()] != '\t'))
            continue;
        const bool same = args.ignore_case
                              ? strncasecmp(line.data(), name.data(), name.size()) == 0
                              : line.compare(0, name.size(), name) == 0;
        if (same && line.find_first_not_of(" \t", name.size()) != std::string_view::npos)
            return number;
    }
    return 0;
}

// The lines of a document's text that hold no '=', under every way they
// could start as line_without_equals reads them: each prefix, past the
// leading blanks, that ends before a blank and has more than blanks after
// it (folded with tolower() when case is ignored, as strncasecmp compares),
// with the number of the first such line.  Lines starting with '#' are left
// out: no key can start with it.
struct bare_lines {
    std::string text;  // the document written out
    std::unordered_map<std::string, std::size_t> first_line;
};

std::string folded(std::string_view s, const arguments &args) {
    std::string f(s);
    if (args.ignore_case) {
        for (char &c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return f;
}

void index_bare_lines(bare_lines &b, const arguments &args) {
    const std::string_view text = b.text;
    for (std::size_t start = 0, number = 1; start < text.size(); number++) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (line.find('=') != std::string_view::npos) continue;
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.empty() || line[0] == '#') continue;
        const std::size_t last = line.find_last_not_of(" \t");
        for (std::size_t at = 1; at < last; at++) {
            if ((line[at] == ' ' || line[at] == '\t') && line[at - 1] != ' ' && line[at - 1] != '\t') {
                b.first_line.emplace(folded(line.substr(0, at), args), number);
            }
        }
    }
}

// line_without_equals through the index of `b`.
std::size_t bare_line(const bare_lines &b, const std::string &key, const arguments &args) {
    const std::size_t first = key.find_first_not_of(" \t");
    if (first == std::string::npos) return 0;
    if (key[first] == '#') return line_without_equals(b.text, key, args);
    const std::string_view name =
        std::string_view(key).substr(first, key.find_last_not_of(" \t") - first + 1);
    const auto it = b.first_line.find(folded(name, args));
    return it != b.first_line.end() ? it->second : 0;
}

// The pairs of KEY in the section the calls act on.
std::size_t count_copies(zel::document &doc, const arguments &args, const std::string &key) {
    zel::document::key_walk walk = copies_in_target(doc, args, key);
    std::size_t n = 0;
    while (walk.next() != nullptr) n++;
    return n;
}

// The line of the first pair of KEY in the section the calls act on, as the
// document is written now; 0 when it cannot be told.  The library finds the
// pair: a copy of the document gets a value found nowhere in its text, and
// the line that holds it is the one.
std::size_t line_of_first(const zel::document &doc, const arguments &args,
                          const std::string &key) {
    std::string text;
    if (document_text(doc, text) != 0) return 0;
    const std::string mark = unused_mark(text);
    std::error_code ec;
    zel::document copy = zel::document::parse(text, edit_options(args), args.verbatim, ec);
    if (ec || set_pair(copy, args, key, mark)) return 0;
    std::string marked;
    if (document_text(copy, marked) != 0) return 0;
    const std::size_t at = marked.find(mark);
    return at == std::string::npos ? 0 : line_number(marked, at);
}

// Notes, unless --quiet or --all, that KEY has more than one pair in the
// section edited, and that the edit (`done`: "changed", "removed") takes
// the first.
void note_copies(const arguments &args, edit &e, const std::string &key, const char *done) {
    if (args.quiet || args.all) return;
    const std::size_t copies = count_copies(e.doc, args, key);
    if (copies < 2) return;
    const std::size_t line = line_of_first(e.doc, args, key);
    e.notes.push_back(key + " appears " + std::to_string(copies) + " times; " + done +
                      " the first" + (line != 0 ? " (line " + std::to_string(line) + ")" : "") +
                      "; --all for every copy");
}

void print_notes(const edit &e) {
    for (const std::string &note : e.notes) fail(display_name(e.path), note, ok);
}

int finish_or_preview(const arguments &args, edit &e, bool changed);

// Creates FILE, empty, with mode 0666 less the umask; one made at the same
// time by another program is as good.
int create_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
    if (fd >= 0) ::close(fd);
    return 0;
}

// The path of the journal of a journaled commit: ".NAME.zel-journal" beside
// the file NAME.
std::string journal_path(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, base) + "." + path.substr(base) + ".zel-journal";
}

// What stands at the journal's path of FILE ("a directory", "a FIFO", ...),
// or nothing.
std::optional<std::string> at_journal_path(const std::string &path) {
    struct stat st;
    if (::lstat(journal_path(path).c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "a device";
    return st.st_uid == ::geteuid() ? "a file" : "a file of another user";
}

bool has_journal(const std::string &path) { return at_journal_path(path).has_value(); }

// Says on standard error that something stands at the journal's path of
// FILE that the load just made did not apply, so that a plain edit does not
// pass over it in silence.
void note_journal_left(const arguments &args, const std::string &path) {
    const std::optional<std::string> what = at_journal_path(path);
    if (!what) return;
    const std::string why = args.no_lock
                                ? "without the lock it is not applied, and the file may be "
                                  "partly rewritten by an edit cut short"
                                : "it is no journal of this file that could be applied, and was "
                                  "left as it is";
    std::fprintf(stderr, "zel: %s: note: %s stands at %s: %s\n", path.c_str(), what->c_str(),
                 journal_path(path).c_str(), why.c_str());
}

// Reads FILE for a preview (see read_file) and parses it; a missing file
// that set would create reads as empty.
int load_for_preview(const arguments &args, bool setting, edit &e) {
    // A journal left by a journaled edit cut short will be written over the
    // file by the next one, before its edits: the bytes read here would not
    // be what that edit starts from.
    if ((args.options & ZEL_JOURNAL) && has_journal(e.path)) {
        return fail(e.path,
                    "a journal of an edit cut short stands beside it; no preview until an "
                    "edit with --journal finishes it",
                    file_error);
    }
    const int err = read_file(e.path, args, e.before);
    e.before_known = err == 0 || err == ENOENT;
    if (err == ENOENT && args.existing)
        return absent(args, e.path, "no such file (nothing is created with --existing)");
    e.created = err == ENOENT && setting;
    if (err != 0 && !e.created) {
        return fail(display_name(e.path),
                    reason(std::error_code(err, std::generic_category()), not_plain), file_error);
    }
    std::error_code ec;
    e.doc = zel::document::parse(e.before, edit_options(args), args.verbatim, ec);
    if (ec) return fail(display_name(e.path), reason(ec, nul_byte), file_error);
    return ok;
}

// Loads FILE for an edit with the library's exclusive lock (unless
// --no-lock).  set creates a missing file, unless --existing (run_set has
// made sure that every pair will be accepted).
//
// An edit that rewrites lines first reads the file's bytes (see read_file),
// to tell afterwards whether its write changes them.  They count only when
// they make the document the library then loads: the file may change
// between the two reads.
int load_for_editing(const arguments &args, bool setting, edit &e) {
    if (args.preview != arguments::preview_mode::none) return load_for_preview(args, setting, e);
    if (rewrites_lines(args)) e.before_known = read_file(e.path, args, e.before) == 0;
    std::error_code ec = open_document(e.path, edit_options(args), args, e.doc);
    if (ec == std::errc::no_such_file_or_directory && args.existing)
        return absent(args, e.path, "no such file (nothing is created with --existing)");
    if (ec == std::errc::no_such_file_or_directory && setting) {
        if (int err = create_file(e.path); err != 0)
            return fail(e.path, std::strerror(err), file_error);
        e.created = true;
        ec = open_document(e.path, edit_options(args), args, e.doc);
    }
    if (ec) return fail(e.path, reason(ec, not_plain_or_nul), file_error);
    if (e.before_known) e.before_known = same_document(e.before, e.doc, args);
    // A journaled edit refuses what stands there when it commits.
    if (!(args.options & ZEL_JOURNAL)) note_journal_left(args, e.path);
    return ok;
}

// Chooses the ending of added pairs: --eol, else the ending of the first
// line that has one in the document as loaded (as it would be written, so
// a dropped line does not count).  Looked for only when a key will be added.
int choose_default_eol(const arguments &args, edit &e, bool adds) {
    zel::eol ending = args.eol;
    if (!args.have_eol) {
        if (!adds) return ok;
        ending = first_ending(e.doc);
    }
    if (std::error_code ec = e.doc.set_default_eol(ending))
        return fail(e.path, ec.message(), file_error);
    return ok;
}

int set_failed(const std::string &path, const std::string &key, const std::error_code &ec) {
    if (ec == std::errc::invalid_argument)
        return fail(path,
                    "cannot set '" + key + "': " + ec.message() +
                        " (CR or LF in key or value, '=' in key, key starting with '#', or"
                        " key starting with '[' whose value ends with ']')",
                    refused);
    return fail(path, "cannot set '" + key + "': " + ec.message(), file_error);
}

// Exit status 2 for a new key without --section in a file whose pairs all
// stand in sections: a key added before the first header would be outside
// every section, which the programs that read such files refuse or ignore.
int section_needed(const edit &e, const std::string &key, const std::vector<std::string> &where,
                   const section_list &list) {
    std::string known = "the file's sections: " + bracketed(list.named);
    if (!where.empty()) {
        known = "the key is in " + bracketed(where);
    } else if (list.named.empty()) {
        known = "the file has headers and no pair yet";
    }
    return fail(display_name(e.path),
                "a new key '" + key + "' needs a section, as no pair stands before the first "
                "header (" + known +
                    "): use --section NAME, or --section '' to add it before the first header",
                usage_error);
}

// Whether a key that is not in the section the calls act on may be added
// there: a status that refuses it, or ok.
int check_new_key(const arguments &args, edit &e, const std::string &key, const section_list &list,
                  std::optional<bare_lines> &text) {
    const std::vector<std::string> where = sections_holding(e.doc, key, args, list);
    const bool top_needs_section =
        has_sections(args) && !args.section && !list.top && has_headers(e.doc, list, args);
    if (top_needs_section && !args.existing) return section_needed(e, key, where, list);
    if (!where.empty()) return in_other_sections(args, e.path, key, where);
    if (args.existing)
        return absent(args, e.path,
                      "key '" + key + "' not found (nothing is added with --existing)");
    // A section that differs from one of the file's only in case is another
    // section to the library, and a mistake to the reader.
    if (const std::string hint = has_sections(args) ? did_you_mean(list, args) : "";
        !hint.empty() && !target_exists(e.doc, list, args)) {
        return fail(display_name(e.path),
                    "no section [" + target_section(args) + "]" + hint +
                        " (not made: section names compare byte for byte, as keys do)",
                    usage_error);
    }
    if (args.force) return ok;
    if (!text) {
        text.emplace();
        if (int err = document_text(e.doc, text->text); err != 0)
            return fail(e.path, "cannot read the document: " + std::string(std::strerror(err)),
                        file_error);
        index_bare_lines(*text, args);
    }
    if (const std::size_t line = bare_line(*text, key, args); line != 0) {
        return fail(display_name(e.path),
                    "line " + std::to_string(line) + ": this line sets the key without '='; the "
                    "file may not be a key=value file (--force adds '" + key + "' anyway)",
                    refused);
    }
    return ok;
}

// With --all, one walk of KEY's copies in the section acted on
// (zel_enum_key): the first takes `value` and the others go, or, for a null
// `value`, every copy goes (`*removed` set when one did).
std::error_code walk_copies(edit &e, const arguments &args, const std::string &key,
                            const char *value, bool *removed) {
    const std::string section = target_section(args);
    errno = 0;
    zel_enum *cursor =
        zel_enum_key(e.doc.handle(), has_sections(args) ? section.c_str() : nullptr, key.c_str());
    if (cursor == nullptr) return std::error_code(errno != 0 ? errno : ENOMEM, std::generic_category());
    zel_item *item = nullptr;
    int rc = 0;
    for (bool first = true; rc == 0 && zel_enum_next(cursor, &item) == 0; first = false) {
        rc = value != nullptr && first ? zel_enum_set(cursor, value) : zel_enum_unset(cursor);
        if (removed != nullptr) *removed = true;
    }
    zel_enum_end(cursor);
    return std::error_code(-rc, std::generic_category());
}

// Sets every KEY VALUE pair; with --all, the first copy of a key takes the
// value and the others go (a removed pair revives at its own line when set).
// A new key is checked first (check_new_key) against the document as
// loaded.
int apply_sets(const arguments &args, edit &e) {
    const std::vector<std::string> &pos = args.positional;
    const section_list list = sections_of(e.doc, args);
    std::optional<bare_lines> text;  // the document written out, once needed
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        const std::string &key = pos[i];
        const bool found = lookup(e.doc, args, key).has_value();
        if (!found) {
            if (int status = check_new_key(args, e, key, list, text); status != ok) return status;
        }
        note_copies(args, e, key, "changed");
        if (args.all && found) {
            if (std::error_code ec = walk_copies(e, args, key, pos[i + 1].c_str(), nullptr))
                return set_failed(e.path, key, ec);
            continue;
        }
        if (std::error_code ec = set_pair(e.doc, args, key, pos[i + 1]))
            return set_failed(e.path, key, ec);
    }
    return ok;
}

// Removes every KEY (with --all, every copy of it); `changed` says whether
// any pair went.
int apply_unsets(const arguments &args, edit &e, bool &changed) {
    const std::vector<std::string> &pos = args.positional;
    std::optional<section_list> list;  // made once a key is missing
    for (std::size_t i = 2; i < pos.size(); i++) {
        if (!lookup(e.doc, args, pos[i])) {
            if (!list) list = sections_of(e.doc, args);
            const std::vector<std::string> where = sections_holding(e.doc, pos[i], args, *list);
            if (!where.empty()) return in_other_sections(args, e.path, pos[i], where);
        }
        note_copies(args, e, pos[i], "removed");
        std::error_code ec;
        if (args.all) {
            ec = walk_copies(e, args, pos[i], nullptr, &changed);
        } else if (lookup(e.doc, args, pos[i])) {
            changed = true;
            ec = unset_pair(e.doc, args, pos[i]);
        }
        if (ec) return fail(e.path, "cannot unset '" + pos[i] + "': " + ec.message(), file_error);
    }
    return ok;
}

// Whether set would refuse a pair as unsafe, tried on an empty document in
// memory before the file is read: so that no file is created for a command
// that then fails, and an unsafe pair is refused as such (exit 4) wherever
// it would go.
int refused_pair(const arguments &args, const std::string &path) {
    // Only the pairs themselves are judged here, not where they would go.
    arguments pairs_only = args;
    pairs_only.existing = false;
    pairs_only.force = true;
    pairs_only.section = target_section(args);
    edit trial;
    trial.path = path;
    std::error_code ec;
    trial.doc = zel::document::parse("", edit_options(args), args.verbatim, ec);
    if (ec) return fail(path, ec.message(), file_error);
    return apply_sets(pairs_only, trial);
}

// Writes the edit back (with --changed, saying whether it changed the
// file), or for a preview prints it: the document the file would hold, or
// the change as a unified diff, exiting 1 when it differs from the file.
// Nothing is written when nothing changed.  The notes are said once it is
// done.
int finish_edit(const arguments &args, edit &e, bool changed) {
    const int status = finish_or_preview(args, e, changed);
    if (status == ok) print_notes(e);
    if (status == ok && args.report_change && args.preview == arguments::preview_mode::none)
        std::puts(changed ? "changed" : "unchanged");
    if (status == ok && changed && args.preview != arguments::preview_mode::none)
        return would_change;
    return status;
}

int finish_or_preview(const arguments &args, edit &e, bool changed) {
    switch (args.preview) {
        case arguments::preview_mode::none:
            if (!changed) return ok;
            if (std::error_code ec = e.doc.commit()) {
                // What stands at the journal's path and may not be removed
                // fails a journaled edit before it writes.
                const int err = ec.value();
                const std::optional<std::string> what = at_journal_path(e.path);
                if ((args.options & ZEL_JOURNAL) && what &&
                    (err == EISDIR || err == EEXIST || err == EPERM || err == EACCES)) {
                    return fail(journal_path(e.path),
                                *what + " stands at the journal's path and cannot be removed (" +
                                    ec.message() + "); nothing was written",
                                file_error);
                }
                return fail(e.path, "cannot write: " + ec.message(), file_error);
            }
            return ok;
        case arguments::preview_mode::dry_run:
            if (!changed) {
                std::fwrite(e.before.data(), 1, e.before.size(), stdout);
                return ok;
            }
            if (std::fflush(stdout) != 0) return ok;  // reported on the way out
            if (int rc = zel_write_to(e.doc.handle(), STDOUT_FILENO); rc != 0)
                return fail("standard output", std::strerror(-rc), file_error);
            return ok;
        case arguments::preview_mode::diff: {
            if (!changed) return ok;
            std::string after;
            if (int err = document_text(e.doc, after); err != 0)
                return fail(e.path, "cannot show the change: " + std::string(std::strerror(err)),
                            file_error);
            const std::string name = display_name(e.path);
            const std::string diff =
                zel_tool::unified_diff(e.before, after, e.created ? "/dev/null" : name, name);
            std::fwrite(diff.data(), 1, diff.size(), stdout);
            return ok;
        }
    }
    return ok;
}

// An editing command needs FILE; only a preview can read standard input.
int check_edit_file(const char *command, const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (pos.size() < 2) return usage(std::string(command) + ": missing FILE");
    if (pos[1] == "-" && args.preview == arguments::preview_mode::none)
        return usage(std::string(command) +
                     ": FILE cannot be standard input (but with --dry-run or --diff)");
    if (args.report_change && args.preview != arguments::preview_mode::none)
        return usage(std::string("options '--changed' and '") +
                     (args.preview == arguments::preview_mode::diff ? "--diff" : "--dry-run") +
                     "' exclude each other (their exit status tells)");
    return ok;
}

int run_dialect_set(const arguments &args, edit &e);
int run_dialect_unset(const arguments &args, edit &e);

int run_set(const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (int status = check_edit_file("set", args); status != ok) return status;
    if (pos.size() < 4) return usage("set: missing KEY VALUE");
    if (pos.size() % 2 != 0) return usage("set: KEY '" + pos.back() + "' has no VALUE");
    if (int status = refused_pair(args, pos[1]); status != ok) return status;
    edit e;
    e.path = pos[1];
    if (int status = load_for_editing(args, true, e); status != ok) return status;
    if (dialected(args)) return run_dialect_set(args, e);
    // What each key reads before the sets: a set that leaves every key as
    // it was, and no pair gone, writes nothing.
    const std::size_t pairs_before = e.doc.size();
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    bool adds = false;
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        const std::optional<std::string_view> value = lookup(e.doc, args, pos[i]);
        before.emplace_back(pos[i], value ? std::optional<std::string>(*value) : std::nullopt);
        adds = adds || !value;
    }
    if (int status = choose_default_eol(args, e, adds); status != ok) return status;
    if (int status = apply_sets(args, e); status != ok) return status;
    bool changed = e.doc.size() != pairs_before;
    for (const auto &[key, value] : before) changed = changed || lookup(e.doc, args, key) != value;
    return finish_edit(args, e, edit_changes(args, e, changed));
}

int run_unset(const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (int status = check_edit_file("unset", args); status != ok) return status;
    if (pos.size() < 3) return usage("unset: missing KEY");
    edit e;
    e.path = pos[1];
    if (int status = load_for_editing(args, false, e); status != ok) return status;
    if (int status = choose_default_eol(args, e, false); status != ok) return status;
    if (dialected(args)) return run_dialect_unset(args, e);
    bool changed = false;
    if (int status = apply_unsets(args, e, changed); status != ok) return status;
    return finish_edit(args, e, edit_changes(args, e, changed));
}

// ---- Dialects ----------------------------------------------------------------
//
// Under a dialect other than plain the tool matches keys and sections as the
// file's program does (tools/dialect.hpp), walking the pairs, reads values
// as that program reads them, writes them as it would, and acts on a key's
// last copy where the program takes the last.  Each pair is changed through
// a cursor that handed it out (zel_enum_set, zel_enum_unset), and another
// copy is added with zel_add_in.

bool dialected(const arguments &args) { return args.reads_as != zel_tool::Dialect::plain; }

// A key as asked for: under git, a dotted name ("core.editor",
// "remote.origin.url") without --section names its section.
struct asked_key {
    std::optional<std::string> section;  // git: "section" or "section.subsection"
    std::string key;
};

asked_key asked_for(const arguments &args, const std::string &key) {
    asked_key a{args.section, key};
    zel_tool::GitSection s;
    std::string k;
    if (args.reads_as == zel_tool::Dialect::git && !args.section && has_sections(args) &&
        zel_tool::git_name(key, s, k)) {
        a.section = s.section + (s.has_subsection ? "." + s.subsection : "");
        a.key = k;
    }
    return a;
}

bool in_asked_section(const arguments &args, const asked_key &a, std::string_view section) {
    if (!has_sections(args)) return true;
    const std::string want = a.section.value_or("");
    if (want.empty()) return section.empty();
    return !section.empty() && zel_tool::same_section(args.reads_as, section, want);
}

bool names_key(const arguments &args, const asked_key &a, const char *key) {
    return zel_tool::same_key(args.reads_as, zel_tool::key_named(args.reads_as, key), a.key);
}

// The copies of a key in its section, in the order of the walk, with the
// name of the section they stand in.
struct copy_of_key {
    const zel_item *item;
    std::string section;
};

std::vector<copy_of_key> dialect_copies(const zel::document &doc, const arguments &args,
                                        const asked_key &a) {
    std::vector<copy_of_key> found;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (in_asked_section(args, a, it.section()) && names_key(args, a, it->key))
            found.push_back({&*it, std::string(it.section())});
    }
    return found;
}

// The copy a command acts on: the last where the program takes the last.
const copy_of_key &counted_copy(const arguments &args, const std::vector<copy_of_key> &copies) {
    return zel_tool::dialect_rules(args.reads_as).last_copy ? copies.back() : copies.front();
}

// Sets (or, for a null value, removes) the pair `target` through a cursor
// that hands it out.  0 or a negated errno.
int edit_pair(zel::document &doc, const zel_item *target, const char *value) {
    zel_enum *cursor = zel_enum_init(doc.handle());
    if (cursor == nullptr) return -ENOMEM;
    zel_item *item = nullptr;
    int rc = -ENOENT;
    while (zel_enum_next(cursor, &item) == 0) {
        if (item != target) continue;
        rc = value != nullptr ? zel_enum_set(cursor, value) : zel_enum_unset(cursor);
        break;
    }
    zel_enum_end(cursor);
    return rc;
}

// A value read as the dialect reads it (as stored with --raw), and the note
// said when it is printed as written.
std::string dialect_value(const arguments &args, const std::string &path, const char *key,
                          const char *stored, int &status) {
    status = ok;
    if (args.raw) return stored;
    const zel_tool::Reading r = zel_tool::read_value(args.reads_as, stored);
    if (r.refused) {
        status = fail(display_name(path), std::string("'") + key + "': " + r.note, refused);
        return "";
    }
    if (!r.note.empty())
        fail(display_name(path), std::string("'") + key + "' printed as written: " + r.note, ok);
    return r.value;
}

int run_dialect_get(const arguments &args, const zel::document &doc) {
    const std::string &path = args.positional[1];
    const asked_key a = asked_for(args, args.positional[2]);
    const std::vector<copy_of_key> copies = dialect_copies(doc, args, a);
    if (copies.empty()) {
        if (args.fallback) {
            print_value(*args.fallback);
            return ok;
        }
        // A section asked for that neither a pair nor a header stands for.
        if (has_sections(args) && args.section && !args.section->empty()) {
            const asked_key section_only{args.section, ""};
            bool held = false;
            for (auto it = doc.begin(); it != doc.end() && !held; ++it)
                held = in_asked_section(args, section_only, it.section());
            const section_list list = sections_of(doc, args);
            if (!held && !target_exists(doc, list, args)) {
                if (!args.quiet)
                    std::fprintf(stderr, "zel: %s\n", no_section(list, args, path).c_str());
                return not_found;
            }
        }
        return absent(args, display_name(path), "key '" + args.positional[2] + "' not found");
    }
    if (args.all) {
        for (const copy_of_key &c : copies) {
            int status;
            const std::string v = dialect_value(args, path, c.item->key, c.item->value, status);
            if (status != ok) return status;
            print_value(v);
        }
        return ok;
    }
    const copy_of_key &c = counted_copy(args, copies);
    int status;
    const std::string v = dialect_value(args, path, c.item->key, c.item->value, status);
    if (status == ok) print_value(v);
    return status;
}

int run_dialect_list(const arguments &args, const zel::document &doc) {
    const std::string &path = args.positional[1];
    const bool whole = has_sections(args) && !args.section;
    bool headers = false;
    if (whole && args.list_as == arguments::listing::json) {
        for (auto it = doc.begin(); it != doc.end() && !headers; ++it) headers = !it.section().empty();
    }
    const asked_key section_only{args.section, ""};
    std::optional<std::string> shown;
    int result = ok;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (args.section && !in_asked_section(args, section_only, it.section())) continue;
        const std::string_view named = zel_tool::key_named(args.reads_as, it->key);
        const std::string key(named.empty() ? std::string_view(it->key) : named);
        int status;
        const std::string value = dialect_value(args, path, it->key, it->value, status);
        if (status != ok) {
            result = status;
            continue;
        }
        switch (args.list_as) {
            case arguments::listing::pairs:
                if (whole && (shown ? *shown != it.section() : !it.section().empty()))
                    std::printf("[%s]\n", std::string(it.section()).c_str());
                shown = std::string(it.section());
                std::printf("%s=", key.c_str());
                std::fwrite(value.data(), 1, value.size(), stdout);
                std::fputc('\n', stdout);
                break;
            case arguments::listing::null:
                std::fwrite(key.c_str(), 1, key.size() + 1, stdout);
                std::fwrite(value.c_str(), 1, value.size() + 1, stdout);
                break;
            case arguments::listing::json:
                if (headers) {
                    std::printf("{\"section\":%s,",
                                zel_tool::json_string(std::string(it.section())).c_str());
                } else {
                    std::fputc('{', stdout);
                }
                std::printf("\"key\":%s,\"value\":%s}\n", zel_tool::json_string(key).c_str(),
                            zel_tool::json_string(value).c_str());
                break;
        }
        if (std::ferror(stdout)) break;
    }
    return result;
}

// The header text of the section a new pair of `a` goes to: the name of a
// header of the file that opens it, else the one a new header gets (git:
// 'remote "origin"').
std::string header_for(const zel::document &doc, const arguments &args, const asked_key &a) {
    const std::string want = a.section.value_or("");
    if (want.empty()) return "";
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.section().empty() && zel_tool::same_section(args.reads_as, it.section(), want))
            return std::string(it.section());
    }
    if (args.reads_as != zel_tool::Dialect::git) return want;
    const std::size_t dot = want.find('.');
    if (dot == std::string::npos) return want;
    std::string header = want.substr(0, dot) + " \"";
    for (char c : want.substr(dot + 1)) {
        if (c == '"' || c == '\\') header += '\\';
        header += c;
    }
    return header + "\"";
}

int dialect_set_failed(const edit &e, const std::string &key, int rc) {
    return set_failed(e.path, key, std::error_code(-rc, std::generic_category()));
}

// One KEY VALUE of set under a dialect.
int dialect_set_one(const arguments &args, edit &e, const std::string &name,
                    const std::string &value) {
    const zel_tool::DialectRules rules = zel_tool::dialect_rules(args.reads_as);
    const asked_key a = asked_for(args, name);
    const std::vector<copy_of_key> copies = dialect_copies(e.doc, args, a);
    std::string stored, why;
    if (args.add || copies.empty()) {
        if (!zel_tool::write_value(args.reads_as, value, nullptr, stored, why))
            return fail(display_name(e.path), "cannot set '" + name + "': " + why, refused);
        if (copies.empty()) {
            // A new key is checked as without a dialect, in the section
            // that a git name names.
            arguments scoped = args;
            if (a.section) scoped.section = header_for(e.doc, args, a);
            std::optional<bare_lines> text;
            if (int status = check_new_key(scoped, e, a.key, sections_of(e.doc, scoped), text);
                status != ok)
                return status;
        }
        const int rc = has_sections(args)
                           ? zel_add_in(e.doc.handle(), header_for(e.doc, args, a).c_str(),
                                        a.key.c_str(), stored.c_str())
                           : zel_add(e.doc.handle(), a.key.c_str(), stored.c_str());
        return rc == 0 ? ok : dialect_set_failed(e, name, rc);
    }
    if (copies.size() > 1 && rules.one_copy_to_set && !args.all)
        return fail(display_name(e.path),
                    "'" + name + "' has " + std::to_string(copies.size()) + " copies, and " +
                        zel_tool::dialect_name(args.reads_as) +
                        " would not know which one to change: --all sets it once in place of "
                        "them all, --add adds another",
                    usage_error);
    const copy_of_key &target = counted_copy(args, copies);
    const std::string_view old = target.item->value;
    if (!zel_tool::write_value(args.reads_as, value, &old, stored, why))
        return fail(display_name(e.path), "cannot set '" + name + "': " + why, refused);
    if (int rc = edit_pair(e.doc, target.item, stored.c_str()); rc != 0)
        return dialect_set_failed(e, name, rc);
    if (args.all) {
        for (const copy_of_key &c : copies) {
            if (&c == &target) continue;
            if (int rc = edit_pair(e.doc, c.item, nullptr); rc != 0)
                return dialect_set_failed(e, name, rc);
        }
    }
    return ok;
}

int run_dialect_set(const arguments &args, edit &e) {
    const std::vector<std::string> &pos = args.positional;
    std::string before;
    if (int err = document_text(e.doc, before); err != 0)
        return fail(e.path, std::strerror(err), file_error);
    if (int status = choose_default_eol(args, e, true); status != ok) return status;
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        if (int status = dialect_set_one(args, e, pos[i], pos[i + 1]); status != ok) return status;
    }
    std::string after;
    if (int err = document_text(e.doc, after); err != 0)
        return fail(e.path, std::strerror(err), file_error);
    return finish_edit(args, e, edit_changes(args, e, after != before));
}

int run_dialect_unset(const arguments &args, edit &e) {
    const zel_tool::DialectRules rules = zel_tool::dialect_rules(args.reads_as);
    bool changed = false;
    for (std::size_t i = 2; i < args.positional.size(); i++) {
        const std::string &name = args.positional[i];
        const std::vector<copy_of_key> copies = dialect_copies(e.doc, args, asked_for(args, name));
        if (copies.empty()) continue;
        if (copies.size() > 1 && rules.one_copy_to_set && !args.all)
            return fail(display_name(e.path),
                        "'" + name + "' has " + std::to_string(copies.size()) +
                            " copies: --all removes them all",
                        usage_error);
        // Where the last copy counts, removing it alone would let an
        // earlier one count: every copy goes.
        for (const copy_of_key &c : copies) {
            if (int rc = edit_pair(e.doc, c.item, nullptr); rc != 0)
                return fail(e.path, "cannot unset '" + name + "': " + std::strerror(-rc), file_error);
            changed = true;
            if (!args.all && !rules.last_copy) break;
        }
    }
    return finish_edit(args, e, edit_changes(args, e, changed));
}

struct command {
    const char *name;
    command_bit bit;
    int (*run)(const arguments &args);
    const char *help;
};

constexpr command commands[] = {
    {"get", get_bit, run_get,
     "usage: zel [OPTION]... get FILE KEY\n"
     "Print the value of the first pair whose key matches KEY, and a newline;\n"
     "with --all, the value of every pair of KEY in file order.  Exits 1,\n"
     "printing nothing on standard output, when no pair of the section matches\n"
     "or the file has no such section (\"no section [x] in FILE\"); with\n"
     "--default, prints VALUE and exits 0 instead.  FILE may be - for standard\n"
     "input.  The file is only read, under a shared lock unless --no-lock is\n"
     "given.\n"},
    {"list", list_bit, run_list,
     "usage: zel [OPTION]... list FILE\n"
     "Print every pair as key=value, one a line, in file order, each section's\n"
     "pairs under its [section] line (with --section, that section's alone);\n"
     "with --null or --json, in a form that any key and value survive.  FILE may be - for\n"
     "standard input.  The file is only read, under a shared lock unless\n"
     "--no-lock is given.\n"},
    {"count", count_bit, run_count,
     "usage: zel [OPTION]... count FILE\n"
     "Print the number of pairs.  FILE may be - for standard input.  The file\n"
     "is only read, under a shared lock unless --no-lock is given.\n"},
    {"set", set_bit, run_set,
     "usage: zel [OPTION]... set FILE KEY VALUE [KEY VALUE]...\n"
     "Set each KEY to VALUE: an existing pair changes at its own line (the\n"
     "first of several, with a note on standard error), a new key is added\n"
     "after the last line (with --section, after the section's last pair, or in\n"
     "a new section at the end), spelt as the pair before it; a missing FILE is\n"
     "created (mode 0666 less the umask) unless --existing is given.  The file\n"
     "is written once, and only when every pair was accepted; a key or value\n"
     "holding CR or LF, a key holding '=' or starting with '#' is refused\n"
     "(exit 4), and so is a new key that a line already sets without '='\n"
     "(\"Key value\", unless --force); a new key in a file whose pairs all stand\n"
     "in sections needs --section, and a section named as one of the file's but\n"
     "for case is refused (exit 2).  Nothing is written then.  When every key\n"
     "already had its value, the file is not written at all.  Takes the\n"
     "exclusive lock on FILE unless --no-lock is given.  With --dry-run or\n"
     "--diff nothing is written, FILE may be -, and the exit status is 1 when\n"
     "the file would change, 0 when not.\n"},
    {"unset", unset_bit, run_unset,
     "usage: zel [OPTION]... unset FILE KEY...\n"
     "Remove the first pair matching each KEY (with --all, every one, else with a\n"
     "note on standard error when there are more); its line is left out.  The\n"
     "file is written once, and not at all when nothing changes.  Absent keys\n"
     "and sections are not an error.  Takes the exclusive lock on FILE unless\n"
     "--no-lock is given.  With --dry-run or --diff nothing is written, FILE may\n"
     "be -, and the exit status is 1 when the file would change, 0 when not.\n"},
};

const command *find_command(std::string_view name) {
    for (const command &c : commands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

}  // namespace

// Prints the help of the tool, or of one command.
int print_help(const command *cmd) {
    if (cmd == nullptr) {
        std::fputs(main_usage, stdout);
        print_options(every_command, true);
        std::fputs(exit_status_help, stdout);
    } else {
        std::fputs(cmd->help, stdout);
        std::fputs("\nOptions:\n", stdout);
        print_options(cmd->bit);
    }
    return ok;
}

// A descriptor 0, 1 or 2 that the caller closed would be the next one that
// open returns: the file being edited would take its place, and error text
// or output could land in it.  Each closed one is opened on /dev/null for
// the other direction, so that using it still fails with EBADF and is
// reported, as it would have been with the descriptor closed.
bool occupy_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open now, so this is the number open returns.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) return false;
    }
    return true;
}

// Whether everything printed reached standard output; reports it if not.
// A preview that would change the file (exit 1) printed it too.
int finish_output(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if ((flushed && !std::ferror(stdout)) || (status != ok && status != would_change))
        return status;
    return fail("standard output", std::strerror(err != 0 ? err : EIO), file_error);
}

int main(int argc, char **argv) {
    if (!occupy_standard_descriptors()) return file_error;
    // Past the file-size limit, a write fails with EFBIG and the commit says
    // so, instead of the process being killed half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    arguments args;
    if (int status = parse_arguments(argc, argv, args); status != ok) return status;
    if (args.version) {
        std::printf("zel (dozizovovu) %s\n", zel_version());
        return finish_output(ok);
    }

    std::string name = args.positional.empty() ? "" : args.positional[0];
    if (name == "help") {
        args.help = true;
        args.positional.erase(args.positional.begin());
        name = args.positional.empty() ? "" : args.positional[0];
    }
    const command *cmd = name.empty() ? nullptr : find_command(name);
    if (!name.empty() && cmd == nullptr) return usage("unknown command '" + name + "'");
    int status;
    if (args.help) {
        status = print_help(cmd);
    } else if (cmd == nullptr) {
        return usage("missing COMMAND");
    } else if (settle_dialect(args), (status = check_options(args, cmd->name, cmd->bit)) != ok) {
        return status;
    } else {
        try {
            status = cmd->run(args);
        } catch (const std::exception &e) {
            return fail(name, e.what(), file_error);
        }
    }
    return finish_output(status);
}
