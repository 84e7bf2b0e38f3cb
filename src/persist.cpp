// The in-place rewrite of a file, which the in-place commit (commit.cpp),
// the journaled one and the journal's recovery (journal.cpp) share: the
// space reserved first, the file overwritten from its start, cut to length
// and synced.
#include "persist.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {

int check_file_size_limit(uint64_t bytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return bytes > limit.rlim_cur ? -EFBIG : 0;
}

namespace {

// Cuts a file back to the length it had before a refused reservation.  Its
// own failure is not reported: the caller returns the refusal that brought
// it here, and the bytes before that length are untouched either way.
void cut_back(int fd, off_t length) {
    if (ftruncate(fd, length) != 0) {
        // Nothing more to undo: the file only keeps the added zeros.
    }
}

}  // namespace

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
            cut_back(fd, st.st_size);
            return -rc;
        }
    }
    clearerr(file);
    if (fseek(file, 0, SEEK_SET) != 0) {
        const int rc = errno_result();
        if (grows) cut_back(fd, st.st_size);
        return rc;
    }
    *touched = true;
    if (size != 0 && fwrite(doc, 1, size, file) != size) return errno_result();
    if (fflush(file) != 0) return errno_result();
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return errno_result();
    if (fsync(fd) != 0) return errno_result();
    return 0;
}


int rewrite_file(FILE *file, const char *doc, size_t size, bool *touched) {
    *touched = false;
    // Past the process's file-size limit the write would stop part-way, with
    // the old bytes already overwritten (and growing the file would raise
    // SIGXFSZ): refuse such a document before touching the file.
    if (int rc = check_file_size_limit(size); rc != 0) return rc;
    return overwrite_file(file, doc, size, touched);
}

}  // namespace zel
