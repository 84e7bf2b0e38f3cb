// The one writer: which rows a document writes and in what order, the line
// emitters (plain, or keeping the layout), and the sinks the bytes go to
// (counted, put in a block, handed to a descriptor).  Commit and the
// journal (commit.cpp, journal.cpp) write through it, and zel_write_to
// (write.cpp) is its public face; layout.cpp holds the layout-keeping
// emitter.
#ifndef ZEL_WRITE_HPP
#define ZEL_WRITE_HPP

#include "sections.hpp"

#include <type_traits>
#include <utility>

namespace zel {

// ---- The rows written, and their order ----

// Whether the row is written, under the handle's drop options.
[[nodiscard]] bool is_written(uint32_t options, const zel_entry &e);

// The order in which the rows of a ZEL_SECTIONS handle that has added
// rows, or of any handle with a row zel_add placed after a copy, are
// written: each such row right after the row of entries it follows (after the rows
// placed there before it); each other added pair after the last pair of its
// block (its block's header when it has none; before the first line for
// the section "" of a document with headers but no pair before them; after
// the last line for a text without headers, as without sections), and each
// added section at the end, after a blank line unless what is written
// before it ends with one, or, under ZEL_KEEP_LAYOUT, the document's own
// headers after its first have no blank line before them.
// A row of added placed after row `after` - 1 of entries.
struct Anchored {
    size_t after;
    size_t row;
};

struct WritePlan {
    size_t *after = nullptr;  // per block: 1 + the row of entries its added
                              // rows follow (0: before the first); loaded ones
    size_t *start = nullptr;  // per block and one more: where its added rows
                              // begin in `rows`
    size_t *rows = nullptr;   // rows of added, by block, in the order added
    size_t blocks = 0;
    Anchored *anchored = nullptr;  // rows of added placed after a row of
    size_t anchored_count = 0;     // entries, by that row, then in the order added
    bool blank_before_sections = true;  // a blank line goes before each added
                                        // section (see plan_writes)
    ~WritePlan() {
        free(after);
        free(start);
        free(rows);
        free(anchored);
    }
};

// Makes the plan for a handle that needs one (else leaves it empty).  0 or
// -ENOMEM.
[[nodiscard]] int plan_writes(const zel_handle *handle, WritePlan &plan);

// Calls write(row, added) for each row written, in the order it is
// written: the rows of entries, then those of added, unless `plan` says
// otherwise.  A blank line written before an added section is an empty
// text row of the header's ending.
template <typename Write>
void for_each_written(const zel_handle *h, const WritePlan &plan, Write write) {
    // A `write` that returns bool ends the walk by returning false; for one
    // that returns nothing the checks below fold away.
    constexpr bool can_stop =
        std::is_same_v<decltype(write(std::declval<const zel_entry &>(), false)), bool>;
    const uint32_t options = h->options;
    bool blank_last = false;  // the last row written is a blank line
    bool any = false;
    bool stopped = false;
    auto done = [&] { return can_stop && stopped; };
    auto put = [&](const zel_entry &e, bool added) {
        if (!is_written(options, e)) return;
        if constexpr (can_stop) {
            stopped = !write(e, added);
        } else {
            write(e, added);
        }
        any = true;
        blank_last = (e.flags & ENTRY_TEXT) && *skip_blanks(e.key) == '\0';
    };
    if (plan.rows == nullptr) {
        for (size_t i = 0; i < h->entry_count && !done(); i++) put(h->entries[i], false);
        for (size_t i = 0; i < h->added_count && !done(); i++) put(h->added[i], true);
        return;
    }
    auto put_block = [&](size_t b) {
        for (size_t j = plan.start[b]; j < plan.start[b + 1] && !done(); j++) {
            put(h->added[plan.rows[j]], true);
        }
    };
    if (plan.after[0] == 0) put_block(0);
    BlockWalk blocks(h);
    size_t a = 0;  // the next of plan.anchored
    for (size_t i = 0; i < h->entry_count && !done(); i++) {
        put(h->entries[i], false);
        for (; a < plan.anchored_count && plan.anchored[a].after == i + 1 && !done(); a++) {
            put(h->added[plan.anchored[a].row], true);
        }
        const uint32_t b = blocks.next(i);
        if (plan.after[b] == i + 1) put_block(b);
    }
    for (size_t b = h->sections.loaded_blocks + 1; b < plan.blocks && !done(); b++) {
        if (plan.start[b] == plan.start[b + 1]) continue;
        const zel_entry &header = h->added[plan.rows[plan.start[b]]];
        if (plan.blank_before_sections && any && !blank_last) {
            char nothing[] = "";
            zel_entry blank{};
            blank.key = nothing;
            blank.flags = ENTRY_TEXT;
            blank.eol = header.eol;
            put(blank, true);
            if (done()) return;
        }
        put_block(b);
    }
}

// The ending row `e` is written with: its own where the handle keeps each
// line's (ZEL_KEEP_EOL or ZEL_KEEP_LAYOUT, without ZEL_REWRITE_EOL), else
// the default.
inline uint32_t written_eol(const zel_handle *h, const zel_entry &e) {
    const uint32_t options = h->options;
    const bool own = !(options & ZEL_REWRITE_EOL) && (options & (ZEL_KEEP_EOL | ZEL_KEEP_LAYOUT));
    return own ? e.eol : h->default_eol;
}

// ---- The sinks ----

// The serialised document on its way: appended to the block at `to`, only
// counted (`to` null), or, with a descriptor `fd`, handed to it through the
// buffer at `to`, of `capacity` bytes, each time it fills (zel_write_to), so
// that a large document is never held twice.  After a failed write the
// rest is dropped, and `error` keeps that write's negated errno.
struct Out {
    char *to = nullptr;
    size_t n = 0;  // bytes put (with a descriptor: waiting in the buffer)
    int fd = -1;
    size_t capacity = 0;
    int error = 0;

    void put(const char *s, size_t len) {
        if (fd >= 0) return pass(s, len);
        if (to != nullptr) memcpy(to + n, s, len);
        n += len;
    }
    void put(const char *from, const char *to_end) {
        put(from, static_cast<size_t>(to_end - from));
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(char c) { put(&c, 1); }

    // With a descriptor: hands it what the buffer still holds.  0 or the
    // negated errno of the first failed write.
    [[nodiscard]] int finish();

private:
    void pass(const char *s, size_t len);
};

// ---- The line emitters ----

// The serialised document of a ZEL_KEEP_LAYOUT handle, in the order of
// `plan`, put to `out` (layout.cpp).
void write_layout(const zel_handle *handle, const WritePlan &plan, Out &out);

// The serialised document of any handle, in the order of `plan`: each line
// as ZEL_KEEP_LAYOUT keeps it, or rebuilt as key "=" value (or the text)
// and its ending.
void write_document(const zel_handle *handle, const WritePlan &plan, Out &out);

// ---- The whole document ----

// The document as one allocation, `head` bytes into it and with `tail`
// bytes of room after it (a journal's frame), measured first and then
// written; `*size` is the document's length.  Null when memory runs out.
// The caller frees it.
[[nodiscard]] char *serialise(const zel_handle *handle, size_t head, size_t tail, size_t *size);

// Hands all `size` bytes at `doc` to `fd`, through short writes and
// interrupted calls: 0, or the negated errno (-EIO for a write that takes
// nothing).  The descriptor sink and the journal (journal.cpp) use it.
[[nodiscard]] int write_all(int fd, const char *doc, size_t size);

}  // namespace zel

#endif  // ZEL_WRITE_HPP
