// The tool's command line: the options, what each records in the
// arguments, the defaults they settle, the checks of what a command takes,
// and the texts of --help.
#include "cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace zel_cli {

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

// A name that the library can write a header for (zel_section_name_valid).
int set_section(arguments &args, const std::string &name) {
    if (!zel_section_name_valid(name.c_str()))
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
void print_options(unsigned bits, bool every) {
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

const char *const main_usage =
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
    "           and escapes as git config writes them, a final backslash goes\n"
    "           on, a key alone on its line is set; set and unset of a key\n"
    "           with several copies need --all or --add (exit 2)\n"
    "  desktop  *.desktop, *.directory: \\s \\n \\t \\r \\\\ escapes, no comments\n"
    "           after values, names byte for byte\n"
    "  systemd  unit and network suffixes (.service, .timer, .network, ...) and\n"
    "           NAME.service.d/*.conf: comments only at the start of a line, a\n"
    "           final backslash goes on; several copies need --all or --add;\n"
    "           git and systemd: set writes a setting over several lines on one,\n"
    "           unset removes all its lines, a key alone is set in place; a\n"
    "           '[x]' line a value goes on over is part of it, not a header,\n"
    "           and an edit of such a value is refused (exit 4)\n"
    "  ini      *.ini, *.cnf: ';' or '#' after a blank starts a comment, kept\n"
    "           by set, also after a header; keys ignore case\n"
    "  plain    anything else and standard input: the bytes as stored\n"
    "\n"
    "Options (anywhere before --; 'zel help COMMAND' shows which a command takes):\n";

const char *const exit_status_help =
    "\n"
    "Exit status: 0 success, 1 not found (get; set --existing; unset without\n"
    "--section of a key only in sections) or, with --dry-run or --diff, the\n"
    "edit would change the file, 2 usage error (also a new key that needs\n"
    "--section, a section named as one of the file's but for case), 3 file\n"
    "cannot be read or written, or locked past --wait, 4 key or value refused\n"
    "as unsafe, or a key that a line of the file sets without '='.\n"
    "See zel(1).\n";

}  // namespace zel_cli
