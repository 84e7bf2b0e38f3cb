// The commands under a dialect other than plain: get, list, set and unset
// as the file's program reads and writes its settings.  The plain commands
// and main are in zel.cpp; commands.hpp is what they share.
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
// key alone is a text line.  The tool reads them from the document's text.
// Every pair's line is found at once, in a copy of the document in which
// each pair gets a value of its own that the text does not hold: a set
// changes the value on the pair's line and no other line.

// One setting as the dialect's program reads the file: a pair with the
// lines its value goes on over, or (git) a key alone on its line.
struct setting {
    const zel_item *item = nullptr;  // null for a key alone
    std::string key;                 // as key_named gives it
    std::string section;
    std::string stored;              // the value's text, joined over its lines
    std::size_t more = 0;            // the lines after its own it goes on over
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
                           std::string(it.section()), it->value, 0});
        }
        return true;
    }
    std::string text, marked;
    if (document_text(doc, text) != 0) return false;
    const std::string mark = unused_mark(text);
    std::error_code ec;
    zel::document copy = zel::document::parse(text, args.options | ZEL_KEEP_LAYOUT, args.verbatim, ec);
    if (ec) return false;
    std::vector<std::pair<const zel_item *, std::string>> pairs;  // in file order
    for (auto it = doc.begin(); it != doc.end(); ++it) pairs.emplace_back(&*it, std::string(it.section()));
    zel_enum *cursor = zel_enum_init(copy.handle());
    if (cursor == nullptr) return false;
    zel_item *item = nullptr;
    std::size_t n = 0;
    int rc = 0;
    while (rc == 0 && zel_enum_next(cursor, &item) == 0)
        rc = zel_enum_set(cursor, (mark + std::to_string(n++) + mark).c_str());
    zel_enum_end(cursor);
    if (rc != 0 || n != pairs.size() || document_text(copy, marked) != 0) return false;
    const auto split = [](std::string_view t) {
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < t.size();) {
            const std::size_t end = std::min(t.find_first_of("\r\n", start), t.size());
            lines.push_back(t.substr(start, end - start));
            start = end + (t.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        return lines;
    };
    const std::vector<std::string_view> lines = split(text), marks = split(marked);
    if (lines.size() != marks.size()) return false;
    std::string header;  // the section of the lines that no pair stands on
    for (std::size_t j = 0; j < lines.size(); j++) {
        const std::size_t at = marks[j].find(mark);
        if (at == std::string_view::npos) {
            const std::size_t b = lines[j].find_first_not_of(" \t");
            const std::size_t e = lines[j].find_last_not_of(" \t");
            if (b != std::string_view::npos && lines[j][b] == '[' && lines[j][e] == ']') {
                const std::string_view inner = lines[j].substr(b + 1, e - b - 1);
                const std::size_t ib = inner.find_first_not_of(" \t");
                header = ib == std::string_view::npos
                             ? ""
                             : std::string(inner.substr(ib, inner.find_last_not_of(" \t") - ib + 1));
            } else if (d == zel_tool::Dialect::git && zel_tool::git_bare_key(lines[j])) {
                const std::size_t kb = lines[j].find_first_not_of(" \t\v\f");
                const std::size_t ke = lines[j].find_last_not_of(" \t\v\f");
                out.push_back({nullptr, std::string(lines[j].substr(kb, ke - kb + 1)), header, "", 0});
            }
            continue;
        }
        const std::size_t i = std::strtoul(marks[j].data() + at + mark.size(), nullptr, 10);
        if (i >= pairs.size()) return false;
        const zel_item *p = pairs[i].first;
        header = pairs[i].second;
        const zel_tool::Continued c = zel_tool::continue_value(d, lines[j], p->value, lines.data() + j + 1,
                                                               lines.size() - j - 1);
        out.push_back({p, p->key, pairs[i].second, c.stored, c.lines});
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
// pairs that are no setting of their own (they stand on lines that another
// pair's value goes on over), how many lines each value goes on over, and
// git's keys alone.  Pairs added by the edit are settings of one line.
struct loaded_settings {
    std::unordered_map<const zel_item *, std::size_t> more;  // every setting's pair
    std::vector<const zel_item *> pairs;                     // every pair, sorted
    std::vector<setting> alone;
};

bool know_settings(const zel::document &doc, const arguments &args, loaded_settings &known) {
    std::vector<setting> all;
    if (!read_settings(doc, args, all)) return false;
    for (const setting &s : all) {
        if (s.item != nullptr) {
            known.more[s.item] = s.more;
        } else {
            known.alone.push_back(s);
        }
    }
    for (auto it = doc.begin(); it != doc.end(); ++it) known.pairs.push_back(&*it);
    std::sort(known.pairs.begin(), known.pairs.end());
    return true;
}

// The settings of a key in its section of the document being edited: its
// pairs, in the order of the walk, then its keys alone.
std::vector<setting> dialect_copies(const zel::document &doc, const arguments &args,
                                    const asked_key &a, const loaded_settings &known) {
    std::vector<setting> found;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const zel_item *p = &*it;
        const auto m = known.more.find(p);
        const bool loaded = std::binary_search(known.pairs.begin(), known.pairs.end(), p);
        if (loaded && m == known.more.end()) continue;  // a line of another's value
        const std::string_view named = zel_tool::key_named(args.reads_as, p->key);
        if (!in_asked_section(args, a, it.section()) || !zel_tool::same_key(args.reads_as, named, a.key))
            continue;
        found.push_back({p, std::string(named), std::string(it.section()), p->value,
                         loaded ? m->second : 0});
    }
    for (const setting &s : known.alone) {
        if (in_asked_section(args, a, s.section) && zel_tool::same_key(args.reads_as, s.key, a.key))
            found.push_back(s);
    }
    return found;
}

// Exit status 4 for an edit of a setting that stands on more than its own
// pair's line, or on a line without '=': the library edits pairs, not the
// other lines, so the edit would leave part of the setting behind.
int beyond_its_pair(const edit &e, const std::string &name, const setting &s, const char *doing) {
    const std::string why =
        s.item == nullptr
            ? "git reads its line without '=' as the key set, and zel edits only lines with '='"
            : "its value goes on over the " + std::to_string(s.more) +
                  (s.more == 1 ? " line" : " lines") +
                  " after it, which zel cannot rewrite; join them into one line first";
    return fail(display_name(e.path), std::string("cannot ") + doing + " '" + name + "': " + why,
                refused);
}

// The copy a command acts on: the last where the program takes the last.
const setting &counted_copy(const arguments &args, const std::vector<setting> &copies) {
    return zel_tool::dialect_rules(args.reads_as).last_copy ? copies.back() : copies.front();
}

// Sets (or, for a null value, removes) the pair `target` through a cursor
// that hands it out.  0 or a negated errno.
int edit_pair(zel::document &doc, const zel_item *target, const char *value) {
    zel_enum *cursor = zel_enum_init(doc.handle());
    if (cursor == nullptr) return -ENOMEM;
    zel_item *item = nullptr;
    int rc = -ENOENT;
    while (zel_enum_next(cursor, &item) == 0) {
        if (item != target) continue;
        rc = value != nullptr ? zel_enum_set(cursor, value) : zel_enum_unset(cursor);
        break;
    }
    zel_enum_end(cursor);
    return rc;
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
    // Another copy goes right after the last pair of the key.
    const setting *last_pair = nullptr;
    for (const setting &c : copies) {
        if (c.item != nullptr) last_pair = &c;
    }
    if (args.add && last_pair != nullptr && last_pair->more != 0)
        return beyond_its_pair(e, name, *last_pair, "add another");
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
        if ((&c == &target || args.all) && (c.item == nullptr || c.more != 0))
            return beyond_its_pair(e, name, c, "set");
    }
    const std::string_view old = target.item->value;
    if (!zel_tool::write_value(args.reads_as, value, &old, stored, why))
        return fail(display_name(e.path), "cannot set '" + name + "': " + why, refused);
    if (int rc = edit_pair(e.doc, target.item, stored.c_str()); rc != 0)
        return dialect_set_failed(e, name, rc);
    if (args.all) {
        for (const setting &c : copies) {
            if (&c == &target) continue;
            if (int rc = edit_pair(e.doc, c.item, nullptr); rc != 0)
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
            if (c.item == nullptr || c.more != 0) return beyond_its_pair(e, name, c, "unset");
        }
        for (const setting &c : copies) {
            if (int rc = edit_pair(e.doc, c.item, nullptr); rc != 0)
                return fail(e.path, "cannot unset '" + name + "': " + std::strerror(-rc), file_error);
            changed = true;
            if (!args.all && !rules.last_copy) break;
        }
    }
    return finish_edit(args, e, edit_changes(args, e, changed));
}

}  // namespace zel_cli
