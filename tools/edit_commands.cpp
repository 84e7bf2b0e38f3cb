// The editing commands: set and unset, without a dialect (a dialect in
// force hands them to dialect_commands.cpp once the file is loaded), and
// how every edit is checked, written back or previewed.
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include "unified_diff.hpp"

namespace zel_cli {

bool edit_changes(const arguments &args, const edit &e, bool pairs_changed) {
    if (e.created) return true;
    if (!rewrites_lines(args)) return pairs_changed;
    std::string after;
    if (!e.before_known || document_text(e.doc, after) != 0) return true;
    return after != e.before;
}

namespace {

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
// document is written now; 0 when it cannot be told (no memory).  The
// library finds the pair (copies_in_target), and the walk of every line
// hands it out at its line.  That walk leaves out the blank line written
// before a new section, but a key with two copies in one section has its
// first in a section of the file as loaded, which comes before every new
// one.
std::size_t line_of_first(zel::document &doc, const arguments &args, const std::string &key) {
    const zel_item *first = copies_in_target(doc, args, key).next();
    std::error_code ec;
    zel::document::line_walk lines = doc.lines(ec);
    std::size_t number = 1;
    for (const zel_item *line; first != nullptr && (line = lines.next()) != nullptr; number++) {
        if (line == first) return number;
    }
    return 0;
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

}  // namespace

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

}  // namespace zel_cli
