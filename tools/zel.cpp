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
//
// This file holds the plain commands and the table that runs them; the
// commands under a dialect are in dialect_commands.cpp, the command line is
// parsed in arguments.cpp, files are read and loaded in file_access.cpp;
// cli.hpp is what they share, and commands.hpp what the commands share.
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dialect.hpp"
#include "json.hpp"
#include "unified_diff.hpp"

namespace zel_cli {

// ---- Sections ----------------------------------------------------------------
//
// The tool loads with ZEL_SECTIONS unless --flat: get, set and unset act on
// the section --section names, else on the lines before the first header.

bool has_sections(const arguments &args) { return args.options & ZEL_SECTIONS; }

namespace {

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

}  // namespace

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

namespace {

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

std::size_t line_number(std::string_view text, std::size_t at);

}  // namespace

// A word that `text` does not hold, which can be a key or a value: a
// copy of the document given it shows where the library puts it.
std::string unused_mark(const std::string &text) {
    std::string mark = "\x01zel\x01";
    while (text.find(mark) != std::string::npos) mark += '\x01';
    return mark;
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// "no section [x] in FILE", and the name meant when only case differs.
std::string no_section(const section_list &list, const arguments &args, const std::string &path) {
    return "no section [" + target_section(args) + "] in " + display_name(path) +
           did_you_mean(list, args);
}

// ---- Reading commands ------------------------------------------------------

void print_value(std::string_view value) {
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fputc('\n', stdout);
}

namespace {

// With --all: the value of every pair of the section whose key matches, in
// file order.
void print_every_value(zel::document &doc, const std::string &key, const arguments &args) {
    zel::document::key_walk walk = copies_in_target(doc, args, key);
    while (const zel_item *copy = walk.next()) {
        print_value(copy->value);
        if (std::ferror(stdout)) return;
    }
}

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

// One pair of a listing in the --null or --json form, or key=value; under
// --json an object names the section of `it` when it is given.
void print_listed(const arguments &args, const zel_item &item,
                  const zel::document::iterator *it) {
    switch (args.list_as) {
        case arguments::listing::pairs:
            std::printf("%s=%s\n", item.key, item.value);
            break;
        case arguments::listing::null:
            std::fwrite(item.key, 1, std::strlen(item.key) + 1, stdout);
            std::fwrite(item.value, 1, std::strlen(item.value) + 1, stdout);
            break;
        case arguments::listing::json:
            if (it != nullptr) {
                std::printf("{\"section\":%s,",
                            zel_tool::json_string(std::string(it->section())).c_str());
            } else {
                std::fputc('{', stdout);
            }
            std::printf("\"key\":%s,\"value\":%s}\n", zel_tool::json_string(item.key).c_str(),
                        zel_tool::json_string(item.value).c_str());
            break;
    }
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
    // The pairs of one section come from the library's walk of that
    // section, which costs its blocks rather than the whole file.
    if (args.section && has_sections(args)) {
        std::error_code ec;
        zel::document::key_walk walk = doc.pairs_in(target_section(args), ec);
        if (ec && ec != std::errc::invalid_argument) {
            return fail(args.positional[1], "cannot list: " + ec.message(), file_error);
        }
        while (const zel_item *item = walk.next()) {
            print_listed(args, *item, nullptr);
            if (std::ferror(stdout)) break;
        }
        return ok;
    }
    // The section of the pairs printed last; the handle holds its name.
    std::optional<std::string_view> shown;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (args.list_as == arguments::listing::pairs && whole &&
            (shown ? *shown != it.section() : !it.section().empty())) {
            std::printf("[%s]\n", std::string(it.section()).c_str());
        }
        shown = it.section();
        print_listed(args, *it, headers ? &it : nullptr);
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

}  // namespace

// ---- Editing commands --------------------------------------------------------

// Whether the edit changes the file.  Where lines are rewritten, its bytes
// tell; else whether a pair changed, `pairs_changed`.
bool edit_changes(const arguments &args, const edit &e, bool pairs_changed) {
    if (e.created) return true;
    if (!rewrites_lines(args)) return pairs_changed;
    std::string after;
    if (!e.before_known || document_text(e.doc, after) != 0) return true;
    return after != e.before;
}

namespace {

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

// Hands `visit` each line of `text` that holds no '=', past its leading
// blanks, with its number (from 1); the first line it answers true for ends
// the walk, and its number is returned (0 when none does).
template <class Visit>
std::size_t find_line_without_equals(std::string_view text, Visit visit) {
    for (std::size_t start = 0, number = 1; start < text.size(); number++) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        if (line.find('=') != std::string_view::npos) continue;
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (visit(line, number)) return number;
    }
    return 0;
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
    return find_line_without_equals(text, [&](std::string_view line, std::size_t) {
        if (line.size() <= name.size() || (line[name.size()] != ' ' && line[name.size()] != '\t'))
            return false;
        const bool same = args.ignore_case
                              ? strncasecmp(line.data(), name.data(), name.size()) == 0
                              : line.compare(0, name.size(), name) == 0;
        return same && line.find_first_not_of(" \t", name.size()) != std::string_view::npos;
    });
}

std::string folded(std::string_view s, const arguments &args) {
    std::string f(s);
    if (args.ignore_case) {
        for (char &c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return f;
}

void index_bare_lines(bare_lines &b, const arguments &args) {
    find_line_without_equals(b.text, [&](std::string_view line, std::size_t number) {
        if (line.empty() || line[0] == '#') return false;
        const std::size_t last = line.find_last_not_of(" \t");
        for (std::size_t at = 1; at < last; at++) {
            if ((line[at] == ' ' || line[at] == '\t') && line[at - 1] != ' ' && line[at - 1] != '\t') {
                b.first_line.emplace(folded(line.substr(0, at), args), number);
            }
        }
        return false;
    });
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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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
