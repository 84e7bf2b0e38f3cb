// File loaders: open read-write, take the optional exclusive lock, read the
// whole file and parse it.  Every failure undoes everything before it.
#include "internal.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

// Blocks until the exclusive lock is ours; a signal does not end the wait.
int lock_exclusive(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno_result();
    }
    return 0;
}

// Steps that can fail once the descriptor is open.  On failure the caller
// releases the lock and closes the file; the handle then holds no stream.
int open_and_read(zel_handle *handle, int fd) {
    if (handle->options & ZEL_LOCK) {
        if (int rc = lock_exclusive(fd); rc != 0) return rc;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    // The text needs one byte more than the file for its final NUL.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= SIZE_MAX) return -EFBIG;
    handle->len = static_cast<size_t>(st.st_size);
    handle->file = fdopen(fd, "r+b");
    if (handle->file == nullptr) return errno_result();
    handle->buf = alloc_text(handle->len);
    if (handle->buf == nullptr) return -ENOMEM;
    rewind(handle->file);
    if (fread(handle->buf, 1, handle->len, handle->file) != handle->len) {
        return ferror(handle->file) ? errno_result() : -EIO;
    }
    return parse_buffer(handle);
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" zel_handle *zel_load_opt(const char *path, uint32_t options,
                                    const char *const *verbatim_keys) {
    if (path == nullptr) return nullptr;
    auto *handle = static_cast<zel_handle *>(calloc(1, sizeof(zel_handle)));
    if (handle == nullptr) return nullptr;
    handle->options = options;
    if (verbatim_keys != nullptr) {
        handle->verbatim_keys = copy_key_list(verbatim_keys);
        if (handle->verbatim_keys == nullptr) {
            free_handle(handle);
            return nullptr;
        }
    }
    handle->path = strdup(path);
    if (handle->path == nullptr) {
        free_handle(handle);
        return nullptr;
    }
    // Not inherited by children: they would hold the file and its lock.
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        free_handle(handle);
        return nullptr;
    }
    if (open_and_read(handle, fd) != 0) {
        if (options & ZEL_LOCK) (void)flock(fd, LOCK_UN);
        if (handle->file != nullptr) {
            (void)fclose(handle->file);
        } else {
            (void)close(fd);
        }
        free_handle(handle);
        return nullptr;
    }
    return handle;
}

extern "C" zel_handle *zel_load(const char *path, uint32_t options) {
    return zel_load_opt(path, options, nullptr);
}
