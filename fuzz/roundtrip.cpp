// Fuzzes load and commit through a real file.  The first byte chooses option
// bits (its top bit ZEL_KEEP_LAYOUT), the second a verbatim-key list; the
// rest is the text.  It checks:
//  - text with a NUL byte is refused;
//  - loaded with ZEL_KEEP_EOL alone and committed, the file holds the text
//    byte for byte, with LF added after a last line that had no ending;
//  - loaded with ZEL_KEEP_LAYOUT and the trim and case options, the same,
//    and the same pairs as without ZEL_KEEP_LAYOUT (a byte-order mark at
//    the start left out of the first key); one value set then changes that
//    line alone;
//  - under any options, load, commit and load again give the same pairs in
//    the same order, and a second commit writes the same bytes as the first
//    (dropped lines are not pairs, and trimmed text is trimmed only once).
//  - a journaled, locked commit of an edit writes what zel_write_to gives
//    and leaves no journal; a locked, journaled load of the file then has
//    the pairs of those bytes loaded from memory, and writes nothing;
//  - the input's bytes as a journal beside the file are no journal to
//    apply (an intact one would need both checksums to hold): a locked load
//    reads the file, leaves it as it is and removes the journal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "zel.h"

namespace {

const char *const kVerbatim[] = {"a", "key", " k ", "raw", "", "A"};

// One scratch file for the whole run, removed at exit.
std::string g_scratch;

void remove_scratch() { unlink(g_scratch.c_str()); }

const std::string &scratch() {
    if (g_scratch.empty()) {
        const char *dir = getenv("TMPDIR");
        std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/zel-roundtrip-XXXXXX";
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        CHECK(fd >= 0);
        close(fd);
        g_scratch = buf.data();
        atexit(remove_scratch);
    }
    return g_scratch;
}

void put(const std::string &bytes) {
    int fd = open(scratch().c_str(), O_WRONLY | O_TRUNC);
    CHECK(fd >= 0);
    CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::string get() {
    std::string out;
    int fd = open(scratch().c_str(), O_RDONLY);
    CHECK(fd >= 0);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs(const zel_handle *h) {
    Pairs p;
    zel_item *items = nullptr;
    const size_t n = zel_get_all(h, &items);
    for (size_t i = 0; i < n; i++) p.emplace_back(items[i].key, items[i].value);
    zel_free_items(items);
    CHECK(p.size() == zel_get_count(h));
    return p;
}

// The lines of a text, endings included.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        } else {
            end += text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

const char kBom[] = "\xEF\xBB\xBF";

// ZEL_KEEP_LAYOUT with the trim and case bits of `options`.
void check_layout(const std::string &text, uint32_t options, const char *const *verbatim) {
    const uint32_t layout =
        ZEL_KEEP_LAYOUT | (options & (ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_CASE_SENSITIVE));
    const bool bom = text.compare(0, 3, kBom) == 0;
    const std::string body = bom ? text.substr(3) : text;
    std::string expected = text;
    if (!body.empty() && body.back() != '\n' && body.back() != '\r') expected += '\n';

    // Byte for byte, with the pairs of the text less its mark.
    zel_handle *plain = zel_load_buf_opt(body.data(), body.size(), layout & ~ZEL_KEEP_LAYOUT,
                                         verbatim);
    CHECK(plain != nullptr);
    const Pairs want = pairs(plain);
    CHECK(zel_unload(plain) == 0);
    put(text);
    zel_handle *h = zel_load_opt(scratch().c_str(), layout, verbatim);
    CHECK(h != nullptr);
    CHECK(pairs(h) == want);
    CHECK(zel_commit(h) == 0);
    CHECK(get() == expected);
    if (want.empty()) {
        CHECK(zel_unload(h) == 0);
        return;
    }

    // One set changes its own line alone, and reads back as set.
    CHECK(zel_set(h, want[0].first.c_str(), "fuzz") == 0);
    CHECK(zel_commit(h) == 0);
    CHECK(zel_unload(h) == 0);
    const std::vector<std::string> before = lines(expected), after = lines(get());
    CHECK(before.size() == after.size());
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); i++) changed += before[i] != after[i];
    CHECK(changed <= 1);
    h = zel_load_opt(scratch().c_str(), layout, verbatim);
    CHECK(h != nullptr);
    Pairs now = want;
    now[0].second = "fuzz";
    CHECK(pairs(h) == now);
    CHECK(zel_unload(h) == 0);
}

// A walk of every line hands them out as read: loaded without trimming, a
// pair's key, "=" and value are its line again, and any other line is its
// text, each without its ending.  With ZEL_SECTIONS the same lines come
// out, and those whose text past its blanks starts with '[' and ends with
// ']' are the headers; without it no line is.
void check_lines(const std::string &text) {
    const std::vector<std::string> want = lines(text);
    for (const uint32_t options : {0u, unsigned{ZEL_SECTIONS}}) {
        zel_handle *h = zel_load_buf(text.data(), text.size(), options);
        CHECK(h != nullptr);
        zel_enum *e = zel_enum_lines(h);
        CHECK(e != nullptr);
        size_t i = 0;
        zel_item *item = nullptr;
        for (; zel_enum_next(e, &item) == 0; i++) {
            CHECK(i < want.size());
            std::string got = item->key;
            if (item->value != nullptr) got += std::string("=") + item->value;
            const std::string line = want[i].substr(0, want[i].find_first_of("\r\n"));
            CHECK(got == line);
            const size_t first = line.find_first_not_of(" \t");
            const size_t last = line.find_last_not_of(" \t");
            const bool header = options != 0 && first != std::string::npos && last > first &&
                                line[first] == '[' && line[last] == ']';
            CHECK(zel_enum_is_header(e) == (header ? 1 : 0));
        }
        CHECK(i == want.size());
        CHECK(zel_enum_end(e) == 0);
        CHECK(zel_unload(h) == 0);
    }
}

// The journal's path beside the scratch file.
std::string journal_of_scratch() {
    const std::string &p = scratch();
    const size_t slash = p.rfind('/');
    return p.substr(0, slash + 1) + "." + p.substr(slash + 1) + ".zel-journal";
}

// A journaled commit of one value set, and the input read as a journal.
void check_journal(const std::string &text, uint32_t options, const char *const *verbatim) {
    const std::string journal = journal_of_scratch();
    put(text);
    zel_handle *h = zel_load_opt(scratch().c_str(), options | ZEL_LOCK | ZEL_JOURNAL, verbatim);
    CHECK(h != nullptr);
    CHECK(zel_set(h, "fuzz", "journaled") == 0);
    const std::string bytes = written(h);
    CHECK(zel_commit(h) == 0);
    CHECK(access(journal.c_str(), F_OK) != 0);
    CHECK(get() == bytes);
    CHECK(zel_unload(h) == 0);
    // Read back through the journal's road, the file is what it holds.
    h = zel_load_opt(scratch().c_str(), options | ZEL_LOCK | ZEL_JOURNAL, verbatim);
    CHECK(h != nullptr);
    zel_handle *copy = zel_load_buf_opt(bytes.data(), bytes.size(), options, verbatim);
    CHECK(copy != nullptr);
    CHECK(pairs(h) == pairs(copy));
    CHECK(zel_unload(copy) == 0);
    CHECK(zel_unload(h) == 0);
    CHECK(get() == bytes);

    const std::string file = "a=1\nb=2\n";
    put(file);
    int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    close(fd);
    h = zel_load(scratch().c_str(), ZEL_LOCK | ZEL_JOURNAL);
    CHECK(h != nullptr);
    CHECK(zel_get_count(h) == 2);
    CHECK(zel_unload(h) == 0);
    CHECK(get() == file);
    CHECK(access(journal.c_str(), F_OK) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t options = (data[0] & 0x7F) | (data[0] & 0x80 ? ZEL_KEEP_LAYOUT : 0);
    std::vector<const char *> list;
    for (size_t i = 0; i < sizeof kVerbatim / sizeof kVerbatim[0]; i++) {
        if (data[1] & (1u << i)) list.push_back(kVerbatim[i]);
    }
    list.push_back(nullptr);
    const char *const *verbatim = (data[1] & 0x80) ? list.data() : nullptr;
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    put(text);
    if (text.find('\0') != std::string::npos) {
        CHECK(zel_load(scratch().c_str(), ZEL_KEEP_EOL) == nullptr);
        CHECK(zel_load_buf(text.data(), text.size(), options) == nullptr);
        return 0;
    }

    // Byte for byte, a missing last ending becoming LF.
    zel_handle *h = zel_load(scratch().c_str(), ZEL_KEEP_EOL);
    CHECK(h != nullptr);
    CHECK(zel_commit(h) == 0);
    CHECK(zel_unload(h) == 0);
    std::string expected = text;
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') expected += '\n';
    CHECK(get() == expected);

    check_layout(text, options, verbatim);
    check_lines(text);

    // Pairs survive a commit under any options, and a second commit is stable.
    put(text);
    h = zel_load_opt(scratch().c_str(), options, verbatim);
    CHECK(h != nullptr);
    const Pairs first = pairs(h);
    CHECK(zel_commit(h) == 0);
    CHECK(zel_unload(h) == 0);
    const std::string once = get();
    h = zel_load_opt(scratch().c_str(), options, verbatim);
    CHECK(h != nullptr);
    // Under ZEL_KEEP_LAYOUT, dropping the first line can bring one that
    // starts with the bytes of a byte-order mark to the start of the file,
    // where they are one: no longer part of its key, which may now read as
    // a comment.
    const bool new_mark = (options & ZEL_KEEP_LAYOUT) && once.compare(0, 3, kBom) == 0 &&
                          text.compare(0, 3, kBom) != 0;
    if (!new_mark) CHECK(pairs(h) == first);
    CHECK(zel_commit(h) == 0);
    CHECK(zel_unload(h) == 0);
    if (!new_mark) CHECK(get() == once);

    check_journal(text, options, verbatim);
    return 0;
}
