// What the commands ask of a document: the section they act on and the
// lookups and edits in it, the sections the document has, where the
// library would put a new pair (the headers it sees, since it lists pairs
// only), and the line a byte of its text stands on.
#include "commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <vector>

namespace zel_cli {

std::size_t line_number(std::string_view text, std::size_t at) {
    std::size_t number = 1;
    for (std::size_t i = 0; i < at; i++) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            number++;
    }
    return number;
}

bool has_sections(const arguments &args) { return args.options & ZEL_SECTIONS; }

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

namespace {

// Section names compare as the library compares them: as keys do.
bool same_section(const arguments &args, std::string_view a, std::string_view b) {
    if (args.options & ZEL_CASE_SENSITIVE) return a == b;
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

zel::document::key_walk copies_in_target(zel::document &doc, const arguments &args,
                                         const std::string &key) {
    std::error_code ec;
    return has_sections(args) ? doc.copies_of(target_section(args), key, ec)
                              : doc.copies_of(key, ec);
}

std::string bracketed(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "[" : ", [") + name + "]";
    return text;
}

int in_other_sections(const arguments &args, const std::string &path, const std::string &key,
                      const std::vector<std::string> &where) {
    return absent(args, display_name(path),
                  "key '" + key + "' is not before the first section; found in " +
                      bracketed(where) + ": use --section");
}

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

std::vector<std::string> sections_holding(const zel::document &doc, const std::string &key,
                                          const arguments &args, const section_list &list) {
    std::vector<std::string> found;
    if (!has_sections(args) || args.section) return found;
    for (const std::string &name : list.named) {
        if (doc.get(name, key)) found.push_back(name);
    }
    return found;
}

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

bool target_exists(const zel::document &doc, const section_list &list, const arguments &args) {
    const std::string target = target_section(args);
    if (target.empty() ||
        std::any_of(list.named.begin(), list.named.end(),
                    [&](const std::string &name) { return same_section(args, name, target); }))
        return true;
    probe p;
    return probe_addition(doc, args, target, p) && p.added == 1;
}

bool has_headers(const zel::document &doc, const section_list &list, const arguments &args) {
    if (!has_sections(args) || list.top || !list.named.empty()) return !list.named.empty();
    probe p;
    return probe_addition(doc, args, "", p) && p.line == 1 && !p.empty;
}

std::string did_you_mean(const section_list &list, const arguments &args) {
    const std::string target = target_section(args);
    for (const std::string &name : list.named) {
        if (name.size() == target.size() && strcasecmp(name.c_str(), target.c_str()) == 0)
            return "; did you mean [" + name + "]?";
    }
    return "";
}

std::string no_section(const section_list &list, const arguments &args, const std::string &path) {
    return "no section [" + target_section(args) + "] in " + display_name(path) +
           did_you_mean(list, args);
}

}  // namespace zel_cli
