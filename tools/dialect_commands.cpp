// The commands under a dialect other than plain: get, list, set and unset
// as the file's program reads and writes its settings.  The plain commands
// are in read_commands.cpp and edit_commands.cpp; commands.hpp is what they
// share.
#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dialect.hpp"
#include "json.hpp"

namespace zel_cli {

// ---- Dialects ----------------------------------------------------------------
//
// Under a dialect other than plain the tool matches keys and sections as the
// file's program does (tools/dialect.hpp), walking the pairs, reads values
// as that program reads them, writes them as it would, and acts on a key's
// last copy where the program takes the last.  Each pair is changed through
// a cursor that handed it out (zel_enum_set, zel_enum_unset), and another
// copy is added with zel_add_in.

bool dialected(const arguments &args) { return args.reads_as != zel_tool::Dialect::plain; }

namespace {

// A key as asked for: under git, a dotted name ("core.editor",
// "remote.origin.url") without --section names its section.
struct asked_key {
    std::optional<std::string> section;  // git: "section" or "section.subsection"
    std::string key;
};

asked_key asked_for(const arguments &args, const std::string &key) {
    asked_key a{args.section, key};
    zel_tool::GitSection s;
    std::string k;
    if (args.reads_as == zel_tool::Dialect::git && !args.section && has_sections(args) &&
        zel_tool::git_name(key, s, k)) {
        a.section = s.section + (s.has_subsection ? "." + s.subsection : "");
        a.key = k;
    }
    return a;
}

bool in_asked_section(const arguments &args, const asked_key &a, std::string_view section) {
    if (!has_sections(args)) return true;
    const std::string want = a.section.value_or("");
    if (want.empty()) return section.empty();
    return !section.empty() && zel_tool::same_section(args.reads_as, section, want);
}

// ---- Values over several lines, and git's keys without '=' ----
//
// systemd and git read a line whose value ends in a backslash as going on
// on the next ones (zel_tool::continue_value), and git reads a key alone on
// its line as set.  The library holds each line as its own: the lines a
// value goes on over are text lines, or pairs where they hold '=', and a
// key alone is a text line.  The tool walks every line (zel_enum_lines)
// beside the document's text, whose lines are the walk's, one for one, and
// reads each setting from its lines there.  A line that a value goes on
// over is no header to the program even where it looks like one ("[x]"
// after "k = a \"): the pairs after it stay in the section before, as the
// program reads them, until a header that is one.

// One setting as the dialect's program reads the file: a pair with the
// lines its value goes on over, or (git) a key alone on its line.
struct setting {
    const zel_item *item = nullptr;  // null for a key alone
    std::string key;                 // as key_named gives it
    std::string section;             // as the program reads it
    std::string stored;              // the value's text, joined over its lines
    std::size_t more = 0;            // the lines after its own it goes on over
    const zel_item *line = nullptr;  // the row of its first line: the pair,
                                     // or the text line of a key alone
    std::string header;              // a line it goes on over that the
                                     // library reads as a section header
    std::size_t order = SIZE_MAX;    // its first line's place in the file
                                     // as loaded; SIZE_MAX for a pair added
};

// The settings of a document as loaded, in file order.  False when they
// cannot be told (no memory).
bool read_settings(const zel::document &doc, const arguments &args, std::vector<setting> &out) {
    out.clear();
    const zel_tool::Dialect d = args.reads_as;
    const bool lines_matter = d == zel_tool::Dialect::systemd || d == zel_tool::Dialect::git;
    if (!lines_matter) {
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            const std::string_view named = zel_tool::key_named(d, it->key);
            out.push_back({&*it, std::string(named.empty() ? std::string_view(it->key) : named),
                           std::string(it.section()), it->value, 0, &*it, "", out.size()});
        }
        return true;
    }
    std::string text;
    if (document_text(doc, text) != 0) return false;
    // A byte-order mark is no part of the first line (ZEL_KEEP_LAYOUT).
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // Each line as the library reads it: its row, and for a header, the
    // section it opens (the handle's string), else null.
    struct line_row {
        const zel_item *item;
        const char *opens;
    };
    std::vector<line_row> rows;
    zel_enum *cursor = zel_enum_lines(doc.handle());
    if (cursor == nullptr) return false;
    zel_item *item = nullptr;
    while (zel_enum_next(cursor, &item) == 0)
        rows.push_back({item, zel_enum_is_header(cursor) == 1 ? zel_enum_section(cursor) : nullptr});
    zel_enum_end(cursor);
    if (rows.size() != lines.size()) return false;
    // The section the program reads the lines in: the library's, but for
    // the pairs after a header that a value went on over.
    std::string section;
    for (std::size_t j = 0; j < lines.size(); j++) {
        const zel_item *p = rows[j].item;
        if (p->value == nullptr) {
            if (rows[j].opens != nullptr) {
                section = rows[j].opens;
            } else if (d == zel_tool::Dialect::git && zel_tool::git_bare_key(lines[j])) {
                const std::size_t kb = lines[j].find_first_not_of(" \t\v\f");
                const std::size_t ke = lines[j].find_last_not_of(" \t\v\f");
                out.push_back({nullptr, std::string(lines[j].substr(kb, ke - kb + 1)), section, "",
                               0, p, "", j});
            }
            continue;
        }
        const zel_tool::Continued c = zel_tool::continue_value(d, lines[j], p->value, lines.data() + j + 1,
                                                               lines.size() - j - 1);
        setting s{p, p->key, section, c.stored, c.lines, p, "", j};
        for (std::size_t k = 1; k <= c.lines && s.header.empty(); k++) {
            if (rows[j + k].opens != nullptr)
                s.header = "line " + std::to_string(j + k + 1) + ", '" + std::string(lines[j + k]) + "'";
        }
        out.push_back(std::move(s));
        j += c.lines;  // the lines it goes on over hold no setting
    }
    return true;
}

// The settings of a key in its section, in file order.
std::vector<setting> dialect_copies(const std::vector<setting> &all, const arguments &args,
                                    const asked_key &a) {
    std::vector<setting> found;
    for (const setting &s : all) {
        if (in_asked_section(args, a, s.section) && zel_tool::same_key(args.reads_as, s.key, a.key))
            found.push_back(s);
    }
    return found;
}

// What an edit knows of the settings of the document as it was loaded:
// each pair's setting (pairs that stand on lines another pair's value goes
// on over are none), and git's keys alone.  Pairs added by the edit are
// settings of one line.
struct loaded_settings {
    std::unordered_map<const zel_item *, setting> of_pair;  // every setting's pair
    std::vector<const zel_item *> pairs;                    // every pair, sorted
    std::vector<setting> alone;
};

bool know_settings(const zel::document &doc, const arguments &args, loaded_settings &known) {
    std::vector<setting> all;
    if (!read_settings(doc, args, all)) return false;
    for (setting &s : all) {
        if (s.item != nullptr) {
            known.of_pair.emplace(s.item, std::move(s));
        } else {
            known.alone.push_back(std::move(s));
        }
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) known.pairs.push_back(&*it);
    std::sort(known.pairs.begin(), known.pairs.end());
    return true;
}

// The settings of a key in its section of the document being edited, in
// file order as loaded (its pairs, then its keys alone, where that cannot
// be told), then the pairs the edit added.  A loaded pair's value is the
// one it holds now.
std::vector<setting> dialect_copies(const zel::document &doc, const arguments &args,
                                    const asked_key &a, const loaded_settings &known) {
    std::vector<setting> found;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const zel_item *p = &*it;
        const auto m = known.of_pair.find(p);
        const bool loaded = std::binary_search(known.pairs.begin(), known.pairs.end(), p);
        if (loaded && m == known.of_pair.end()) continue;  // a line of another's value
        setting s = loaded ? m->second : setting{p, "", std::string(it.section()), "", 0, p, ""};
        s.key = std::string(zel_tool::key_named(args.reads_as, p->key));
        s.stored = p->value;
        if (!in_asked_section(args, a, s.section) || !zel_tool::same_key(args.reads_as, s.key, a.key))
            continue;
        found.push_back(std::move(s));
    }
    for (const setting &s : known.alone) {
        if (in_asked_section(args, a, s.section) && zel_tool::same_key(args.reads_as, s.key, a.key))
            found.push_back(s);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const setting &x, const setting &y) { return x.order < y.order; });
    return found;
}

// Exit status 4 for an edit of a setting whose value goes on over a line
// that the library reads as a section header: the program reads that line
// as part of the value, the library as a header it will not remove, so no
// edit would leave the setting whole.
int over_a_header(const arguments &args, const edit &e, const std::string &name, const setting &s,
                  const char *doing) {
    return fail(display_name(e.path),
                std::string("cannot ") + doing + " '" + name + "': its value goes on over " +
                    s.header + ", which " + zel_tool::dialect_name(args.reads_as) +
                    " reads as part of the value and zel as a section header; join the lines "
                    "first",
                refused);
}

// The copy a command acts on: the last where the program takes the last.
const setting &counted_copy(const arguments &args, const std::vector<setting> &copies) {
    return zel_tool::dialect_rules(args.reads_as).last_copy ? copies.back() : copies.front();
}

// Runs act(cursor) on a walk of every line of the document that stands at
// the row `line` (its item), and returns what it returns; -ENOENT when no
// line is that row, -ENOMEM when the walk cannot be made.
template <class Act>
int at_line(zel::document &doc, const zel_item *line, Act act) {
    zel_enum *cursor = zel_enum_lines(doc.handle());
    if (cursor == nullptr) return -ENOMEM;
    zel_item *item = nullptr;
    int rc = -ENOENT;
    while (zel_enum_next(cursor, &item) == 0) {
        if (item != line) continue;
        rc = act(cursor);
        break;
    }
    zel_enum_end(cursor);
    return rc;
}

// Removes the `more` lines after the one `cursor` handed out last.
int remove_lines_after(zel_enum *cursor, std::size_t more) {
    zel_item *item = nullptr;
    for (std::size_t k = 0; k < more; k++) {
        if (zel_enum_next(cursor, &item) != 0) return -ENOENT;
        if (int rc = zel_enum_unset(cursor); rc != 0) return rc;
    }
    return 0;
}

// Gives setting `s` the stored text `stored` on one line, as git and
// systemd rewrite a setting: a pair's line takes it and the lines its value
// went on over go; a key alone becomes a pair at its line, spelt as the
// pairs near it ("\tkey = value").  Without `stored`, the setting goes,
// every line of it.  0 or a negated errno.
int rewrite_setting(zel::document &doc, const setting &s, const std::string *stored) {
    return at_line(doc, s.line, [&](zel_enum *cursor) {
        int rc = 0;
        if (stored == nullptr || s.item == nullptr) rc = zel_enum_unset(cursor);
        if (rc == 0 && stored != nullptr) {
            rc = s.item != nullptr ? zel_enum_set(cursor, stored->c_str())
                                   : zel_enum_insert(cursor, s.key.c_str(), stored->c_str());
        }
        return rc != 0 ? rc : remove_lines_after(cursor, s.more);
    });
}

// Adds a pair `key` = `stored` right after the last line of setting `s`.
int add_after_setting(zel::document &doc, const setting &s, const std::string &key,
                      const std::string &stored) {
    return at_line(doc, s.line, [&](zel_enum *cursor) {
        zel_item *item = nullptr;
        for (std::size_t k = 0; k < s.more; k++) {
            if (zel_enum_next(cursor, &item) != 0) return -ENOENT;
        }
        return zel_enum_insert(cursor, key.c_str(), stored.c_str());
    });
}

// A value read as the dialect reads it (as stored with --raw), and the note
// said when it is printed as written.
std::string dialect_value(const arguments &args, const std::string &path, const setting &s,
                          int &status) {
    status = ok;
    if (s.item == nullptr) return "";  // a key alone has no value
    if (args.raw) return s.item->value;
    const std::string &key = s.key;
    const zel_tool::Reading r = zel_tool::read_value(args.reads_as, s.stored);
    if (r.refused) {
        status = fail(display_name(path), "'" + key + "': " + r.note, refused);
        return "";
    }
    if (!r.note.empty())
        fail(display_name(path), "'" + key + "' printed as written: " + r.note, ok);
    return r.value;
}

}  // namespace

int run_dialect_get(const arguments &args, const zel::document &doc) {
    const std::string &path = args.positional[1];
    const asked_key a = asked_for(args, args.positional[2]);
    std::vector<setting> all;
    if (!read_settings(doc, args, all)) return fail(path, std::strerror(ENOMEM), file_error);
    const std::vector<setting> copies = dialect_copies(all, args, a);
    if (copies.empty()) {
        if (args.fallback) {
            print_value(*args.fallback);
            return ok;
        }
        // A section asked for that neither a pair nor a header stands for.
        if (has_sections(args) && args.section && !args.section->empty()) {
            const asked_key section_only{args.section, ""};
            bool held = false;
            for (auto it = doc.begin(); it != doc.end() && !held; ++it)
                held = in_asked_section(args, section_only, it.section());
            const section_list list = sections_of(doc, args);
            if (!held && !target_exists(doc, list, args)) {
                if (!args.quiet)
                    std::fprintf(stderr, "zel: %s\n", no_section(list, args, path).c_str());
                return not_found;
            }
        }
        return absent(args, display_name(path), "key '" + args.positional[2] + "' not found");
    }
    if (args.all) {
        for (const setting &c : copies) {
            int status;
            const std::string v = dialect_value(args, path, c, status);
            if (status != ok) return status;
            print_value(v);
        }
        return ok;
    }
    const setting &c = counted_copy(args, copies);
    int status;
    const std::string v = dialect_value(args, path, c, status);
    if (status == ok) print_value(v);
    return status;
}

int run_dialect_list(const arguments &args, const zel::document &doc) {
    const std::string &path = args.positional[1];
    const bool whole = has_sections(args) && !args.section;
    bool headers = false;
    if (whole && args.list_as == arguments::listing::json) {
        for (auto it = doc.begin(); it != doc.end() && !headers; ++it) headers = !it.section().empty();
    }
    const asked_key section_only{args.section, ""};
    std::optional<std::string> shown;
    std::vector<setting> all;
    if (!read_settings(doc, args, all)) return fail(path, std::strerror(ENOMEM), file_error);
    int result = ok;
    for (const setting &it : all) {
        if (args.section && !in_asked_section(args, section_only, it.section)) continue;
        const std::string &key = it.key;
        int status;
        const std::string value = dialect_value(args, path, it, status);
        if (status != ok) {
            result = status;
            continue;
        }
        switch (args.list_as) {
            case arguments::listing::pairs:
                if (whole && (shown ? *shown != it.section : !it.section.empty()))
                    std::printf("[%s]\n", it.section.c_str());
                shown = std::string(it.section);
                std::printf("%s=", key.c_str());
                std::fwrite(value.data(), 1, value.size(), stdout);
                std::fputc('\n', stdout);
                break;
            case arguments::listing::null:
                std::fwrite(key.c_str(), 1, key.size() + 1, stdout);
                std::fwrite(value.c_str(), 1, value.size() + 1, stdout);
                break;
            case arguments::listing::json:
                if (headers) {
                    std::printf("{\"section\":%s,",
                                zel_tool::json_string(it.section).c_str());
                } else {
                    std::fputc('{', stdout);
                }
                std::printf("\"key\":%s,\"value\":%s}\n", zel_tool::json_string(key).c_str(),
                            zel_tool::json_string(value).c_str());
                break;
        }
        if (std::ferror(stdout)) break;
    }
    return result;
}

namespace {

// The header text of the section a new pair of `a` goes to: the name of a
// header of the file that opens it, else the one a new header gets (git:
// 'remote "origin"').
std::string header_for(const zel::document &doc, const arguments &args, const asked_key &a) {
    const std::string want = a.section.value_or("");
    if (want.empty()) return "";
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.section().empty() && zel_tool::same_section(args.reads_as, it.section(), want))
            return std::string(it.section());
    }
    if (args.reads_as != zel_tool::Dialect::git) return want;
    const std::size_t dot = want.find('.');
    if (dot == std::string::npos) return want;
    std::string header = want.substr(0, dot) + " \"";
    for (char c : want.substr(dot + 1)) {
        if (c == '"' || c == '\\') header += '\\';
        header += c;
    }
    return header + "\"";
}

int dialect_set_failed(const edit &e, const std::string &key, int rc) {
    return set_failed(e.path, key, std::error_code(-rc, std::generic_category()));
}

// One KEY VALUE of set under a dialect.
int dialect_set_one(const arguments &args, edit &e, const loaded_settings &known,
                    const std::string &name, const std::string &value) {
    const zel_tool::DialectRules rules = zel_tool::dialect_rules(args.reads_as);
    const asked_key a = asked_for(args, name);
    const std::vector<setting> copies = dialect_copies(e.doc, args, a, known);
    std::string stored, why;
    if (args.add || copies.empty()) {
        if (!zel_tool::write_value(args.reads_as, value, nullptr, stored, why))
            return fail(display_name(e.path), "cannot set '" + name + "': " + why, refused);
        if (copies.empty()) {
            // A new key is checked as without a dialect, in the section
            // that a git name names.
            arguments scoped = args;
            if (a.section) scoped.section = header_for(e.doc, args, a);
            std::optional<bare_lines> text;
            if (int status = check_new_key(scoped, e, a.key, sections_of(e.doc, scoped), text);
                status != ok)
                return status;
        }
        // Another copy goes right after the last line of the key's last
        // copy: through the walk of lines where that copy is more than one
        // pair's line (a value over several lines, a key alone).
        if (!copies.empty() && (copies.back().item == nullptr || copies.back().more != 0)) {
            const int rc = add_after_setting(e.doc, copies.back(), a.key, stored);
            return rc == 0 ? ok : dialect_set_failed(e, name, rc);
        }
        const int rc = has_sections(args)
                           ? zel_add_in(e.doc.handle(), header_for(e.doc, args, a).c_str(),
                                        a.key.c_str(), stored.c_str())
                           : zel_add(e.doc.handle(), a.key.c_str(), stored.c_str());
        return rc == 0 ? ok : dialect_set_failed(e, name, rc);
    }
    if (copies.size() > 1 && rules.one_copy_to_set && !args.all)
        return fail(display_name(e.path),
                    "'" + name + "' has " + std::to_string(copies.size()) + " copies, and " +
                        zel_tool::dialect_name(args.reads_as) +
                        " would not know which one to change: --all sets it once in place of "
                        "them all, --add adds another",
                    usage_error);
    const setting &target = counted_copy(args, copies);
    for (const setting &c : copies) {
        if ((&c == &target || args.all) && !c.header.empty())
            return over_a_header(args, e, name, c, "set");
    }
    const std::string_view old = target.item != nullptr ? target.item->value : "";
    if (!zel_tool::write_value(args.reads_as, value, target.item != nullptr ? &old : nullptr,
                               stored, why))
        return fail(display_name(e.path), "cannot set '" + name + "': " + why, refused);
    if (int rc = rewrite_setting(e.doc, target, &stored); rc != 0)
        return dialect_set_failed(e, name, rc);
    if (args.all) {
        for (const setting &c : copies) {
            if (&c == &target) continue;
            if (int rc = rewrite_setting(e.doc, c, nullptr); rc != 0)
                return dialect_set_failed(e, name, rc);
        }
    }
    return ok;
}

// Whether every KEY of set reads back as its VALUE from the document's new
// text, as the file's program reads it: a pair added right after a line
// whose value goes on would become part of that value.  Exit status 4 if
// not, with nothing written.
int reads_back(const arguments &args, const edit &e, const std::string &after) {
    std::error_code ec;
    const zel::document copy =
        zel::document::parse(after, args.options | ZEL_KEEP_LAYOUT, args.verbatim, ec);
    std::vector<setting> all;
    if (ec || !read_settings(copy, args, all)) return fail(e.path, std::strerror(ENOMEM), file_error);
    const std::vector<std::string> &pos = args.positional;
    const auto same_setting = [&](const asked_key &x, const asked_key &y) {
        return x.section.value_or("") == y.section.value_or("") &&
               zel_tool::same_key(args.reads_as, x.key, y.key);
    };
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        const asked_key a = asked_for(args, pos[i]);
        bool set_again = false;  // a later KEY VALUE sets it: that one must read back
        for (std::size_t j = i + 2; j + 1 < pos.size() && !set_again; j += 2)
            set_again = same_setting(a, asked_for(args, pos[j]));
        if (set_again) continue;
        const std::vector<setting> copies = dialect_copies(all, args, a);
        const bool same = !copies.empty() && copies.back().item != nullptr &&
                          zel_tool::read_value(args.reads_as, copies.back().stored).value == pos[i + 1];
        if (!same)
            return fail(display_name(e.path),
                        "cannot set '" + pos[i] + "': where zel would write it, " +
                            zel_tool::dialect_name(args.reads_as) +
                            " would read it otherwise (the line before goes on over it)",
                        refused);
    }
    return ok;
}

}  // namespace

int run_dialect_set(const arguments &args, edit &e) {
    const std::vector<std::string> &pos = args.positional;
    std::string before;
    if (int err = document_text(e.doc, before); err != 0)
        return fail(e.path, std::strerror(err), file_error);
    if (int status = choose_default_eol(args, e, true); status != ok) return status;
    loaded_settings known;
    if (!know_settings(e.doc, args, known)) return fail(e.path, std::strerror(ENOMEM), file_error);
    for (std::size_t i = 2; i + 1 < pos.size(); i += 2) {
        if (int status = dialect_set_one(args, e, known, pos[i], pos[i + 1]); status != ok)
            return status;
    }
    std::string after;
    if (int err = document_text(e.doc, after); err != 0)
        return fail(e.path, std::strerror(err), file_error);
    if (int status = reads_back(args, e, after); status != ok) return status;
    return finish_edit(args, e, edit_changes(args, e, after != before));
}

int run_dialect_unset(const arguments &args, edit &e) {
    const zel_tool::DialectRules rules = zel_tool::dialect_rules(args.reads_as);
    loaded_settings known;
    if (!know_settings(e.doc, args, known)) return fail(e.path, std::strerror(ENOMEM), file_error);
    bool changed = false;
    for (std::size_t i = 2; i < args.positional.size(); i++) {
        const std::string &name = args.positional[i];
        const std::vector<setting> copies =
            dialect_copies(e.doc, args, asked_for(args, name), known);
        if (copies.empty()) continue;
        if (copies.size() > 1 && rules.one_copy_to_set && !args.all)
            return fail(display_name(e.path),
                        "'" + name + "' has " + std::to_string(copies.size()) +
                            " copies: --all removes them all",
                        usage_error);
        // Where the last copy counts, removing it alone would let an
        // earlier one count: every copy goes.
        for (const setting &c : copies) {
            if (!c.header.empty()) return over_a_header(args, e, name, c, "unset");
        }
        for (const setting &c : copies) {
            if (int rc = rewrite_setting(e.doc, c, nullptr); rc != 0)
                return fail(e.path, "cannot unset '" + name + "': " + std::strerror(-rc), file_error);
            changed = true;
            if (!args.all && !rules.last_copy) break;
        }
    }
    return finish_edit(args, e, edit_changes(args, e, changed));
}

}  // namespace zel_cli
