// File loaders.  One road for both: open the path so that nothing can block,
// refuse what is not a plain file, take the optional lock and make sure the
// path still names the file locked, then read to the end of the file and
// parse.  Every failure undoes everything before it and leaves its reason in
// errno.  The unlock and close that a failed load and zel_unload share are
// here too.
#include "journal.hpp"
#include "load.hpp"

#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

// Room for `capacity` bytes of text and its NUL; `buf` (may be null) stays
// valid when this fails.
char *resize_text(char *buf, size_t capacity) {
    if (capacity == SIZE_MAX) return nullptr;
    char *text = static_cast<char *>(realloc(buf, capacity + 1));
    return text;
}

// Opens `path` and returns the descriptor, with the file's identity in `st`,
// or a negated errno (-ELOOP: ZEL_NO_FOLLOW and the path's last component
// is a symbolic link).  O_NONBLOCK keeps the open of a FIFO or a device from
// waiting; anything but a regular file is refused before a byte is read.
int open_plain_file(const char *path, uint32_t options, struct stat *st) {
    const int access = (options & ZEL_READ_ONLY) ? O_RDONLY : O_RDWR;
    // Not inherited by children: they would hold the file and its lock.
    const int follow = (options & ZEL_NO_FOLLOW) ? O_NOFOLLOW : 0;
    const int fd = open(path, access | follow | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Only special files answer an open with ENXIO (a socket, a device
    // without its driver); they are not plain files either.
    if (fd < 0) return errno == ENXIO ? -EINVAL : errno_result();
    int rc = 0;
    if (fstat(fd, st) != 0) {
        rc = errno_result();
    } else if (S_ISDIR(st->st_mode)) {
        rc = -EISDIR;
    } else if (!S_ISREG(st->st_mode)) {
        rc = -EINVAL;
    } else if (fcntl(fd, F_SETFL, 0) != 0) {
        // O_NONBLOCK was the only status flag asked for, and it was for the
        // open alone: reads and writes of the file wait as usual.
        rc = errno_result();
    }
    if (rc != 0) (void)close(fd);
    return rc != 0 ? rc : fd;
}

// The byte that orders writers and readers: far past any text, so that it
// locks nothing a program reads or writes (2^63 - 2 with a 64-bit off_t).
constexpr off_t TURN_BYTE = std::numeric_limits<off_t>::max() - 1;

// Takes (F_WRLCK, F_RDLCK) or lets go (F_UNLCK) of the turn byte's
// open-file-description lock, waiting unless `wait` is false
// (-EWOULDBLOCK).  A kernel or filesystem without such locks leaves no turn
// to take: 0.
int turn(int fd, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = TURN_BYTE;
    range.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOLCK) return 0;
        return errno == EAGAIN || errno == EACCES ? -EWOULDBLOCK : errno_result();
    }
    return 0;
}

// Takes the handle's lock: shared for a read-only handle, else exclusive.
// Waits for other holders unless ZEL_NO_WAIT asks to fail at once
// (-EWOULDBLOCK); a signal does not end the wait.
//
// A flock gives no turn to a waiting writer: readers that keep overlapping
// would keep it out for ever.  So a writer first takes the turn byte for
// writing and holds it while it waits for the flock, and a reader holds the
// byte for reading while it takes its shared flock: once a writer waits, no
// new reader starts, the readers already in finish, and the writer is next.
int take_lock(int fd, uint32_t options) {
    const bool reader = options & ZEL_READ_ONLY;
    const bool wait = !(options & ZEL_NO_WAIT);
    if (int rc = turn(fd, reader ? F_RDLCK : F_WRLCK, wait); rc != 0) return rc;
    const int op = (reader ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    int rc = 0;
    while (flock(fd, op) != 0) {
        if (errno != EINTR) {
            rc = errno_result();
            break;
        }
    }
    // A turn kept would hold up every reader for as long as the handle
    // lives: a failure to let it go fails the load, whose close lets go.
    const int released = turn(fd, F_UNLCK, true);
    return rc != 0 ? rc : released;
}

// 1 when `path` still names the file `st` describes, 0 when it names another
// one now, or a negated errno (-ENOENT: it names nothing).
int still_named(const char *path, uint32_t options, const struct stat &st) {
    struct stat now;
    const int rc = (options & ZEL_NO_FOLLOW) ? lstat(path, &now) : stat(path, &now);
    if (rc != 0) return errno_result();
    return now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Opens the file `path` names and, with ZEL_LOCK, locks it; returns the
// descriptor or a negated errno.  A writer that replaces the file (a new one
// renamed over the path) while this waits for the lock leaves this holding
// a file nobody will read again: it is let go and the file the path names
// now is opened in its place.
int open_and_lock(const char *path, uint32_t options, struct stat *st) {
    for (;;) {
        const int fd = open_plain_file(path, options, st);
        if (fd < 0 || !(options & ZEL_LOCK)) return fd;
        int rc = take_lock(fd, options);
        if (rc == 0) rc = still_named(path, options, *st);
        if (rc == 1) return fd;
        close_file(options, nullptr, fd);
        if (rc < 0) return rc;
    }
}

// Reads `fd` to its end into the handle's text.  `size` (from fstat) is only
// a first guess: a file may grow meanwhile, and many files under /proc say 0
// whatever they hold.  Reads go into the NUL's byte too, so a file of
// exactly `size` bytes is read with one call plus the one that sees its end.
int read_text(zel_handle *handle, int fd, off_t size) {
    if (size < 0 || static_cast<uint64_t>(size) >= SIZE_MAX) return -EFBIG;
    size_t capacity = static_cast<size_t>(size);
    handle->buf = resize_text(nullptr, capacity);
    if (handle->buf == nullptr) return -ENOMEM;
    // The read would otherwise fault its fresh pages in one at a time.
    prefault_large_block(handle->buf, capacity + 1);
    size_t len = 0;
    for (;;) {
        const ssize_t n = read(fd, handle->buf + len, capacity + 1 - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_result();
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
        if (len > capacity) {
            // Past the guess: grow by half again (at least a page), so a long
            // file costs a few copies, not one per read.
            const size_t more = capacity / 2 > 4096 ? capacity / 2 : 4096;
            if (capacity > SIZE_MAX - more) return -ENOMEM;
            char *grown = resize_text(handle->buf, capacity + more);
            if (grown == nullptr) return -ENOMEM;
            handle->buf = grown;
            capacity += more;
        }
    }
    handle->buf[len] = '\0';
    handle->len = len;
    return 0;
}

// The steps once the file is open (and locked): read, keep the stream for
// commit and unload, parse.  On failure the caller unlocks and closes.
int read_and_parse(zel_handle *handle, int fd, const struct stat &st) {
    const uint32_t options = handle->options;
    handle->file = fdopen(fd, (options & ZEL_READ_ONLY) ? "rb" : "r+b");
    if (handle->file == nullptr) return errno_result();
    if (options & (ZEL_JOURNAL | ZEL_LOCK)) {
        // A commit cut short leaves its journal: the whole document it was
        // writing, loaded in the file's place (and written back into the
        // file when this handle holds the exclusive lock).  Every locked
        // load looks, so that a writer without ZEL_JOURNAL starts from that
        // document too and no later journaled commit undoes its work; when
        // there is none, this costs one failed open.
        const bool exclusive = (options & ZEL_LOCK) && !(options & ZEL_READ_ONLY);
        if (int rc = journal_recover(handle, fd, exclusive, &handle->buf, &handle->len); rc != 0)
            return rc;
    }
    if (handle->buf == nullptr) {
        if (int rc = read_text(handle, fd, st.st_size); rc != 0) return rc;
    }
    if (options & ZEL_KEEP_LAYOUT) return parse_keeping_layout(handle);
    return parse_buffer(handle);
}

}  // namespace

// The lock belongs to the open file description, which a child forked
// meanwhile still shares: closing only this process's descriptor would
// leave the file locked for as long as that child keeps its copy.
void close_file(uint32_t options, FILE *file, int fd) {
    if (options & ZEL_LOCK) (void)flock(fd, LOCK_UN);
    if (file != nullptr) {
        (void)fclose(file);
    } else {
        (void)close(fd);
    }
}

}  // namespace zel

using namespace zel;

extern "C" zel_handle *zel_load_opt(const char *path, uint32_t options,
                                    const char *const *verbatim_keys) {
    if (path == nullptr) return fail_load(nullptr, -EINVAL);
    zel_handle *handle = new_handle(options, verbatim_keys);
    if (handle == nullptr) return nullptr;
    handle->path = strdup(path);
    if (handle->path == nullptr) return fail_load(handle, -ENOMEM);
    struct stat st;
    const int fd = open_and_lock(path, options, &st);
    if (fd < 0) return fail_load(handle, fd);
    if (int rc = read_and_parse(handle, fd, st); rc != 0) {
        close_file(options, handle->file, fd);
        return fail_load(handle, rc);
    }
    return handle;
}

extern "C" zel_handle *zel_load(const char *path, uint32_t options) {
    return zel_load_opt(path, options, nullptr);
}
