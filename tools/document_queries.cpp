// What the commands ask of a document: the section they act on and the
// lookups and edits in it, and the sections the document has (through its
// pairs, and its headers through the walk of every line).
#include "commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace zel_cli {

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

namespace {

// Section names compare as the library compares them: as keys do.  Only a
// header without a pair under it needs this, and a name that the library's
// walk of one section refuses (one holding ']'): the walks of one section
// (zel_enum_key) hand out pairs, and a header is in none of them.
bool same_section(const arguments &args, std::string_view a, std::string_view b) {
    if (args.options & ZEL_CASE_SENSITIVE) return a == b;
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether `pair` is the first pair of section `name` as the library
// compares names: the first of the library's walk of that section's pairs.
// Nothing when that walk cannot be made (no memory, a name holding ']').
std::optional<bool> first_of_section(const zel::document &doc, const char *name,
                                     const zel_item *pair) {
    zel_enum *cursor = zel_enum_key(doc.handle(), name, nullptr);
    if (cursor == nullptr) return std::nullopt;
    zel_item *first = nullptr;
    const bool is = zel_enum_next(cursor, &first) == 0 && first == pair;
    zel_enum_end(cursor);
    return is;
}

}  // namespace

// A section's name comes first with its first pair: the library's walk of
// the section, made once for each spelling of a name, says whether a pair
// of that section came before under another spelling.  The pairs of one
// block share the handle's string of its name.
section_list sections_of(const zel::document &doc, const arguments &args) {
    section_list list;
    if (!has_sections(args)) return list;
    std::unordered_set<std::string_view> spellings;
    const char *block = nullptr;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string_view name = it.section();
        if (name.empty()) {
            list.top = true;
            continue;
        }
        if (name.data() == block) continue;
        block = name.data();
        if (!spellings.insert(name).second) continue;
        const std::optional<bool> first = first_of_section(doc, block, &*it);
        const bool seen =
            first ? !*first
                  : std::any_of(list.named.begin(), list.named.end(),
                                [&](const std::string &n) { return same_section(args, n, name); });
        if (!seen) list.named.emplace_back(name);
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

namespace {

// Whether `found(section)` holds for the section of a header of the
// document (one without a pair under it too), in the order written.  False
// when the walk of every line cannot be made (no memory).
template <class Found>
bool any_header(const zel::document &doc, Found found) {
    zel_enum *cursor = zel_enum_lines(doc.handle());
    if (cursor == nullptr) return false;
    bool any = false;
    zel_item *item = nullptr;
    while (!any && zel_enum_next(cursor, &item) == 0) {
        any = zel_enum_is_header(cursor) == 1 && found(std::string_view(zel_enum_section(cursor)));
    }
    zel_enum_end(cursor);
    return any;
}

}  // namespace

bool target_exists(const zel::document &doc, const section_list &list, const arguments &args) {
    const std::string target = target_section(args);
    const auto same = [&](std::string_view name) { return same_section(args, name, target); };
    return target.empty() || std::any_of(list.named.begin(), list.named.end(), same) ||
           any_header(doc, same);
}

bool has_headers(const zel::document &doc, const section_list &list, const arguments &args) {
    if (!has_sections(args) || list.top || !list.named.empty()) return !list.named.empty();
    // A header of the section "" ("[]") takes the section's new pairs.
    bool named = false;
    const bool unnamed = any_header(doc, [&](std::string_view section) {
        named = named || !section.empty();
        return section.empty();
    });
    return named && !unnamed;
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
