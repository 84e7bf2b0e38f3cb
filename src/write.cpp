// The one writer (write.hpp): the order of the rows, the plain line
// emitter, the sinks, and zel_write_to, which hands the document to any
// descriptor as it is made, through a small buffer, so that a large
// document is never held twice.
#include "write.hpp"

#include <cassert>
#include <cstring>
#include <unistd.h>

namespace zel {

bool is_written(uint32_t options, const zel_entry &e) {
    if (e.flags & ENTRY_DELETED) return false;
    if (!(e.flags & ENTRY_TEXT)) return true;
    // A header is never dropped: its pairs would move to the section before.
    if (e.flags & ENTRY_HEADER) return true;
    const bool comment = *skip_blanks(e.key) == '#';
    return comment ? !(options & ZEL_DROP_COMMENTS) : !(options & ZEL_DROP_OTHER_LINES);
}

namespace {

// Orders the rows of added placed after a row of entries by that row, and
// rows placed after the same one in the order they were added.
int by_anchor(const void *a, const void *b) {
    const auto *x = static_cast<const Anchored *>(a);
    const auto *y = static_cast<const Anchored *>(b);
    if (x->after != y->after) return x->after < y->after ? -1 : 1;
    return x->row < y->row ? -1 : (x->row > y->row ? 1 : 0);
}

// Whether the document writes its headers after a blank line, as far as it
// tells: true unless it has headers after its first and none of them has a
// blank line among the lines between it and the pair or header before it.
// Each row is looked at once at most.
bool blank_lines_before_headers(const zel_handle *h) {
    const zel_sections &s = h->sections;
    if (s.loaded_blocks < 2) return true;
    for (size_t b = 1; b < s.loaded_blocks; b++) {
        for (size_t row = s.blocks[b].row; row > s.blocks[b - 1].row + 1; row--) {
            const zel_entry &e = h->entries[row - 1];
            if (!(e.flags & ENTRY_TEXT)) break;
            if (*skip_blanks(e.key) == '\0') return true;
        }
    }
    return false;
}

}  // namespace

int plan_writes(const zel_handle *h, WritePlan &plan) {
    const zel_sections &s = h->sections;
    if (h->added_count == 0) return 0;
    if (!(h->options & ZEL_SECTIONS) && h->added_after == nullptr) return 0;
    const size_t blocks = s.block_count + 1;
    plan.after = static_cast<size_t *>(malloc(blocks * sizeof(size_t)));
    plan.start = static_cast<size_t *>(calloc(blocks + 1, sizeof(size_t)));
    plan.rows = static_cast<size_t *>(malloc(h->added_count * sizeof(size_t)));
    if (plan.after == nullptr || plan.start == nullptr || plan.rows == nullptr) return -ENOMEM;
    plan.blocks = blocks;
    if ((h->options & ZEL_KEEP_LAYOUT) && s.block_count > s.loaded_blocks) {
        plan.blank_before_sections = blank_lines_before_headers(h);
    }
    if (h->added_after != nullptr) {
        for (size_t i = 0; i < h->added_count; i++) {
            if (added_anchor(h, i) != 0) plan.anchored_count++;
        }
        plan.anchored =
            static_cast<Anchored *>(malloc((plan.anchored_count + 1) * sizeof(Anchored)));
        if (plan.anchored == nullptr) return -ENOMEM;
        size_t n = 0;
        for (size_t i = 0; i < h->added_count; i++) {
            if (const size_t after = added_anchor(h, i); after != 0) {
                plan.anchored[n++] = Anchored{after, i};
            }
        }
        qsort(plan.anchored, n, sizeof(Anchored), by_anchor);
    }

    // After the last pair of each loaded block, else after its header; the
    // top block before the first header.  A text without headers gets its
    // pairs at the end, as without sections.
    plan.after[0] = 0;
    for (size_t b = 1; b < blocks; b++) {
        plan.after[b] = b <= s.loaded_blocks ? s.blocks[b - 1].row + 1 : NO_ROW;
    }
    BlockWalk walk(h);
    for (size_t i = 0; i < h->entry_count; i++) {
        const uint32_t b = walk.next(i);
        if (!(h->entries[i].flags & ENTRY_TEXT)) plan.after[b] = i + 1;
    }
    if (s.loaded_blocks == 0) plan.after[0] = h->entry_count;
    // The other added rows grouped by block, each group in the order added.
    for (size_t i = 0; i < h->added_count; i++) {
        if (added_anchor(h, i) == 0) plan.start[block_of(h, h->entry_count + i) + 1]++;
    }
    for (size_t b = 0; b < blocks; b++) plan.start[b + 1] += plan.start[b];
    for (size_t i = 0; i < h->added_count; i++) {
        // start[b] counts up to where block b's rows end, then the loop
        // below moves every start back.
        if (added_anchor(h, i) == 0) plan.rows[plan.start[block_of(h, h->entry_count + i)]++] = i;
    }
    for (size_t b = blocks; b > 0; b--) plan.start[b] = plan.start[b - 1];
    plan.start[0] = 0;
    return 0;
}


namespace {

// The serialised text of the document, put to `out`.
void write_rows(const zel_handle *h, const WritePlan &plan, Out &out) {
    for_each_written(h, plan, [&](const zel_entry &e, bool) {
        const uint32_t eol = written_eol(h, e);
        out.put(e.key);
        if (!(e.flags & ENTRY_TEXT)) {
            out.put('=');
            out.put(e.value);
        }
        out.put(eol_bytes[eol], eol_length[eol]);
    });
}

}  // namespace

void write_document(const zel_handle *h, const WritePlan &plan, Out &out) {
    if (h->options & ZEL_KEEP_LAYOUT) return write_layout(h, plan, out);
    write_rows(h, plan, out);
}

char *serialise(const zel_handle *h, size_t head, size_t tail, size_t *size) {
    WritePlan plan;
    if (plan_writes(h, plan) != 0) return nullptr;
    Out measure;
    write_document(h, plan, measure);
    const size_t total = measure.n;
    if (total > SIZE_MAX - head - tail - 1) return nullptr;
    char *image = static_cast<char *>(malloc(head + total + tail + 1));
    if (image == nullptr) return nullptr;
    Out out;
    out.to = image + head;
    write_document(h, plan, out);
    assert(out.n == total);
    *size = total;
    return image;
}

void Out::pass(const char *s, size_t len) {
    if (error != 0) return;
    if (n + len > capacity) {
        // What waits goes first; what would not fit the buffer goes at once.
        if (n != 0 && (error = write_all(fd, to, n)) != 0) return;
        n = 0;
        if (len >= capacity) {
            error = write_all(fd, s, len);
            return;
        }
    }
    memcpy(to + n, s, len);
    n += len;
}

int Out::finish() {
    if (error == 0 && n != 0) error = write_all(fd, to, n);
    n = 0;
    return error;
}

int write_all(int fd, const char *doc, size_t size) {
    while (size != 0) {
        const ssize_t n = write(fd, doc, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_result();
        // A write that takes nothing would never end the loop.
        if (n == 0) return -EIO;
        doc += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace zel

using namespace zel;

namespace {

// The buffer zel_write_to hands a descriptor the document through.
constexpr size_t WRITE_BUFFER = size_t{64} << 10;

}  // namespace

extern "C" int zel_write_to(zel_handle *handle, int fd) {
    if (handle == nullptr || fd < 0) return -EINVAL;
    WritePlan plan;
    if (int rc = plan_writes(handle, plan); rc != 0) return rc;
    FreeGuard<char> buffer(static_cast<char *>(malloc(WRITE_BUFFER)));
    if (buffer.get() == nullptr) return -ENOMEM;
    Out out;
    out.to = buffer.get();
    out.fd = fd;
    out.capacity = WRITE_BUFFER;
    write_document(handle, plan, out);
    return out.finish();
}

extern "C" int zel_first_eol(const zel_handle *handle) {
    if (handle == nullptr) return -EINVAL;
    WritePlan plan;
    if (int rc = plan_writes(handle, plan); rc != 0) return rc;
    int eol = -ENOENT;
    for_each_written(handle, plan, [&](const zel_entry &e, bool) {
        eol = static_cast<int>(written_eol(handle, e));
        return false;
    });
    return eol;
}
