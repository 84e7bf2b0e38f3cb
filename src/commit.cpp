// Serialisation and commit.  The whole document is built in memory first,
// the space it needs is reserved, and only then is the file overwritten in
// place, so running out of space leaves the previous bytes untouched.
#include "internal.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {

bool is_written(uint32_t options, const zel_entry &e) {
    if (e.flags & ENTRY_DELETED) return false;
    if (!(e.flags & ENTRY_TEXT)) return true;
    const bool comment = *skip_blanks(e.key) == '#';
    return comment ? !(options & ZEL_DROP_COMMENTS) : !(options & ZEL_DROP_OTHER_LINES);
}

namespace {

// The serialised text of a table, measured (out == nullptr) or written.
// Returns the number of bytes.
size_t write_table(const zel_handle *h, const zel_entry *table, size_t count,
                   char *out) {
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const zel_entry &e = table[i];
        if (!is_written(h->options, e)) continue;
        const uint32_t eol = (h->options & ZEL_KEEP_EOL) ? e.eol : h->default_eol;
        const size_t key_len = strlen(e.key);
        const size_t value_len = e.value != nullptr ? strlen(e.value) : 0;
        if (out != nullptr) {
            char *p = out + n;
            memcpy(p, e.key, key_len);
            p += key_len;
            if (!(e.flags & ENTRY_TEXT)) {
                *p++ = '=';
                memcpy(p, e.value, value_len);
                p += value_len;
            }
            memcpy(p, eol_bytes[eol], eol_length[eol]);
        }
        n += key_len + (e.flags & ENTRY_TEXT ? 0 : 1 + value_len) + eol_length[eol];
    }
    return n;
}

// The serialised document, measured (out == nullptr) or written.
size_t write_document(const zel_handle *h, char *out) {
    if (h->options & ZEL_KEEP_LAYOUT) return write_layout(h, out);
    const size_t loaded = write_table(h, h->entries, h->entry_count, out);
    return loaded + write_table(h, h->added, h->added_count,
                                out != nullptr ? out + loaded : nullptr);
}

// The whole document as one allocation; null when memory runs out.
char *serialise(const zel_handle *h, size_t *size) {
    const size_t total = write_document(h, nullptr);
    char *doc = static_cast<char *>(malloc(total != 0 ? total : 1));
    if (doc == nullptr) return nullptr;
    write_document(h, doc);
    *size = total;
    return doc;
}

// Overwrites the file with `doc`: reserve, write from offset 0, cut, flush
// to the disk.  The first failure is the result.
int rewrite_file(FILE *file, const char *doc, size_t size) {
    const int fd = fileno(file);
    if (fd < 0) return errno_result();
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
    if (size != 0 && fwrite(doc, 1, size, file) != size) return errno_result();
    if (fflush(file) != 0) return errno_result();
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno_result();
    if (fsync(fd) != 0) return errno_result();
    return 0;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_commit(zel_handle *handle) {
    if (handle == nullptr) return -EINVAL;
    if (handle->file == nullptr) return 0;
    // A read-only handle's descriptor cannot write: refuse before touching it.
    if (handle->options & ZEL_READ_ONLY) return -EBADF;
    size_t size = 0;
    FreeGuard<char> doc(serialise(handle, &size));
    if (doc.get() == nullptr) return -ENOMEM;
    return rewrite_file(handle->file, doc.get(), size);
}

extern "C" int zel_set_default_eol(zel_handle *handle, uint32_t eol) {
    if (handle == nullptr || eol > EOL_MAX) return -EINVAL;
    handle->default_eol = eol;
    return 0;
}
