// Dialects: how each family of configuration files spells its values, read
// and written the way the file's own program reads them.  The library keeps
// the bytes; a dialect says what they mean:
//
//   shell    POSIX sh assignments (os-release, /etc/default/*, .env)
//   git      git's config files
//   desktop  Desktop Entry files (GLib's key files)
//   systemd  unit and network files
//   ini      INI files with comments after values
//   plain    the bytes as stored, the tool's behaviour without a dialect
//
// Every function works on one stored value: the text the library holds for
// a pair, loaded with the dialect's options (load_options).
#ifndef ZEL_TOOL_DIALECT_HPP
#define ZEL_TOOL_DIALECT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel_tool {

enum class Dialect { plain, shell, git, desktop, systemd, ini };

// The dialect called `name` ("plain", "shell", "git", "desktop", "systemd",
// "ini"); false for any other name.
bool dialect_named(std::string_view name, Dialect &out);
const char *dialect_name(Dialect d);

// The dialect of a file, from its path alone: os-release, lsb-release,
// .env, *.env and files in a folder named default or sysconfig are shell;
// .git/config, .gitconfig and .gitmodules git; *.desktop and *.directory
// desktop; systemd's unit and network suffixes, and drop-ins in a folder
// "NAME.SUFFIX.d", systemd; *.ini and *.cnf ini; "-" (standard input) and
// everything else plain.
Dialect detect_dialect(std::string_view path);

// How the tool loads and matches a dialect's files.
struct DialectRules {
    std::uint32_t options;  // load options: trims, case, sections (and their comments)
    bool sections;          // the files have [section] headers
    bool last_copy;         // get and set act on a key's last copy
    bool one_copy_to_set;   // a set of a key with several copies is refused
    bool keys_ignore_case;  // keys (and, but for git's subsections,
    bool sections_ignore_case;  // section names) compare ignoring ASCII case
};
DialectRules dialect_rules(Dialect d);

// The key a stored key names: for shell, "export NAME" and blanks before it
// name NAME, and a key that is no shell name names nothing (""); for the
// others the key itself.
std::string_view key_named(Dialect d, std::string_view stored_key);

// Whether keys `a` and `b` (as key_named gives them) are one key.
bool same_key(Dialect d, std::string_view a, std::string_view b);

// A git section header's name ("remote \"origin\"", "core", "a.B") as
// section and subsection: the section ignores case, the subsection does not
// (the old form "a.B" has its subsection lowered, as git does).  False when
// git would not read the header.
struct GitSection {
    std::string section;
    std::string subsection;
    bool has_subsection = false;
};
bool git_section(std::string_view header, GitSection &out);

// A dotted git name ("core.editor", "remote.origin.url", a subsection may
// hold dots) as section, subsection and key; false without two parts.
bool git_name(std::string_view name, GitSection &section, std::string &key);

// Whether a header named `header` (as the library names it: the text
// between the brackets, blanks around cut) opens section `wanted`.  For git,
// `wanted` is "section" or "section.subsection"; for ini a header's comment
// is no part of its name (see ini_header).
bool same_section(Dialect d, std::string_view header, std::string_view wanted);

// An ini line that opens a section once its comment is cut
// ("[protocol]  ; Protocol configuration"): true, with the name.
bool ini_header(std::string_view line, std::string &name);

// A stored value as the dialect's program reads it.
struct Reading {
    std::string value;  // the value read
    std::string note;   // set when `value` is the stored text as written,
                        // and why (the shell would expand it, or read it
                        // otherwise than as one value)
    bool refused = false;  // the program refuses the line (git: a bad
                           // escape, an open quote); `note` says why
    bool continues = false;  // the value goes on on the next line (systemd,
                             // git: a final backslash)
};
Reading read_value(Dialect d, std::string_view stored);

// A value that goes on over the lines after its own (systemd, git: its line
// ends in a backslash).  `line` is the pair's whole line as it stands,
// `stored` its stored value, `next` the `count` lines after it, endings cut.  Gives
// how many of `next` the program reads as part of the value, and the text
// read_value reads as it: systemd puts a space for each final backslash and
// skips comment lines, git drops each final backslash and line break.  A
// value that does not go on comes back as `stored`, with no lines.
struct Continued {
    std::string stored;
    std::size_t lines = 0;
};
Continued continue_value(Dialect d, std::string_view line, std::string_view stored,
                         const std::string_view *next, std::size_t count);

// Whether a line is a git key alone, without '=' ("\tbare"), which git
// reads as a key that is set (true, as a boolean) to no value.
bool git_bare_key(std::string_view line);

// The stored text that the dialect's program reads as `value`, in place of
// `old` (the pair's stored text; null for a new pair): the old quotes kept
// where they can hold the value (shell), the comment after it kept (shell,
// ini).  False, with `why`, when no stored text would read back as `value`.
bool write_value(Dialect d, std::string_view value, const std::string_view *old,
                 std::string &stored, std::string &why);

}  // namespace zel_tool

#endif  // ZEL_TOOL_DIALECT_HPP
