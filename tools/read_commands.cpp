// The reading commands: get, list and count, without a dialect (a dialect
// in force hands them to dialect_commands.cpp once the file is loaded).
#include "commands.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json.hpp"

namespace zel_cli {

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

}  // namespace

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

namespace {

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

}  // namespace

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
    // One section's pairs are counted by the library's walk of that
    // section, which costs its blocks rather than the whole file.
    if (args.section && has_sections(args)) {
        std::error_code ec;
        zel::document::key_walk walk = doc.pairs_in(target_section(args), ec);
        if (ec && ec != std::errc::invalid_argument) {
            return fail(args.positional[1], "cannot count: " + ec.message(), file_error);
        }
        for (n = 0; walk.next() != nullptr; n++) {
        }
    }
    std::printf("%zu\n", n);
    return ok;
}

}  // namespace zel_cli
