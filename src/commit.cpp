// Serialisation, commit and writing to a descriptor.  For commit the whole
// document is built in memory first; commit reserves the space it needs and
// only then overwrites the file in place, so running out of space leaves
// the previous bytes untouched.  A ZEL_JOURNAL handle puts the document in
// its journal first (journal.cpp).  zel_write_to hands the same bytes to
// any descriptor as they are made, through a small buffer.
#include "internal.hpp"
#include "journal.hpp"

#include <cassert>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// The serialised text of the document, put to `out`.
void write_rows(const zel_handle *h, const WritePlan &plan, Out &out) {
    for_each_written(h, plan, [&](const zel_entry &e, bool) {
        const bool own = (h->options & (ZEL_KEEP_EOL | ZEL_REWRITE_EOL)) == ZEL_KEEP_EOL;
        const uint32_t eol = own ? e.eol : h->default_eol;
        out.put(e.key);
        if (!(e.flags & ENTRY_TEXT)) {
            out.put('=');
            out.put(e.value);
        }
        out.put(eol_bytes[eol], eol_length[eol]);
    });
}

// The serialised document, put to `out`.
void write_document(const zel_handle *h, const WritePlan &plan, Out &out) {
    if (h->options & ZEL_KEEP_LAYOUT) return write_layout(h, plan, out);
    write_rows(h, plan, out);
}

// The buffer zel_write_to hands a descriptor the document through.
constexpr size_t WRITE_BUFFER = size_t{64} << 10;

// The whole document as one allocation, `head` bytes into it and with
// `tail` bytes of room after it; null when memory runs out.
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

// 0 when a file of `bytes` bytes is within the process's RLIMIT_FSIZE, else
// -EFBIG.
[[nodiscard]] int check_file_size_limit(uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return bytes > limit.rlim_cur ? -EFBIG : 0;
}

// rewrite_file once the document is known to be within the file-size limit.
int overwrite_file(FILE *file, const char *doc, size_t size, bool *touched) {
    *touched = false;
    const int fd = fileno(file);
    if (fd < 0) return errno_result();
    // The length as it is now, not as the journal found it before writing
    // and syncing itself: the file is cut back to this one on a refusal.
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    // The reservation makes the file longer.  A refusal may come after part
    // of the space was added (some filesystems grow the file as they go), so
    // until the first byte is written a failure cuts it back to its old
    // length, leaving the previous bytes exactly as they were.
    const bool grows = static_cast<uint64_t>(st.st_size) < size;
    if (grows) {
        // posix_fallocate reports its error as its result, not in errno.
        if (int rc = posix_fallocate(fd, 0, static_cast<off_t>(size)); rc != 0) {
            (void)ftruncate(fd, st.st_size);
            return -rc;
        }
    }
    clearerr(file);
    if (fseek(file, 0, SEEK_SET) != 0) {
        const int rc = errno_result();
        if (grows) (void)ftruncate(fd, st.st_size);
        return rc;
    }
    *touched = true;
    if (size != 0 && fwrite(doc, 1, size, file) != size) return errno_result();
    if (fflush(file) != 0) return errno_result();
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno_result();
    if (fsync(fd) != 0) return errno_result();
    return 0;
}

}  // namespace

int rewrite_file(FILE *file, const char *doc, size_t size, bool *touched) {
    *touched = false;
    // Past the process's file-size limit the write would stop part-way, with
    // the old bytes already overwritten (and growing the file would raise
    // SIGXFSZ): refuse such a document before touching the file.
    if (int rc = check_file_size_limit(size); rc != 0) return rc;
    return overwrite_file(file, doc, size, touched);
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

extern "C" int zel_commit(zel_handle *handle) {
    if (handle == nullptr) return -EINVAL;
    if (handle->file == nullptr) return 0;
    // A read-only handle's descriptor cannot write: refuse before touching it.
    if (handle->options & ZEL_READ_ONLY) return -EBADF;
    const bool journaled = handle->options & ZEL_JOURNAL;
    const size_t head = journaled ? JOURNAL_HEAD : 0;
    size_t size = 0;
    FreeGuard<char> image(serialise(handle, head, journaled ? JOURNAL_TAIL : 0, &size));
    if (image.get() == nullptr) return -ENOMEM;
    const char *doc = image.get() + head;
    bool touched = false;
    if (!journaled) return rewrite_file(handle->file, doc, size, &touched);

    const int fd = fileno(handle->file);
    if (fd < 0) return errno_result();
    // The journal holds the document and a little more: it must fit too.  When
    // it does, so does the document, and the file is overwritten without a
    // second look at the limit.
    if (int rc = check_file_size_limit(uint64_t{head} + size + JOURNAL_TAIL); rc != 0) return rc;
    Journal journal;
    if (int rc = journal_begin(handle, fd, image.get(), size, journal); rc != 0) return rc;
    const int rc = overwrite_file(handle->file, doc, size, &touched);
    return journal_end(journal, rc, touched);
}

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

extern "C" int zel_set_default_eol(zel_handle *handle, uint32_t eol) {
    if (handle == nullptr || eol > EOL_MAX) return -EINVAL;
    handle->default_eol = eol;
    return 0;
}
