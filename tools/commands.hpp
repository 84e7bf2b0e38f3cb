// What the command files share: what the commands ask of a document
// (document_queries.cpp), the helpers of the reading commands
// (read_commands.cpp) and of the editing ones (edit_commands.cpp) that the
// commands under a dialect (dialect_commands.cpp) call too, and each
// command, for the table in zel.cpp that runs them.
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

// ---- What the commands ask of a document (document_queries.cpp) ------------
//
// The tool loads with ZEL_SECTIONS unless --flat: get, set and unset act on
// the section --section names, else on the lines before the first header.

// Whether the tool loads with sections: always, but with --flat.
bool has_sections(const arguments &args);

// The section the calls act on.
std::string target_section(const arguments &args);

// The value of KEY in the section the calls act on, and its set and unset.
std::optional<std::string_view> lookup(const zel::document &doc, const arguments &args,
                                       const std::string &key);
std::error_code set_pair(zel::document &doc, const arguments &args, const std::string &key,
                         const std::string &value);
std::error_code unset_pair(zel::document &doc, const arguments &args, const std::string &key);

// A walk of the copies of KEY in the section the calls act on (in the whole
// document, without sections), matched as the library matches keys; one
// that could not be made (no memory) hands out nothing.
zel::document::key_walk copies_in_target(zel::document &doc, const arguments &args,
                                         const std::string &key);

// "[a], [b]".
std::string bracketed(const std::vector<std::string> &names);

// Exit status 1 for a KEY that is in named sections only, when no section
// was given: which one was meant is for the caller to say.
int in_other_sections(const arguments &args, const std::string &path, const std::string &key,
                      const std::vector<std::string> &where);

// The sections the document's pairs are in: the named ones in file order,
// each once (as the library compares names) and spelt as first, and
// whether any pair stands before the first header.  A
// header without a pair under it is not among them (target_exists and
// has_headers look for such headers too).
struct section_list {
    std::vector<std::string> named;
    bool top = false;
};

section_list sections_of(const zel::document &doc, const arguments &args);

// Without --section: the named sections that hold a pair of KEY, each once
// (sections named alike but for case are one), in the order of their first
// pairs in the file.  A lookup of KEY in each section of `list`, made once
// for many keys, instead of a walk of the document for each key.
std::vector<std::string> sections_holding(const zel::document &doc, const std::string &key,
                                          const arguments &args, const section_list &list);

// Whether the document has a header of the section the calls act on ("":
// always), though no pair may stand under it: known from `list`, else from
// the headers of the walk of every line (zel_enum_is_header).
bool target_exists(const zel::document &doc, const section_list &list, const arguments &args);

// Whether the document has headers.  Known from its pairs, unless it has
// none: then from its headers (the walk of every line), where a header of
// the section "" ("[]") counts as none, since a new top pair goes under
// it, not before the first line.
bool has_headers(const zel::document &doc, const section_list &list, const arguments &args);

// "; did you mean [Service]?" for a section named as one the document has
// but for case, or "".
std::string did_you_mean(const section_list &list, const arguments &args);

// "no section [x] in FILE", and the name meant when only case differs.
std::string no_section(const section_list &list, const arguments &args, const std::string &path);

// ---- Reading commands (read_commands.cpp) ----------------------------------

// Prints a value and a newline.
void print_value(std::string_view value);

// The commands get, list and count.
int run_get(const arguments &args);
int run_list(const arguments &args);
int run_count(const arguments &args);

// ---- Editing commands (edit_commands.cpp) ----------------------------------

// Whether the edit changes the file.  Where lines are rewritten, its bytes
// tell; else whether a pair changed, `pairs_changed`.
bool edit_changes(const arguments &args, const edit &e, bool pairs_changed);

// Chooses the ending of added pairs: --eol, else the ending of the first
// line that has one in the document as loaded (as it would be written, so
// a dropped line does not count).  Looked for only when a key will be added.
int choose_default_eol(const arguments &args, edit &e, bool adds);

// The exit status of a pair the library refused to set, reported: 4 for
// one refused as unsafe, else 3.
int set_failed(const std::string &path, const std::string &key, const std::error_code &ec);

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

// Whether a key that is not in the section the calls act on may be added
// there: a status that refuses it, or ok.  `text` is the document written
// out with its lines without '=', made on first need and kept for the next
// key.
int check_new_key(const arguments &args, edit &e, const std::string &key, const section_list &list,
                  std::optional<bare_lines> &text);

// Writes the edit back (with --changed, saying whether it changed the
// file), or for a preview prints it: the document the file would hold, or
// the change as a unified diff, exiting 1 when it differs from the file.
// Nothing is written when nothing changed.  The notes are said once it is
// done.
int finish_edit(const arguments &args, edit &e, bool changed);

// The commands set and unset.
int run_set(const arguments &args);
int run_unset(const arguments &args);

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
