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
// file's bytes while a read-only load of the library holds the shared lock
// for them, edit a copy in memory, and print the result instead of writing
// it.  The tool takes no lock of its own: every lock is the library's, so
// that a writer waiting for its turn goes before later readers.
//
// This file holds the table of the commands and main.  The command line is
// parsed in arguments.cpp, files are read and loaded in file_access.cpp,
// the commands are in read_commands.cpp (get, list, count),
// edit_commands.cpp (set, unset) and dialect_commands.cpp (under a
// dialect), on what document_queries.cpp asks of a document; cli.hpp is
// what every file shares, and commands.hpp what the commands share.
#include "commands.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace zel_cli {
namespace {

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
}  // namespace zel_cli

using namespace zel_cli;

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
