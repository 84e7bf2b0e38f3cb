// What the tool's files share: the exit statuses, the commands as bits,
// the parsed command line, an edit in progress, the one-line reports every
// command prints, and what argument parsing (arguments.cpp) and file access
// (file_access.cpp) offer the commands (zel.cpp, dialect_commands.cpp).
#ifndef ZEL_CLI_HPP
#define ZEL_CLI_HPP

#include "zel.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dialect.hpp"

namespace zel_cli {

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

// ---- Reports ---------------------------------------------------------------

inline int usage(const std::string &message) {
    std::fprintf(stderr, "zel: %s (see zel --help)\n", message.c_str());
    return usage_error;
}

inline int fail(const std::string &subject, const std::string &why, int status) {
    std::fprintf(stderr, "zel: %s: %s\n", subject.c_str(), why.c_str());
    return status;
}

// Exit status 1 for something that is not there, said unless --quiet.
inline int absent(const arguments &args, const std::string &subject, const std::string &what) {
    if (args.quiet) return not_found;
    return fail(subject, what, not_found);
}

inline std::string display_name(const std::string &path) { return path == "-" ? "standard input" : path; }

// What a failed load or read means, from its errno; `invalid` says what
// EINVAL means where it came from.
inline std::string reason(const std::error_code &ec, const char *invalid) {
    if (ec == std::errc::invalid_argument) return invalid;
    if (ec == std::errc::operation_would_block) return "locked by another program";
    return ec.message();
}
inline constexpr const char *nul_byte = "holds a NUL byte, which cannot be written back";
inline constexpr const char *not_plain = "not a plain file";
inline constexpr const char *not_plain_or_nul =
    "not a plain file, or holds a NUL byte (which cannot be written back)";

// ---- Argument parsing (arguments.cpp) --------------------------------------

// Splits the command line into options and positional words.  Returns ok,
// or the exit status of a usage error already reported.
int parse_arguments(int argc, char **argv, arguments &args);

// The dialect in force, --dialect or the one FILE's name says.
void settle_dialect(arguments &args);

// Refuses an option that the command would not use, and two that exclude
// each other.
int check_options(const arguments &args, const char *command, unsigned bit);

// Prints the options that apply to the commands in `bits`, or every option.
void print_options(unsigned bits, bool every = false);

// The texts of --help.
extern const char *const main_usage;
extern const char *const exit_status_help;

// ---- File access (file_access.cpp) -----------------------------------------

// Reads all of descriptor `fd`.  Returns 0 or an errno.
int read_to_end(int fd, std::string &text);

// The document as zel_write_to gives it.  Returns 0 or an errno.
int document_text(const zel::document &doc, std::string &text);

// The ending of the first line of the document as a commit would write it.
zel::eol first_ending(const zel::document &doc);

// Loads FILE with the library, under the lock unless --no-lock.
std::error_code open_document(const std::string &path, std::uint32_t options,
                              const arguments &args, zel::document &doc);

// Loads FILE (or standard input) for a reading command.
int load_for_reading(const char *command, const arguments &args, std::size_t words,
                     zel::document &doc);

// The options an edit loads with, whether it may rewrite lines where no pair
// changed, and whether `bytes` parse into the document `doc` was loaded as.
std::uint32_t edit_options(const arguments &args);
bool rewrites_lines(const arguments &args);
bool same_document(const std::string &bytes, const zel::document &doc, const arguments &args);

// The path of the journal of a journaled commit of FILE, and what stands
// there ("a directory", "a file", ...), or nothing.
std::string journal_path(const std::string &path);
std::optional<std::string> at_journal_path(const std::string &path);

// Loads FILE for an edit: under the exclusive lock, or read for a preview.
int load_for_editing(const arguments &args, bool setting, edit &e);

}  // namespace zel_cli

#endif  // ZEL_CLI_HPP
