// zel: read and edit key=value configuration files from the shell, keeping
// comments, blank lines, order and line endings as they stood.
//
// Exit status: 0 success, 1 key not found (get), 2 usage error, 3 file cannot
// be read or written, 4 key or value refused as unsafe.  Every error prints
// one line on standard error.
//
// get, list and count read the file (or standard input) themselves with an
// ordinary read-only open and parse the bytes with zel_load_buf_opt, so they
// work on files the caller may not write and take no lock.  set and unset
// load the file with zel_load_opt (read-write, with the exclusive lock unless
// --no-lock), apply every change in memory, and commit once only when all of
// them were accepted: a refused pair leaves the file untouched.
#include "zel.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

enum exit_code : int {
    ok = 0,
    not_found = 1,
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
    std::uint32_t options = 0;
    zel::key_list verbatim;
    bool have_eol = false;
    zel::eol eol = zel::eol::lf;
    bool no_lock = false;
    bool help = false;
    bool version = false;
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

// One command-line option.  `apply` records it in the arguments and returns
// ok, or reports a usage error and returns its status.
struct option {
    const char *name;    // the long spelling, "--trim"
    const char *alias;   // a short spelling ("-h"), or null
    const char *value;   // what its value is, for help and messages; null for a flag
    unsigned commands;   // the commands it applies to
    bool lenient;        // accepted, and ignored, by the other commands too
    int (*apply)(arguments &args, const std::string &value);
    const char *help;    // lines after the first are indented under it
};

const option options[] = {
    {"--trim", nullptr, nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
         return int(ok);
     },
     "trim blanks around keys and values"},
    {"--trim-keys", nullptr, nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_TRIM_KEYS;
         return int(ok);
     },
     "trim blanks around keys"},
    {"--trim-values", nullptr, nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_TRIM_VALUES;
         return int(ok);
     },
     "trim blanks around values"},
    {"--case-sensitive", nullptr, nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_CASE_SENSITIVE;
         return int(ok);
     },
     "compare keys byte for byte (default: ignore case)"},
    {"--verbatim", nullptr, "KEY", every_command, false,
     [](arguments &a, const std::string &key) {
         a.verbatim.push_back(key);
         return int(ok);
     },
     "never trim the value of KEY (repeatable)"},
    {"--drop-comments", nullptr, nullptr, editing_commands, true,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_DROP_COMMENTS;
         return int(ok);
     },
     "leave out '#' lines when writing"},
    {"--drop-other-lines", nullptr, nullptr, editing_commands, true,
     [](arguments &a, const std::string &) {
         a.options |= ZEL_DROP_OTHER_LINES;
         return int(ok);
     },
     "leave out blank and other non-pair lines when writing"},
    {"--eol", nullptr, "lf|cr|crlf", editing_commands, true, set_eol,
     "end every line so when writing (default: keep\neach line's own ending)"},
    {"--no-lock", nullptr, nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.no_lock = true;
         return int(ok);
     },
     "do not take the lock"},
    {"--help", "-h", nullptr, every_command, false,
     [](arguments &a, const std::string &) {
         a.help = true;
         return int(ok);
     },
     "show this help, or a command's help"},
    // Not a command's option: the tool's own, shown in the tool's help only.
    {"--version", nullptr, nullptr, 0, true,
     [](arguments &a, const std::string &) {
         a.version = true;
         return int(ok);
     },
     "print the version of the library in use"},
};

const option *find_option(std::string_view name) {
    for (const option &o : options) {
        if (name == o.name || (o.alias != nullptr && name == o.alias)) return &o;
    }
    return nullptr;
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
    return ok;
}

// Refuses an option that the command would not use, so that a mistyped
// line fails instead of doing something else than asked.
int check_options(const arguments &args, const char *command, unsigned bit) {
    for (const option *o : args.given) {
        if (!(o->commands & bit) && !o->lenient)
            return usage(std::string("option '") + o->name + "' does not apply to " + command);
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
            std::printf("%.*s\n%*s", static_cast<int>(end), help.data(), static_cast<int>(column), "");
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
    "FILE may be - (standard input) for get, list and count.\n"
    "\n"
    "Options (anywhere before --; 'zel help COMMAND' shows which a command takes):\n";

constexpr const char *exit_status_help =
    "\n"
    "Exit status: 0 success, 1 key not found (get), 2 usage error,\n"
    "3 file cannot be read or written, 4 key or value refused as unsafe.\n"
    "See zel(1).\n";

int fail(const std::string &subject, const std::string &why, int status) {
    std::fprintf(stderr, "zel: %s: %s\n", subject.c_str(), why.c_str());
    return status;
}

// Reads all of FILE, or standard input for "-", with a read-only descriptor.
int read_all(const std::string &path, std::string &text) {
    const bool is_stdin = path == "-";
    const int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    char chunk[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!is_stdin) ::close(fd);
    return err;
}

std::string display_name(const std::string &path) {
    return path == "-" ? "standard input" : path;
}

// The loaders report a NUL byte in the text as EINVAL; say what it means.
std::string load_reason(const std::error_code &ec) {
    if (ec == std::errc::invalid_argument) return "holds a NUL byte, which cannot be written back";
    return ec.message();
}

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

    std::string text;
    if (int err = read_all(path, text); err != 0)
        return fail(display_name(path), std::strerror(err), file_error);
    std::error_code ec;
    doc = zel::document::parse(text, args.options, args.verbatim, ec);
    if (ec) return fail(display_name(path), load_reason(ec), file_error);
    return ok;
}

int run_get(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("get", args, 3, doc); status != ok) return status;
    const std::string &key = args.positional[2];
    const std::optional<std::string_view> value = doc.get(key);
    if (!value) return fail(display_name(args.positional[1]), "key '" + key + "' not found", not_found);
    std::fwrite(value->data(), 1, value->size(), stdout);
    std::fputc('\n', stdout);
    return ok;
}

int run_list(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("list", args, 2, doc); status != ok) return status;
    for (const zel_item &item : doc) std::printf("%s=%s\n", item.key, item.value);
    return ok;
}

int run_count(const arguments &args) {
    zel::document doc;
    if (int status = load_for_reading("count", args, 2, doc); status != ok) return status;
    std::printf("%zu\n", doc.size());
    return ok;
}

// The ending of the first line of FILE that has one, so that pairs added
// while every line keeps its own ending match the file; LF when none.
zel::eol first_line_ending(const std::string &path) {
    std::string text;
    if (read_all(path, text) != 0) return zel::eol::lf;
    const std::size_t at = text.find_first_of("\r\n");
    if (at == std::string::npos || text[at] == '\n') return zel::eol::lf;
    return at + 1 < text.size() && text[at + 1] == '\n' ? zel::eol::crlf : zel::eol::cr;
}

// An editing command needs FILE, and a file it can write back.
int check_edit_file(const char *command, const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (pos.size() < 2) return usage(std::string(command) + ": missing FILE");
    const std::string &path = pos[1];
    if (path == "-") return usage(std::string(command) + ": FILE cannot be standard input");
    return ok;
}

// Loads FILE with the lock (unless --no-lock) and chooses the ending of
// added pairs.
int open_for_editing(const arguments &args, zel::document &doc) {
    const std::string &path = args.positional[1];
    std::uint32_t options = args.options;
    if (!args.no_lock) options |= ZEL_LOCK;
    if (!args.have_eol) options |= ZEL_KEEP_EOL;
    std::error_code ec;
    doc = zel::document::open(path, options, args.verbatim, ec);
    if (ec) return fail(path, load_reason(ec), file_error);
    // Read after the load, so under the lock the bytes are the ones loaded.
    ec = doc.set_default_eol(args.have_eol ? args.eol : first_line_ending(path));
    if (ec) return fail(path, ec.message(), file_error);
    return ok;
}

int commit(const std::string &path, zel::document &doc) {
    if (std::error_code ec = doc.commit()) return fail(path, "cannot write: " + ec.message(), file_error);
    return ok;
}

int run_set(const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (int status = check_edit_file("set", args); status != ok) return status;
    if (pos.size() < 4) return usage("set: missing KEY VALUE");
    if (pos.size() % 2 != 0) return usage("set: KEY '" + pos.back() + "' has no VALUE");
    zel::document doc;
    if (int status = open_for_editing(args, doc); status != ok) return status;
    const std::string &path = pos[1];
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        if (std::error_code ec = doc.set(pos[i], pos[i + 1])) {
            if (ec == std::errc::invalid_argument)
                return fail(path, "cannot set '" + pos[i] + "': " + ec.message() +
                                      " (CR or LF in key or value, '=' in key, "
                                      "or key starting with '#')",
                            refused);
            return fail(path, "cannot set '" + pos[i] + "': " + ec.message(), file_error);
        }
    }
    return commit(path, doc);
}

int run_unset(const arguments &args) {
    const std::vector<std::string> &pos = args.positional;
    if (int status = check_edit_file("unset", args); status != ok) return status;
    if (pos.size() < 3) return usage("unset: missing KEY");
    zel::document doc;
    if (int status = open_for_editing(args, doc); status != ok) return status;
    const std::string &path = pos[1];
    bool changed = false;
    for (std::size_t i = 2; i < pos.size(); i++) {
        if (doc.get(pos[i])) changed = true;
        if (std::error_code ec = doc.unset(pos[i]))
            return fail(path, "cannot unset '" + pos[i] + "': " + ec.message(), file_error);
    }
    return changed ? commit(path, doc) : ok;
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
     "Print the value of the first pair whose key matches KEY, and a newline.\n"
     "Exits 1, printing nothing on standard output, when no pair matches.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"list", list_bit, run_list,
     "usage: zel [OPTION]... list FILE\n"
     "Print every pair as key=value, one a line, in file order.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"count", count_bit, run_count,
     "usage: zel [OPTION]... count FILE\n"
     "Print the number of pairs.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"set", set_bit, run_set,
     "usage: zel [OPTION]... set FILE KEY VALUE [KEY VALUE]...\n"
     "Set each KEY to VALUE: an existing pair changes at its own line, a new key\n"
     "is added after the last line.  The file is written once, and only when\n"
     "every pair was accepted; a key or value holding CR or LF, a key holding '='\n"
     "or starting with '#' is refused (exit 4) and nothing is written.\n"
     "Takes the exclusive lock on FILE unless --no-lock is given.\n"},
    {"unset", unset_bit, run_unset,
     "usage: zel [OPTION]... unset FILE KEY...\n"
     "Remove the first pair matching each KEY; its line is left out.  The file\n"
     "is written once, and not at all when no KEY matched.  Absent keys are\n"
     "not an error.  Takes the exclusive lock on FILE unless --no-lock is given.\n"},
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
int finish_output(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if ((flushed && !std::ferror(stdout)) || status != ok) return status;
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
        return std::fflush(stdout) == 0 ? ok : file_error;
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
    } else if ((status = check_options(args, cmd->name, cmd->bit)) != ok) {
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
