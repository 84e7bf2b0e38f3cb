// Unified diffs: the lines of both texts are compared by the greedy
// shortest-edit search (each round d reaches, on every diagonal, as far as
// d edits allow), after the common first and last lines are set aside.
// The search keeps each round's frontier to walk the edit back, so its
// memory grows with the square of the edits; it stops at a bound of rounds
// and of line comparisons, and then the whole middle is one change.
#include "unified_diff.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace zel_tool {
namespace {

using lines = std::vector<std::string_view>;

// The lines of `text`, each with its LF; the last may have none.
lines split(std::string_view text) {
    lines out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

// Lines a[a_begin, a_end) replaced by b[b_begin, b_end); either may be empty.
struct change {
    std::size_t a_begin, a_end, b_begin, b_end;
};

constexpr long max_rounds = 1000;
constexpr long max_comparisons = 50'000'000;

// The changes turning a[lo_a, hi_a) into b[lo_b, hi_b), in order, appended
// to `out`; false when the bounds were reached first.
bool shortest_edit(const lines &a, const lines &b, std::size_t lo_a, std::size_t hi_a,
                   std::size_t lo_b, std::size_t hi_b, std::vector<change> &out) {
    const long n = static_cast<long>(hi_a - lo_a), m = static_cast<long>(hi_b - lo_b);
    std::vector<std::size_t> hash_a(n), hash_b(m);
    for (long i = 0; i < n; i++) hash_a[i] = std::hash<std::string_view>()(a[lo_a + i]);
    for (long j = 0; j < m; j++) hash_b[j] = std::hash<std::string_view>()(b[lo_b + j]);
    const auto same = [&](long x, long y) {
        return hash_a[x] == hash_b[y] && a[lo_a + x] == b[lo_b + y];
    };

    // v[k + offset]: the furthest x reached on diagonal k = x - y.  Round d
    // reads diagonals -d+1 ... d-1 of the round before, so that slice of v
    // is what each round keeps for the walk back.
    const long limit = std::min(n + m, max_rounds);
    const long offset = limit + 1;
    std::vector<long> v(2 * offset + 1, 0);
    std::vector<std::vector<long>> frontiers;  // frontiers[d][k + d]: v before round d
    long comparisons = 0, rounds = -1;
    for (long d = 0; d <= limit && rounds < 0; d++) {
        frontiers.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && v[k - 1 + offset] < v[k + 1 + offset]))
                         ? v[k + 1 + offset]       // down: a line of b inserted
                         : v[k - 1 + offset] + 1;  // right: a line of a deleted
            long y = x - k;
            while (x < n && y < m && same(x, y)) {
                x++;
                y++;
                comparisons++;
            }
            comparisons++;
            v[k + offset] = x;
            if (x >= n && y >= m) {
                rounds = d;
                break;
            }
        }
        if (comparisons > max_comparisons) return false;
    }
    if (rounds < 0) return false;

    // Walk back from the end, one edit per round; the lines between two
    // edits are unchanged.
    std::vector<change> reversed;
    long x = n, y = m;
    for (long d = rounds; d > 0; d--) {
        const std::vector<long> &before = frontiers[d];
        const auto at = [&](long k) { return before[k + d]; };
        const long k = x - y;
        const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
        const long prev_k = down ? k + 1 : k - 1;
        const long prev_x = at(prev_k), prev_y = prev_x - prev_k;
        const change c{std::size_t(prev_x), std::size_t(down ? prev_x : prev_x + 1),
                       std::size_t(prev_y), std::size_t(down ? prev_y + 1 : prev_y)};
        // Edits with no unchanged line between them are one change.
        if (!reversed.empty() && reversed.back().a_begin == c.a_end &&
            reversed.back().b_begin == c.b_end) {
            reversed.back().a_begin = c.a_begin;
            reversed.back().b_begin = c.b_begin;
        } else {
            reversed.push_back(c);
        }
        x = prev_x;
        y = prev_y;
    }
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
        out.push_back({it->a_begin + lo_a, it->a_end + lo_a, it->b_begin + lo_b, it->b_end + lo_b});
    return true;
}

// "start,count" of a hunk's side, as diff -u writes it: no count for one
// line, and the line before for an empty side.
std::string range(std::size_t begin, std::size_t count) {
    if (count == 0) return std::to_string(begin) + ",0";
    if (count == 1) return std::to_string(begin + 1);
    return std::to_string(begin + 1) + "," + std::to_string(count);
}

void add_line(std::string &out, char mark, std::string_view line) {
    out += mark;
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after,
                         const std::string &before_name, const std::string &after_name) {
    const lines a = split(before), b = split(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) head++;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        tail++;
    if (head == a.size() && head == b.size()) return "";

    std::vector<change> changes;
    if (!shortest_edit(a, b, head, a.size() - tail, head, b.size() - tail, changes)) {
        changes.clear();
        changes.push_back({head, a.size() - tail, head, b.size() - tail});
    }

    constexpr std::size_t context = 3;
    std::string out = "--- " + before_name + "\n+++ " + after_name + "\n";
    for (std::size_t first = 0; first < changes.size();) {
        // A hunk takes every change whose gap to the one before is at most
        // twice the context.
        std::size_t last = first;
        while (last + 1 < changes.size() &&
               changes[last + 1].a_begin - changes[last].a_end <= 2 * context)
            last++;
        const std::size_t a_begin =
            changes[first].a_begin - std::min(changes[first].a_begin, context);
        const std::size_t b_begin = changes[first].b_begin - (changes[first].a_begin - a_begin);
        const std::size_t a_end = std::min(a.size(), changes[last].a_end + context);
        const std::size_t b_end = changes[last].b_end + (a_end - changes[last].a_end);
        out += "@@ -" + range(a_begin, a_end - a_begin) + " +" + range(b_begin, b_end - b_begin) +
               " @@\n";
        std::size_t at = a_begin;
        for (std::size_t i = first; i <= last; i++) {
            const change &c = changes[i];
            for (; at < c.a_begin; at++) add_line(out, ' ', a[at]);
            for (std::size_t j = c.a_begin; j < c.a_end; j++) add_line(out, '-', a[j]);
            for (std::size_t j = c.b_begin; j < c.b_end; j++) add_line(out, '+', b[j]);
            at = c.a_end;
        }
        for (; at < a_end; at++) add_line(out, ' ', a[at]);
        first = last + 1;
    }
    return out;
}

}  // namespace zel_tool
