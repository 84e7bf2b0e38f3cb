// The tool's own text helpers: JSON strings for `zel list --json` and the
// unified diffs of `--diff`.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json.hpp"
#include "unified_diff.hpp"

namespace {

using zel_tool::json_string;
using zel_tool::unified_diff;

// Escapes, well-formed UTF-8 of each length kept, and each kind of byte that
// is not well-formed UTF-8 shown as U+FFFD, one per byte.
TEST(JsonString, EscapesAndUtf8) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string json;
    };
    const Case cases[] = {
        {"empty", "", "\"\""},
        {"plain ASCII and DEL", "a b=c\x7f", "\"a b=c\x7f\""},
        {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
        {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"other control characters", std::string("\x00\x01\x1b\x1f", 4),
         "\"\\u0000\\u0001\\u001b\\u001f\""},
        {"two, three and four bytes",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
        {"a lone continuation byte", "a\x80z", "\"a\\ufffdz\""},
        {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"overlong three bytes", "\xe0\x9f\xbf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"encoded surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"bytes that never lead", "\xf5\xff", "\"\\ufffd\\ufffd\""},
        {"a sequence cut by the end", "\xe2\x82", "\"\\ufffd\\ufffd\""},
        {"a sequence cut by ASCII", "\xe2\x82z\xf0\x9f", "\"\\ufffd\\ufffdz\\ufffd\\ufffd\""},
        {"a Latin-1 word", "caf\xe9", "\"caf\\ufffd\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_string(c.bytes), c.json);
    }
}

// Every code point that needs no escape comes out as its own UTF-8, encoded
// here independently of the code under test.
TEST(JsonString, EveryCodePointKept) {
    const auto encode = [](std::uint32_t cp) {
        std::string s;
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return s;
    };
    std::string all;
    for (std::uint32_t cp = 0x20; cp <= 0x10FFFF; cp++) {
        if (cp == '"' || cp == '\\' || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
        all += encode(cp);
    }
    EXPECT_TRUE(json_string(all) == "\"" + all + "\"");
}

// Applies a unified diff to `before` as patch(1) would, checking that each
// context and removed line is what the diff says; fails the test otherwise.
std::string patched(const std::string &before, const std::string &diff) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < before.size();) {
        const std::size_t end = before.find('\n', at);
        const std::size_t next = end == std::string::npos ? before.size() : end + 1;
        lines.push_back(before.substr(at, next - at));
        at = next;
    }
    std::vector<std::string> diff_lines;
    for (std::size_t at = 0; at < diff.size();) {
        const std::size_t next = diff.find('\n', at) + 1;
        EXPECT_NE(next, 0u) << "a diff line without LF";
        if (next == 0) return "";
        diff_lines.push_back(diff.substr(at, next - at));
        at = next;
    }
    std::string out;
    std::size_t done = 0;  // lines of `before` copied or consumed
    for (std::size_t i = 2; i < diff_lines.size();) {
        long a_start = 0, a_count = 1, b_start = 0, b_count = 1;
        const std::string &h = diff_lines[i++];
        if (std::sscanf(h.c_str(), "@@ -%ld,%ld +", &a_start, &a_count) != 2)
            std::sscanf(h.c_str(), "@@ -%ld +", &a_start);
        (void)b_start;
        (void)b_count;
        const std::size_t first = a_count == 0 ? a_start : a_start - 1;
        EXPECT_GE(first, done) << h;
        for (; done < first; done++) out += lines[done];
        while (i < diff_lines.size() && diff_lines[i].rfind("@@", 0) != 0) {
            std::string text = diff_lines[i].substr(1);
            const char mark = diff_lines[i][0];
            i++;
            if (i < diff_lines.size() && diff_lines[i] == "\\ No newline at end of file\n") {
                text.pop_back();
                i++;
            }
            if (mark == ' ' || mark == '-') {
                EXPECT_LT(done, lines.size());
                if (done >= lines.size()) return "";
                EXPECT_EQ(lines[done], text);
                done++;
            }
            if (mark == ' ' || mark == '+') out += text;
        }
    }
    for (; done < lines.size(); done++) out += lines[done];
    return out;
}

// Random texts of a few distinct lines (so that many alignments tie) and
// random edits of them: the diff applies to give the new text, has the
// form's headers, and is empty exactly when nothing changed.
TEST(UnifiedDiff, AppliesToGiveTheNewText) {
    std::mt19937 random(7);
    const auto text = [&](std::size_t lines) {
        std::string s;
        for (std::size_t i = 0; i < lines; i++) {
            s += "k" + std::to_string(random() % 5) + (random() % 4 ? "=1" : "\r");
            if (i + 1 < lines || random() % 3) s += '\n';
        }
        return s;
    };
    for (int round = 0; round < 2000; round++) {
        SCOPED_TRACE(round);
        const std::string before = text(random() % 30);
        std::string after = round % 5 == 0 ? text(random() % 30) : before;
        for (int e = random() % 4; e > 0; e--) {
            const std::size_t at = after.empty() ? 0 : random() % after.size();
            if (random() % 2) {
                after.insert(at, "new" + std::to_string(random() % 3) + "\n");
            } else {
                after.erase(at, random() % 8);
            }
        }
        const std::string diff = unified_diff(before, after, "old", "new");
        if (before == after) {
            EXPECT_EQ(diff, "");
            continue;
        }
        ASSERT_EQ(diff.rfind("--- old\n+++ new\n@@ -", 0), 0u) << diff;
        ASSERT_EQ(patched(before, diff), after) << diff;
    }
}

// Lines are compared whole, CR included, and hunks take three lines of
// context; changes closer than that share a hunk.
TEST(UnifiedDiff, HunksAndContext) {
    std::string before, after;
    for (int i = 1; i <= 20; i++) {
        before += "l" + std::to_string(i) + "\n";
        after += i == 2 || i == 8 ? "c" + std::to_string(i) + "\n"
                 : i == 16        ? "l16\r\n"
                                  : "l" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(
        unified_diff(before, after, "a", "b"),
        "--- a\n+++ b\n"
        "@@ -1,11 +1,11 @@\n l1\n-l2\n+c2\n l3\n l4\n l5\n l6\n l7\n-l8\n+c8\n l9\n l10\n l11\n"
        "@@ -13,7 +13,7 @@\n l13\n l14\n l15\n-l16\n+l16\r\n l17\n l18\n l19\n");
    EXPECT_EQ(unified_diff("", "a\n", "/dev/null", "f"),
              "--- /dev/null\n+++ f\n@@ -0,0 +1 @@\n+a\n");
    EXPECT_EQ(unified_diff("a\n", "", "f", "f"), "--- f\n+++ f\n@@ -1 +0,0 @@\n-a\n");
}

// More changes than the search follows (every line of a large text): the
// diff is one hunk of the changed middle, still exact.
TEST(UnifiedDiff, ManyChangesStillApply) {
    std::string before, after;
    for (int i = 0; i < 5000; i++) {
        before += "key" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        after += "key" + std::to_string(i) + "=" + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
    }
    before = "# same\n" + before + "# same\n";
    after = "# same\n" + after + "# same\n";
    const std::string diff = unified_diff(before, after, "a", "b");
    EXPECT_EQ(patched(before, diff), after);
    EXPECT_NE(diff.find("@@ -1,5002 +1,5002 @@\n"), std::string::npos);
}

}  // namespace
