// The dialects' rules.  Each reading follows what the dialect's own program
// was seen to do with the same bytes: sh and bash sourcing a file, git
// config --get, GLib's key-file parser, systemd-analyze verify, and
// Python's configparser with inline comments on (tests/dialect_test.cpp
// checks them against those programs).
#include "dialect.hpp"

#include <cstring>

#include "zel.h"

namespace zel_tool {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// isspace() in the C locale, as git, GLib and Python read ASCII.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Changes ASCII letters alone, so the bytes of UTF-8 names pass through as they are and the result
// does not hang on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Gives a view into `s`, not a copy, so the bytes behind `s` must outlive it. Text that is blank
// throughout gives an empty view.
std::string_view trimmed(std::string_view s, bool (*space)(char)) {
    size_t b = 0, e = s.size();
    while (b < e && space(s[b])) b++;
    while (e > b && space(s[e - 1])) e--;
    return s.substr(b, e - b);
}

struct Named {
    const char *name;
    Dialect dialect;
};
// Read in both directions: dialect_named looks up by name, dialect_name by value. A new dialect
// needs a row here, or it cannot be named and prints as "plain".
constexpr Named kNames[] = {{"plain", Dialect::plain}, {"shell", Dialect::shell},
                            {"git", Dialect::git},     {"desktop", Dialect::desktop},
                            {"systemd", Dialect::systemd}, {"ini", Dialect::ini}};

// systemd's unit types and those of systemd-networkd, -nspawn and -resolved
// files that share the format.
constexpr const char *kSystemdSuffixes[] = {
    ".service", ".socket", ".device", ".mount",   ".automount", ".swap",   ".target",
    ".path",    ".timer",  ".slice",  ".scope",   ".network",   ".netdev", ".link",
    ".nspawn",  ".dnssd"};

// The name must be longer than the suffix, so a file called just ".service" is no unit.
// detect_dialect also passes a folder name here, with its ".d" cut.
bool systemd_suffix(std::string_view name) {
    for (const char *s : kSystemdSuffixes) {
        if (ends_with(name, s) && name.size() > strlen(s)) return true;
    }
    return false;
}

// ---- shell ----

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Bytes the shell reads as themselves anywhere in an unquoted word.
bool shell_safe(char c) { return is_name_char(c) || strchr("@%+=:,./-", c) != nullptr; }

// Whether "$" at `s[i]` starts an expansion: a name, a digit, "{", "(" or
// one of the special parameters.
bool expands_at(std::string_view s, size_t i) {
    // A "$" that ends the text stands for itself, as in "cost$".
    if (i + 1 >= s.size()) return false;
    const char c = s[i + 1];
    return is_name_char(c) || c == '{' || c == '(' || strchr("@*#?-$!", c) != nullptr;
}

// Where the word a stored value starts with ends (at its first unquoted
// blank), reading it as the shell does.
struct ShellWord {
    // The word with its quotes and escaping backslashes taken out.
    std::string value;
    size_t end = 0;        // the first byte after the word
    bool expands = false;  // "$" or "`" outside single quotes, or "~" first
    // Null while the text reads as one word. Once set it stops the scan, and read_shell hands it
    // on as the note.
    const char *problem = nullptr;
    bool continues = false;
};

// Goes through the word piece by piece and joins quoted and bare pieces as the shell does: a'b
// c'"d" is the one word "ab cd", with `end` at 9.
ShellWord shell_word(std::string_view s) {
    ShellWord w;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && w.problem == nullptr) {
        const char c = s[i];
        // Blanks inside quotes do not get here, since the quote branches below take everything up
        // to the closing quote in one step.
        if (is_blank(c)) break;
        if (c == '\'') {
            // Nothing is escaped inside single quotes, not even by a backslash, so the very next '
            // closes.
            const size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) {
                w.problem = "it opens a quote that the line does not close";
                break;
            }
            w.value.append(s.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            bool closed = false;
            for (i++; i < n; i++) {
                const char d = s[i];
                if (d == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (d == '\\' && i + 1 < n && strchr("$`\"\\", s[i + 1]) != nullptr) {
                    w.value += s[++i];
                    continue;
                }
                // Escaped bytes were taken above, so "\$HOME" in double quotes does not count as
                // an expansion.
                if (d == '`' || (d == '$' && expands_at(s, i))) w.expands = true;
                w.value += d;
            }
            if (!closed) w.problem = "it opens a quote that the line does not close";
        } else if (c == '\\') {
            if (i + 1 == n) {
                w.continues = true;
                w.problem = "it goes on on the next line";
                break;
            }
            w.value += s[i + 1];
            i += 2;
        } else if (strchr(";&|<>()", c) != nullptr) {
            // `i` stays on the operator, so `end` marks where the assignment stops and write_shell
            // keeps the text from there on.
            w.problem = "the shell ends the assignment at an unquoted ;, &, |, <, > or parenthesis";
        } else {
            if (c == '`' || (c == '$' && expands_at(s, i))) w.expands = true;
            // A tilde starts a home directory first in the word or after ":".
            if (c == '~' && (i == 0 || s[i - 1] == ':')) w.expands = true;
            w.value += c;
            i++;
        }
    }
    w.end = i;
    if (w.problem == nullptr) {
        size_t j = i;
        while (j < n && is_blank(s[j])) j++;
        // After the word just blanks or a comment may follow. "a #b" reads as "a", but "a#b" is
        // one word, as "#" starts a comment only where a word would begin.
        if (j < n && s[j] != '#') w.problem = "the shell would run what follows it as a command";
    }
    return w;
}

// A problem is tested before an expansion because then `end` need not mark a whole word, so the
// full stored text is shown. With an expansion alone the word is shown as written and what follows
// is dropped: "$HOME/x # c" gives "$HOME/x".
Reading read_shell(std::string_view stored) {
    Reading r;
    const ShellWord w = shell_word(stored);
    r.continues = w.continues;
    if (w.problem != nullptr) {
        r.value = std::string(stored);
        r.note = w.problem;
    } else if (w.expands) {
        r.value = std::string(stored.substr(0, w.end));
        r.note = "the shell would expand it";
    } else {
        r.value = w.value;
    }
    return r;
}

// Escapes the same four bytes that shell_word unescapes inside double quotes, so the value reads
// back unchanged and no "$" or "`" in it expands.
std::string shell_double_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (strchr("\"\\$`", c) != nullptr) out += '\\';
        out += c;
    }
    return out + "\"";
}

bool write_shell(std::string_view value, const std::string_view *old, std::string &stored,
                 std::string &why) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        why = "a line break cannot be kept on one line";
        return false;
    }
    // An empty value needs no quotes: NAME= already sets the empty string.
    bool needs_quotes = false;
    for (char c : value) needs_quotes |= !shell_safe(c);
    // The first byte of the old text alone decides which quotes it had; 0 stands for a new pair or
    // an empty old value.
    const char quote = old != nullptr && !old->empty() ? (*old)[0] : 0;
    // Single quotes have no way to hold a ', so such a value goes to double quotes below: 'a'
    // replaced by it's becomes "it's".
    if (quote == '\'' && value.find('\'') == std::string_view::npos) {
        stored = "'" + std::string(value) + "'";
    } else if (quote == '\'' || quote == '"' || needs_quotes) {
        stored = shell_double_quoted(value);
    } else {
        stored = std::string(value);
    }
    // What followed the old value (blanks, a comment) stays.
    if (old != nullptr) stored += old->substr(shell_word(*old).end);
    return true;
}

// ---- git ----

Reading read_git(std::string_view s) {
    Reading r;
    bool quote = false;
    // Unquoted blanks are counted here and written only when another byte of the value follows.
    // Those before a comment or at the end are thus dropped, while "a  b" keeps both spaces.
    size_t spaces = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (is_space(c) && !quote) {
            // Blanks before the value has any byte are skipped outright. Later ones come back as
            // spaces, whatever kind they were, so an unquoted tab reads as a space.
            if (!r.value.empty()) spaces++;
            continue;
        }
        // Unlike in ini, no blank is needed before the comment: a;b reads as "a". Inside quotes
        // both bytes are plain text.
        if (!quote && (c == ';' || c == '#')) break;
        r.value.append(spaces, ' ');
        spaces = 0;
        if (c == '\\') {
            // Nothing is left to escape, so the line break is what the backslash escapes.
            // continue_git loops on this flag to join the lines.
            if (i + 1 == s.size()) {
                r.continues = true;
                r.refused = true;
                r.note = "it goes on on the next line";
                return r;
            }
            const char e = s[++i];
            if (e == 'n') {
                r.value += '\n';
            } else if (e == 't') {
                r.value += '\t';
            } else if (e == 'b') {
                r.value += '\b';
            } else if (e == '"' || e == '\\') {
                r.value += e;
            } else {
                r.refused = true;
                // `value` holds just the part read before the bad escape.
                r.note = "git refuses the escape \\" + std::string(1, e);
                return r;
            }
        } else if (c == '"') {
            // Quotes switch blanks and comment signs between plain and special and leave no byte
            // themselves, so they may open in mid-value: a" ; "b reads as "a ; b".
            quote = !quote;
        } else {
            r.value += c;
        }
    }
    if (quote) {
        r.refused = true;
        r.note = "git refuses a quote that the line does not close";
    }
    return r;
}

// As git config writes a value: in quotes when it starts or ends with a
// space or holds "#" or ";", with newline, tab, '"' and '\' escaped.
bool write_git(std::string_view value, std::string &stored, std::string &why) {
    if (value.find('\r') != std::string_view::npos) {
        why = "git reads a carriage return as a space";
        return false;
    }
    // Only spaces at the ends count here, because a tab goes out as \t. Inner runs of spaces need
    // no quotes either, as read_git keeps their number.
    const bool quote = !value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                          value.find_first_of("#;") != std::string_view::npos);
    stored = quote ? "\"" : "";
    for (char c : value) {
        if (c == '\n') {
            stored += "\\n";
        } else if (c == '\t') {
            stored += "\\t";
        } else {
            // read_git undoes escapes inside and outside quotes alike, so this does not depend on
            // `quote`.
            if (c == '"' || c == '\\') stored += '\\';
            stored += c;
        }
    }
    if (quote) stored += '"';
    return true;
}

bool git_name_char(char c) { return is_name_char(c) || c == '-'; }

// ---- desktop ----

// GLib skips the blanks after "=" and reads \s, \n, \t, \r and \\; any other
// escape is left as written.
Reading read_desktop(std::string_view s) {
    Reading r;
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) i++;
    for (; i < s.size(); i++) {
        const char c = s[i];
        // A backslash that is the last byte has nothing to escape and is kept.
        if (c != '\\' || i + 1 == s.size()) {
            r.value += c;
            continue;
        }
        const char e = s[i + 1];
        // The two strings run in parallel: the byte at a place in `from` is read as the byte at
        // the same place in `to`. Add an escape to both or to neither.
        const char *from = "sntr\\";
        const char *to = " \n\t\r\\";
        // strchr also finds the string's own end when asked for a zero byte, which would then
        // count as an escape; hence the second test.
        if (const char *p = strchr(from, e); p != nullptr && e != '\0') {
            r.value += to[p - from];
            i++;
        } else {
            // Just the backslash is taken here, and the byte after it is read on its own in the
            // next round, so \q stays \q.
            r.value += c;
        }
    }
    return r;
}

// As GLib writes a string: blanks it would skip as \s and \t, newline,
// carriage return and backslash escaped; the blanks before the old value
// stay.
void write_desktop(std::string_view value, const std::string_view *old, std::string &stored) {
    stored.clear();
    if (old != nullptr) {
        size_t i = 0;
        while (i < old->size() && is_blank((*old)[i])) i++;
        stored = std::string(old->substr(0, i));
    }
    // True until the first byte that is no space or tab. Blanks after that are not skipped by the
    // reader and go out as they are: two spaces and "a b" become \s\sa b.
    bool leading = true;
    for (char c : value) {
        if (c == ' ' && leading) {
            stored += "\\s";
            continue;
        }
        if (c == '\t' && leading) {
            stored += "\\t";
            continue;
        }
        leading = false;
        if (c == '\n') {
            stored += "\\n";
        } else if (c == '\r') {
            stored += "\\r";
        } else if (c == '\\') {
            stored += "\\\\";
        } else {
            stored += c;
        }
    }
}

// ---- ini ----

// Where a comment starts in `s`, the text after "=" (or a whole line): the
// first ";" or "#" after a blank, or `s.size()`.  `at_start` says whether a
// prefix at s[0] counts (it follows the "=" of a pair, not a blank).
size_t ini_comment(std::string_view s, bool at_start) {
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != ';' && s[i] != '#') continue;
        // With `at_start` false, "a;b ;c" gives 4: the ";" at 1 follows a letter, the one at 4 a
        // blank.
        if (i == 0 ? at_start : is_space(s[i - 1])) return i;
    }
    return s.size();
}

Reading read_ini(std::string_view s) {
    Reading r;
    // A sign right after "=" belongs to the value, so ";x" reads as ";x", while " ;x" reads as
    // empty.
    r.value = std::string(trimmed(s.substr(0, ini_comment(s, false)), is_space));
    return r;
}

bool write_ini(std::string_view value, const std::string_view *old, std::string &stored,
               std::string &why) {
    // trimmed only cuts from the ends, so equal sizes mean equal text.
    if (trimmed(value, is_space).size() != value.size()) {
        why = "blanks around a value are cut when it is read";
        return false;
    }
    if (ini_comment(value, false) != value.size()) {
        why = "a ';' or '#' after a blank starts a comment";
        return false;
    }
    std::string_view lead, tail;
    if (old != nullptr) {
        size_t b = 0;
        while (b < old->size() && is_space((*old)[b])) b++;
        // Splits the old text into the blanks before the value and everything after it. For "  1
        // ; note", `b` is 2 and `e` falls from 5 to 3, so the new value 20 gives "  20  ; note".
        size_t e = ini_comment(*old, false);
        while (e > b && is_space((*old)[e - 1])) e--;
        lead = old->substr(0, b);
        tail = old->substr(e);
    }
    // The check above saw the value alone, where a sign in first place does no harm. Behind the
    // kept blanks the same sign would follow a blank and cut the value off.
    if (!lead.empty() && !value.empty() && (value[0] == ';' || value[0] == '#')) {
        why = "a ';' or '#' after the blanks that follow '=' starts a comment";
        return false;
    }
    stored = std::string(lead) + std::string(value) + std::string(tail);
    return true;
}

// The backslashes that end `s`: an odd number escapes the line's end.
size_t final_backslashes(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') n++;
    return n;
}

// systemd joins the lines of a value whose line ends in an unescaped
// backslash: the backslash becomes a space, the next line follows as it
// stands, comment lines among them are skipped, and the blanks that end
// the whole are cut.
Continued continue_systemd(std::string_view line, std::string_view stored,
                           const std::string_view *next, size_t count) {
    Continued c;
    c.stored = std::string(stored);
    // The whole line is tested as well as `stored`, whose end blanks may have been trimmed: a
    // backslash with a blank after it does not escape the line's end. Two final backslashes are an
    // escaped backslash, so an even number ends the value too.
    if (final_backslashes(line) % 2 == 0 || stored.empty() || stored.back() != '\\') return c;
    std::string value(stored.substr(0, stored.size() - 1));
    value += ' ';
    for (; c.lines < count; c.lines++) {
        const std::string_view l = next[c.lines];
        const std::string_view text = trimmed(l, is_space);
        // The skipped comment still counts in `lines`, as the loop's step runs, and a backslash at
        // its own end is not looked at.
        if (!text.empty() && (text[0] == '#' || text[0] == ';')) continue;
        if (final_backslashes(l) % 2 == 0) {
            value += l;
            // The break passes over the loop's step, so the last line of the value is counted
            // here.
            c.lines++;
            break;
        }
        value += l.substr(0, l.size() - 1);
        value += ' ';
    }
    // Also reached when the lines run out after a backslash; the space put in its place is then
    // cut.
    c.stored = std::string(trimmed(value, is_space));
    return c;
}

// git drops a backslash and the line break after it, inside quotes or not,
// and reads on; at the end of the file the value just ends.
Continued continue_git(std::string_view line, std::string_view stored,
                       const std::string_view *next, size_t count) {
    Continued c;
    c.stored = std::string(stored);
    // Looks at the line, not at `stored`, since a blank after the backslash may have been trimmed
    // from `stored`, and then the value does not go on.
    if (line.empty() || line.back() != '\\') return c;
    // Reads the joined text from its start each round, so that a quote opened on an earlier line
    // still holds and a backslash inside a comment does not pull in the next line.
    while (read_git(c.stored).continues) {
        // `continues` is set only for a backslash in last place, so the byte removed is that
        // backslash.
        c.stored.pop_back();
        if (c.lines == count) break;
        c.stored += next[c.lines++];
    }
    return c;
}

}  // namespace

// Names match exactly, case included. `out` is left alone when the result is false.
bool dialect_named(std::string_view name, Dialect &out) {
    for (const Named &n : kNames) {
        if (name == n.name) {
            out = n.dialect;
            return true;
        }
    }
    return false;
}

const char *dialect_name(Dialect d) {
    for (const Named &n : kNames) {
        if (n.dialect == d) return n.name;
    }
    return "plain";
}

Dialect detect_dialect(std::string_view path) {
    if (path == "-") return Dialect::plain;
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Just the last folder, without its slash: ".git" for "/a/.git/config". It stays empty for a
    // bare file name, so "config" alone is plain.
    std::string_view folder;
    if (slash != std::string_view::npos) {
        const std::string_view up = path.substr(0, slash);
        const size_t s = up.rfind('/');
        folder = s == std::string_view::npos ? up : up.substr(s + 1);
    }
    if (base == "os-release" || base == "lsb-release" || base == ".env" ||
        (ends_with(base, ".env") && base.size() > 4)) {
        return Dialect::shell;
    }
    if (base == ".gitconfig" || base == ".gitmodules" || (base == "config" && folder == ".git")) {
        return Dialect::git;
    }
    if (ends_with(base, ".desktop") || ends_with(base, ".directory")) return Dialect::desktop;
    if (systemd_suffix(base)) return Dialect::systemd;
    if (ends_with(base, ".ini") || ends_with(base, ".cnf")) return Dialect::ini;
    // Tested after the suffixes, so a file "x.ini" in a folder named default is still ini.
    if (folder == "default" || folder == "sysconfig") return Dialect::shell;
    // Cuts the ".d" and tests the rest as a unit name: "ssh.service.d/local.conf" is systemd
    // through "ssh.service".
    if (ends_with(folder, ".d") && systemd_suffix(folder.substr(0, folder.size() - 2)) &&
        ends_with(base, ".conf")) {
        return Dialect::systemd;
    }
    return Dialect::plain;
}

// The values are given by position, in the order of the fields in DialectRules. The bools convert
// silently into one another, so a field moved there must be moved in each row here.
DialectRules dialect_rules(Dialect d) {
    switch (d) {
    case Dialect::plain: break;
    // No trims are asked for, so blanks and "export" stay in the stored key and key_named has to
    // deal with them.
    case Dialect::shell: return {ZEL_CASE_SENSITIVE, false, true, false, false, false};
    case Dialect::git:
        return {ZEL_SECTIONS | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, true, true, true, true, true};
    case Dialect::desktop:
        // Values are not trimmed at loading: read_desktop skips the blanks in front itself, and
        // write_desktop needs them to keep the file's layout.
        return {ZEL_SECTIONS | ZEL_CASE_SENSITIVE | ZEL_TRIM_KEYS, true, true, false, false, false};
    case Dialect::systemd:
        return {ZEL_SECTIONS | ZEL_CASE_SENSITIVE | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, true, true,
                true, false, false};
    case Dialect::ini:
        return {ZEL_SECTIONS | ZEL_HEADER_COMMENTS | ZEL_TRIM_KEYS, true, true, false, true, false};
    }
    return {0, true, false, false, false, false};
}

std::string_view key_named(Dialect d, std::string_view key) {
    if (d != Dialect::shell) return key;
    size_t i = 0;
    while (i < key.size() && is_blank(key[i])) i++;
    key.remove_prefix(i);
    // The size test comes first so that key[6] exists. It also leaves a variable called "export"
    // or "exported" as a name of its own.
    if (key.size() > 6 && key.substr(0, 6) == "export" && is_blank(key[6])) {
        key.remove_prefix(6);
        while (!key.empty() && is_blank(key[0])) key.remove_prefix(1);
    }
    if (key.empty() || !is_name_start(key[0])) return {};
    // A blank left after the name fails here too, which is right, as the shell does not read "A
    // =1" as an assignment.
    for (char c : key) {
        if (!is_name_char(c)) return {};
    }
    return key;
}

bool same_key(Dialect d, std::string_view a, std::string_view b) {
    return dialect_rules(d).keys_ignore_case ? same_ignoring_case(a, b) : a == b;
}

bool git_bare_key(std::string_view line) {
    const std::string_view name = trimmed(line, is_space);
    // The first byte must be a letter, which rules out blank lines, comments and section headers.
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    for (char c : name) {
        if (!git_name_char(c)) return false;
    }
    return true;
}

bool git_section(std::string_view header, GitSection &out) {
    // Cleared first so that nothing from an earlier header stays. When the result is false, `out`
    // may be partly filled.
    out = GitSection{};
    size_t i = 0;
    while (i < header.size() && (git_name_char(header[i]) || header[i] == '.')) i++;
    const std::string_view name = header.substr(0, i);
    if (name.empty()) return false;
    if (i == header.size()) {
        const size_t dot = name.find('.');
        out.section = std::string(name.substr(0, dot));
        if (dot != std::string_view::npos) {
            // The old form [section.subsection] lowers its subsection.
            out.has_subsection = true;
            // Only the first dot divides: "a.B.C" is section "a" with subsection "b.c".
            for (char c : name.substr(dot + 1)) out.subsection += lower(c);
        }
        return !out.section.empty();
    }
    // The quoted form needs a blank after the section name, and that name may not have a dotted
    // part as well.
    if (name.find('.') != std::string_view::npos || !is_blank(header[i])) return false;
    while (i < header.size() && is_blank(header[i])) i++;
    if (i == header.size() || header[i] != '"') return false;
    for (i++; i < header.size() && header[i] != '"'; i++) {
        // The backslash is dropped and the next byte taken as it is, so \" does not close the
        // subsection.
        if (header[i] == '\\' && i + 1 < header.size()) i++;
        out.subsection += header[i];
    }
    if (i + 1 != header.size()) return false;  // no closing quote, or text after it
    out.section = std::string(name);
    out.has_subsection = true;
    return true;
}

bool git_name(std::string_view name, GitSection &section, std::string &key) {
    // The first dot ends the section and the last one starts the key; what lies between is the
    // subsection. "remote.a.b.url" gives "remote", "a.b" and "url".
    const size_t first = name.find('.'), last = name.rfind('.');
    if (first == std::string_view::npos || first == 0 || last + 1 == name.size()) return false;
    section = GitSection{};
    section.section = std::string(name.substr(0, first));
    if (last != first) {
        section.has_subsection = true;
        section.subsection = std::string(name.substr(first + 1, last - first - 1));
    }
    key = std::string(name.substr(last + 1));
    return true;
}

bool same_section(Dialect d, std::string_view header, std::string_view wanted) {
    if (d == Dialect::git) {
        GitSection h, w;
        if (!git_section(header, h)) return false;
        // Splits at the first dot only, so a subsection with dots stays whole.
        const size_t dot = wanted.find('.');
        w.section = std::string(wanted.substr(0, dot));
        if (dot != std::string_view::npos) {
            w.has_subsection = true;
            w.subsection = std::string(wanted.substr(dot + 1));
        }
        // `has_subsection` is compared too, to tell [a] from [a ""]. As the old form is lowered,
        // [a.B] matches "a.b" and not "a.B".
        return same_ignoring_case(h.section, w.section) &&
               h.has_subsection == w.has_subsection && h.subsection == w.subsection;
    }
    return dialect_rules(d).sections_ignore_case ? same_ignoring_case(header, wanted)
                                                 : header == wanted;
}

bool ini_header(std::string_view line, std::string &name) {
    // The whole line is searched here, so a sign in first place counts and a comment line becomes
    // empty.
    line = trimmed(line.substr(0, ini_comment(line, true)), is_space);
    // The last "]" closes the name, so "[a]b]" names "a]b". A `close` under 2 below means no name
    // between the brackets.
    const size_t close = line.rfind(']');
    if (line.empty() || line[0] != '[' || close == std::string_view::npos || close < 2) {
        return false;
    }
    name = std::string(line.substr(1, close - 1));
    return true;
}

// Reads one stored text as it is given. For a value over several lines, continue_value joins them
// first and its `stored` is passed here.
Reading read_value(Dialect d, std::string_view stored) {
    switch (d) {
    case Dialect::plain: break;
    case Dialect::shell: return read_shell(stored);
    case Dialect::git: return read_git(stored);
    case Dialect::desktop: return read_desktop(stored);
    case Dialect::systemd: {
        Reading r;
        r.continues = final_backslashes(stored) % 2 == 1;
        r.value = std::string(stored);
        return r;
    }
    case Dialect::ini: return read_ini(stored);
    }
    Reading r;
    r.value = std::string(stored);
    return r;
}

Continued continue_value(Dialect d, std::string_view line, std::string_view stored,
                         const std::string_view *next, size_t count) {
    if (d == Dialect::systemd) return continue_systemd(line, stored, next, count);
    if (d == Dialect::git) return continue_git(line, stored, next, count);
    Continued c;
    c.stored = std::string(stored);
    return c;
}

// Each refusal returns before `stored` is set, so the caller's text is unchanged when the result
// is false.
bool write_value(Dialect d, std::string_view value, const std::string_view *old,
                 std::string &stored, std::string &why) {
    switch (d) {
    case Dialect::plain: break;
    case Dialect::shell: return write_shell(value, old, stored, why);
    // The old text is not passed on, so neither its quotes nor a comment after it is kept.
    case Dialect::git: return write_git(value, stored, why);
    case Dialect::desktop: write_desktop(value, old, stored); return true;
    case Dialect::systemd:
        // The value is stored as written, with no quotes or escapes to protect blanks at its ends,
        // so it has to be refused.
        if (trimmed(value, is_space).size() != value.size()) {
            why = "systemd cuts the blanks around a value";
            return false;
        }
        if (!value.empty() && value.back() == '\\') {
            why = "a value ending in a backslash goes on on the next line";
            return false;
        }
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            why = "a line break cannot be kept on one line";
            return false;
        }
        stored = std::string(value);
        return true;
    case Dialect::ini:
        // Needed before write_ini, whose own check finds a line break at the ends of the value but
        // not one in the middle.
        if (value.find_first_of("\r\n") != std::string_view::npos) {
            why = "a line break cannot be kept on one line";
            return false;
        }
        return write_ini(value, old, stored, why);
    }
    stored = std::string(value);
    return true;
}

}  // namespace zel_tool
