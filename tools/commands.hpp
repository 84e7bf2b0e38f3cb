// What the command files share: the helpers of sections and of edits that
// the plain commands (zel.cpp) define and the dialect commands
// (dialect_commands.cpp) call too, and the dialect commands themselves.
#ifndef ZEL_COMMANDS_HPP
#define ZEL_COMMANDS_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "cli.hpp"

namespace zel_cli {

// ---- Sections (zel.cpp) ----------------------------------------------------

// Whether the tool loads with sections: always, but with --flat.
bool has_sections(const arguments &args);

// The sections the document's pairs are in: the named ones in file order,
// each once, and whether any pair stands before the first header.  The
// library enumerates pairs, not headers, so a header without a pair under
// it is not among them (see probe_addition).
struct section_list {
    std::vector<std::string> named;
    bool top = false;
};

section_list sections_of(const zel::document &doc, const arguments &args);

// Whether the document has a header of the section the calls act on ("":
// always), though no pair may stand under it.
bool target_exists(const zel::document &doc, const section_list &list, const arguments &args);

// "no section [x] in FILE", and the name meant when only case differs.
std::string no_section(const section_list &list, const arguments &args, const std::string &path);

// A word that `text` does not hold, which can be a key or a value: a
// copy of the document given it shows where the library puts it.
std::string unused_mark(const std::string &text);

// ---- Reading and editing (zel.cpp) -------------------------------------------

// Prints a value and a newline.
void print_value(std::string_view value);

// Whether the edit changes the file.  Where lines are rewritten, its bytes
// tell; else whether a pair changed, `pairs_changed`.
bool edit_changes(const arguments &args, const edit &e, bool pairs_changed);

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

// Chooses the ending of added pairs: --eol, else the ending of the first
// line that has one in the document as loaded.  Looked for only when a key
// will be added (`adds`).
int choose_default_eol(const arguments &args, edit &e, bool adds);

// Exit status 4 for a pair the library refused as unsafe, else 3.
int set_failed(const std::string &path, const std::string &key, const std::error_code &ec);

// Whether a key that is not in the section the calls act on may be added
// there: a status that refuses it, or ok.  `text` is the document's lines
// without '=', made on first use.
int check_new_key(const arguments &args, edit &e, const std::string &key, const section_list &list,
                  std::optional<bare_lines> &text);

// Writes the edit back, or for a preview prints it; the exit status.
int finish_edit(const arguments &args, edit &e, bool changed);

// ---- Dialect commands (dialect_commands.cpp) -------------------------------

// Whether a dialect other than plain is in force.
bool dialected(const arguments &args);

// get, list, set and unset under that dialect, on the document loaded.
int run_dialect_get(const arguments &args, const zel::document &doc);
int run_dialect_list(const arguments &args, const zel::document &doc);
int run_dialect_set(const arguments &args, edit &e);
int run_dialect_unset(const arguments &args, edit &e);

}  // namespace zel_cli

#endif  // ZEL_COMMANDS_HPP
