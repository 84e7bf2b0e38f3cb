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

constexpr const char *main_help =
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
    "Options (anywhere before --):\n"
    "  --trim                trim blanks around keys and values\n"
    "  --trim-keys           trim blanks around keys\n"
    "  --trim-values         trim blanks around values\n"
    "  --case-sensitive      compare keys byte for byte (default: ignore case)\n"
    "  --verbatim KEY        never trim the value of KEY (repeatable)\n"
    "  --drop-comments       set/unset: leave out '#' lines when writing\n"
    "  --drop-other-lines    set/unset: leave out blank and other non-pair lines\n"
    "  --eol lf|cr|crlf      set/unset: end every line so (default: keep each\n"
    "                        line's own ending)\n"
    "  --no-lock             set/unset: do not take the exclusive lock\n"
    "  -h, --help            show this help, or a command's help\n"
    "  --version             print the version of the library in use\n"
    "\n"
    "Exit status: 0 success, 1 key not found (get), 2 usage error,\n"
    "3 file cannot be read or written, 4 key or value refused as unsafe.\n"
    "See zel(1).\n";

struct arguments {
    std::uint32_t options = 0;
    zel::key_list verbatim;
    bool have_eol = false;
    zel::eol eol = zel::eol::lf;
    bool no_lock = false;
    bool help = false;
    std::vector<std::string> positional;
};

int usage(const std::string &message) {
    std::fprintf(stderr, "zel: %s (see zel --help)\n", message.c_str());
    return usage_error;
}

// Splits the command line into options and positional words.  Returns -1 on
// success, or the exit status of a usage error already reported.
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
        std::string name = word;
        std::string value;
        bool has_value = false;
        if (const auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
            has_value = true;
        }
        auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        const bool takes_value = name == "--verbatim" || name == "--eol";
        if (has_value && !takes_value) return usage("option '" + name + "' takes no value");
        if (name == "-h" || name == "--help") {
            args.help = true;
        } else if (name == "--version") {
            std::printf("zel (dozizovovu) %s\n", zel_version());
            return std::fflush(stdout) == 0 ? ok : file_error;
        } else if (name == "--trim") {
            args.options |= ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
        } else if (name == "--trim-keys") {
            args.options |= ZEL_TRIM_KEYS;
        } else if (name == "--trim-values") {
            args.options |= ZEL_TRIM_VALUES;
        } else if (name == "--case-sensitive") {
            args.options |= ZEL_CASE_SENSITIVE;
        } else if (name == "--drop-comments") {
            args.options |= ZEL_DROP_COMMENTS;
        } else if (name == "--drop-other-lines") {
            args.options |= ZEL_DROP_OTHER_LINES;
        } else if (name == "--no-lock") {
            args.no_lock = true;
        } else if (name == "--verbatim") {
            if (!take_value()) return usage("option '--verbatim' needs a KEY");
            args.verbatim.push_back(value);
        } else if (name == "--eol") {
            if (!take_value()) return usage("option '--eol' needs lf, cr or crlf");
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
        } else {
            return usage("unknown option '" + name + "'");
        }
    }
    return -1;
}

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
    int (*run)(const arguments &args);
    const char *help;
};

constexpr command commands[] = {
    {"get", run_get,
     "usage: zel [OPTION]... get FILE KEY\n"
     "Print the value of the first pair whose key matches KEY, and a newline.\n"
     "Exits 1, printing nothing on standard output, when no pair matches.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"list", run_list,
     "usage: zel [OPTION]... list FILE\n"
     "Print every pair as key=value, one a line, in file order.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"count", run_count,
     "usage: zel [OPTION]... count FILE\n"
     "Print the number of pairs.\n"
     "FILE may be - for standard input; the file is only read.\n"},
    {"set", run_set,
     "usage: zel [OPTION]... set FILE KEY VALUE [KEY VALUE]...\n"
     "Set each KEY to VALUE: an existing pair changes at its own line, a new key\n"
     "is added after the last line.  The file is written once, and only when\n"
     "every pair was accepted; a key or value holding CR or LF, a key holding '='\n"
     "or starting with '#' is refused (exit 4) and nothing is written.\n"
     "Takes the exclusive lock on FILE unless --no-lock is given.\n"},
    {"unset", run_unset,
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

int main(int argc, char **argv) {
    arguments args;
    if (int status = parse_arguments(argc, argv, args); status >= 0) return status;

    std::string name = args.positional.empty() ? "" : args.positional[0];
    if (name == "help") {
        args.help = true;
        args.positional.erase(args.positional.begin());
        name = args.positional.empty() ? "" : args.positional[0];
    }
    const command *cmd = name.empty() ? nullptr : find_command(name);
    if (args.help) {
        if (!name.empty() && cmd == nullptr) return usage("unknown command '" + name + "'");
        std::fputs(cmd != nullptr ? cmd->help : main_help, stdout);
        return std::fflush(stdout) == 0 ? ok : file_error;
    }
    if (name.empty()) return usage("missing COMMAND");
    if (cmd == nullptr) return usage("unknown command '" + name + "'");

    int status;
    try {
        status = cmd->run(args);
    } catch (const std::exception &e) {
        return fail(name, e.what(), file_error);
    }
    if (std::fflush(stdout) != 0 && status == ok)
        return fail("standard output", std::strerror(errno), file_error);
    return status;
}
