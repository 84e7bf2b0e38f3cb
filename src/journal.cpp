// The commit journal (ZEL_JOURNAL): a commit that a crash cannot tear.
//
// A commit overwrites its file in place, which keeps the inode, owner, mode,
// hard links and the lock that others wait on, but a crash part way leaves
// old and new bytes mixed.  So a journaled commit first writes the whole new
// document to a journal beside the file, and only once the journal is on
// the disk does it overwrite the file; then it removes the journal.  Until
// the removal, the next locked load finds a complete journal and, under the
// exclusive lock, writes it over the file again; a journal that is not
// complete was cut short before the file was touched, and is dropped.
//
// For a file named NAME the journal is ".NAME.zel-journal" in the same
// directory (hidden, and with a suffix no configuration reader looks for).
// Its bytes, every number little-endian:
//
//     offset 0    8 bytes   "ZELJRNL2"
//     offset 8    8 bytes   st_dev of the file the document belongs to
//     offset 16   8 bytes   st_ino of that file
//     offset 24   8 bytes   its birth time, seconds (statx)
//     offset 32   4 bytes   ... and nanoseconds
//     offset 36   4 bytes   KNOWN: 1 the birth time, 2 the generation
//     offset 40   8 bytes   its inode generation (FS_IOC_GETVERSION)
//     offset 48   8 bytes   the document's length L
//     offset 56   8 bytes   the file's length O before the commit
//     offset 64   8 bytes   K: where the document and the old bytes part
//     offset 72   24 bytes  zero
//     offset 96   L bytes   the document, exactly as the file is to hold it
//     then        8 bytes   checksum of the head and the document
//     then        O-K bytes the file's bytes from K to its end, before the
//                           commit (it already held the first K: they are
//                           the document's)
//     then        8 bytes   checksum of the head and those bytes
//
// A journal is complete when its size is what its head says and both
// checksums hold.  It is applied only to its own file, in the state its
// commit could have left: the same device and inode, the same birth time
// and generation where both sides know them (an inode number is reused
// once its file is deleted), a length from O to L, and every byte the old
// one, the document's, or (past O, where the reservation grew the file)
// zero.  A file that another program rewrote since the crash, by this path
// or through a hard link, matches no more and is left as it is.
//
// The order of a commit, and what a crash (or a power cut, which loses
// what was written since the last sync) leaves at each point:
//
//     1. write the journal, sync it  -> a torn or missing journal; the file
//                                       untouched: dropped at the next load
//     2. sync the directory          -> the journal may not be found: the
//                                       file is still untouched
//     3. overwrite the file, sync it -> a torn file, a complete journal: the
//                                       next load writes the journal over it
//     4. remove the journal, sync    -> the journal may reappear: the next
//        the directory                  load writes the same bytes again
//
// A commit that finds a complete journal of its file (an earlier commit
// failed while writing the file, which may be torn) first finishes it, as a
// load would, so that the one journal there at any moment is the whole copy
// the file needs.  Anything else at the journal's path is removed first;
// what cannot be removed fails the commit before it writes.
//
// The journal is created 0600 by the committer, then given the file's group
// (when the committer may; root gives it the file's owner as well) and at
// most the read bits the file gives its group and others: it is never
// writable but by its owner.  It is trusted
// only when nobody but its owner may write it and its owner is the file's
// owner, root or the loading user, or one who may write the file anyway (a
// member of its group, the journal having the file's group, when the file
// is group-writable; anyone, when it is writable by all): anyone else who
// can write the directory could otherwise have it written into the file.
#include "journal.hpp"
#include "load.hpp"
#include "persist.hpp"
#include "write.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {

// Bytes a journal holds before and right after the document.  A journaled
// commit serialises the document with this much room around it, so that the
// same buffer is written to the journal and to the file from its middle.
constexpr size_t JOURNAL_HEAD = 96;
constexpr size_t JOURNAL_TAIL = 8;

// The journal of one commit, from journal_begin to journal_end.
struct Journal {
    char *path = nullptr;  // the journal's path
    int dir = -1;          // its directory, open for syncing
    int fd = -1;           // the journal, open until the commit ends
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();
};

// Writes the journal of `handle`'s file, whose descriptor is `fd`: the
// `size` bytes of document at `image + JOURNAL_HEAD`, with the head and tail
// filled in around them, and the bytes of the file that the commit is about
// to change.  A complete journal of this file that stands there already (an
// earlier commit failed while writing the file) is first written over the
// file and removed; anything else there is removed, and what cannot be (a
// directory: -EISDIR; another kind of file: -EEXIST; one the caller may not
// remove) fails the commit first.  The journal and its directory are synced
// before this returns 0; on failure (the negated errno) no new journal is
// left and the file holds a whole document.
[[nodiscard]] int journal_begin(const zel_handle *handle, int fd, char *image, size_t size,
                                Journal &journal);

// Ends a commit whose overwrite of the file gave `result`, having begun
// writing the file (`touched`) or not.  Removes the journal unless the file
// may be left torn, in which case the journal is kept for the next load to
// finish.  Returns `result`, or when that is 0, the failure of the removal.
[[nodiscard]] int journal_end(Journal &journal, int result, bool touched);

namespace {

constexpr char MAGIC[8] = {'Z', 'E', 'L', 'J', 'R', 'N', 'L', '2'};
constexpr char SUFFIX[] = ".zel-journal";
// The name that a replacement journal was written under by an earlier
// version of the library; one left by a crash is removed with the journal.
constexpr char TMP_SUFFIX[] = "-tmp";

// Where the numbers of the head are.
constexpr size_t AT_DEV = 8, AT_INO = 16, AT_BIRTH = 24, AT_BIRTH_NS = 32, AT_KNOWN = 36,
                 AT_GENERATION = 40, AT_LENGTH = 48, AT_OLD_LENGTH = 56, AT_KEPT_FROM = 64;
constexpr uint32_t KNOWN_BIRTH = 1, KNOWN_GENERATION = 2;

// The bytes read or compared at a time.
constexpr size_t CHUNK = size_t{64} << 10;

// ---- Numbers and the checksum ----

uint64_t load_le64(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

void store_le64(char *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

uint32_t load_le32(const char *p) { return static_cast<uint32_t>(load_le64(p) & 0xffffffffu); }

void store_le32(char *p, uint32_t v) {
    char eight[8];
    store_le64(eight, v);
    memcpy(p, eight, 4);
}

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;

inline uint64_t rotl(uint64_t v, int r) { return v << r | v >> (64 - r); }
inline uint64_t mix(uint64_t acc, uint64_t w) { return rotl(acc + w * P2, 31) * P1; }

// A 64-bit checksum of the head and then `n` bytes, in four lanes of 8-byte
// words (the rounds of xxHash64, which keep a document of megabytes far
// below the cost of writing it).  The head is whole stripes of the four
// lanes, so the bytes need not follow it in memory.
uint64_t checksum(const char *head, const char *doc, size_t n) {
    static_assert(JOURNAL_HEAD % 32 == 0, "the head is whole stripes");
    uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
    for (size_t at = 0; at < JOURNAL_HEAD; at += 32) {
        for (int i = 0; i < 4; i++) lane[i] = mix(lane[i], load_le64(head + at + 8 * i));
    }
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; j++) lane[j] = mix(lane[j], load_le64(doc + i + 8 * j));
    }
    uint64_t h = rotl(lane[0], 1) + rotl(lane[1], 7) + rotl(lane[2], 12) + rotl(lane[3], 18);
    for (int j = 0; j < 4; j++) h = (h ^ mix(0, lane[j])) * P1 + P3;
    h += JOURNAL_HEAD + n;
    for (; i + 8 <= n; i += 8) h = rotl(h ^ mix(0, load_le64(doc + i)), 27) * P1 + P3;
    for (; i < n; i++) h = rotl(h ^ static_cast<unsigned char>(doc[i]) * P3, 11) * P1;
    h = (h ^ h >> 33) * P2;
    h = (h ^ h >> 29) * P3;
    return h ^ h >> 32;
}

// ---- Names ----

// The journal's path for the file at `path`; null when memory runs out.
char *journal_path(const char *path) {
    const char *slash = strrchr(path, '/');
    const size_t dir = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    const size_t name = strlen(path + dir);
    char *out = static_cast<char *>(malloc(dir + 1 + name + sizeof SUFFIX));
    if (out == nullptr) return nullptr;
    memcpy(out, path, dir);
    out[dir] = '.';
    memcpy(out + dir + 1, path + dir, name);
    memcpy(out + dir + 1 + name, SUFFIX, sizeof SUFFIX);
    return out;
}

// Opens the directory of the journal at `journal` for syncing; -1 with
// errno on failure.
int open_dir(char *journal) {
    char *slash = strrchr(journal, '/');
    if (slash == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slash == journal) return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *slash = '\0';
    const int fd = open(journal, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    return fd;
}

// ---- Whole reads and writes ----

// 0 once `n` bytes are read, 1 at an early end of file, else the negated
// errno.
int read_all(int fd, char *p, size_t n) {
    while (n != 0) {
        const ssize_t done = read(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno_result();
        if (done == 0) return 1;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return 0;
}

// Up to `n` bytes at `offset`: how many were read (fewer only at the end of
// the file), or the negated errno.
ssize_t read_at(int fd, char *p, size_t n, uint64_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t done = pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return errno_result();
        if (done == 0) break;
        got += static_cast<size_t>(done);
    }
    return static_cast<ssize_t>(got);
}

// Unlinks `path`; 0 also when it was not there.
int remove_path(const char *path) {
    return unlink(path) == 0 || errno == ENOENT ? 0 : errno_result();
}

// A filesystem whose directories cannot be synced (EINVAL) keeps its
// entries as it can; there is nothing more to ask of it.
int sync_dir(int dir) { return fsync(dir) == 0 || errno == EINVAL ? 0 : errno_result(); }

// ---- The file's identity and state ----

struct Identity {
    uint64_t dev = 0, ino = 0, generation = 0;
    int64_t birth = 0;
    uint32_t birth_ns = 0, known = 0;
};

// What tells the file open on `fd` from any other file: 0 or the negated
// errno of its fstat.  What statx and the file system cannot say is left
// out of `known`.
int identity_of(int fd, Identity *id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    id->dev = static_cast<uint64_t>(st.st_dev);
    id->ino = static_cast<uint64_t>(st.st_ino);
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id->birth = sx.stx_btime.tv_sec;
        id->birth_ns = sx.stx_btime.tv_nsec;
        id->known |= KNOWN_BIRTH;
    }
    // The kernel writes an int, whatever the request's declared size.
    unsigned int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
        id->generation = generation;
        id->known |= KNOWN_GENERATION;
    }
    return 0;
}

void store_identity(char *head, const Identity &id) {
    store_le64(head + AT_DEV, id.dev);
    store_le64(head + AT_INO, id.ino);
    store_le64(head + AT_BIRTH, static_cast<uint64_t>(id.birth));
    store_le32(head + AT_BIRTH_NS, id.birth_ns);
    store_le32(head + AT_KNOWN, id.known);
    store_le64(head + AT_GENERATION, id.generation);
}

// Whether the head names the file `now` describes.
bool same_file(const char *head, const Identity &now) {
    if (load_le64(head + AT_DEV) != now.dev || load_le64(head + AT_INO) != now.ino) return false;
    const uint32_t both = load_le32(head + AT_KNOWN) & now.known;
    if ((both & KNOWN_BIRTH) && (static_cast<int64_t>(load_le64(head + AT_BIRTH)) != now.birth ||
                                 load_le32(head + AT_BIRTH_NS) != now.birth_ns)) {
        return false;
    }
    return !(both & KNOWN_GENERATION) || load_le64(head + AT_GENERATION) == now.generation;
}

// What the journal of a commit of `doc` (`n` bytes) records of the file open
// on `fd` before the commit: its length in `*old_length`, the length of the
// start it shares with the document in `*kept_from`, and its bytes after
// that in `*old` (malloc'd, with JOURNAL_TAIL bytes of room after them).
// 0 or the negated errno.
int old_state(int fd, const char *doc, size_t n, uint64_t *old_length, uint64_t *kept_from,
              char **old) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) >= SIZE_MAX / 2) return -EFBIG;
    const size_t length = static_cast<size_t>(st.st_size);
    const size_t shared = length < n ? length : n;
    FreeGuard<char> chunk(static_cast<char *>(malloc(CHUNK)));
    if (chunk.get() == nullptr) return -ENOMEM;
    size_t from = 0;
    while (from < shared) {
        const size_t want = shared - from < CHUNK ? shared - from : CHUNK;
        const ssize_t got = read_at(fd, chunk.get(), want, from);
        if (got < 0) return static_cast<int>(got);
        size_t same = 0;
        while (same < static_cast<size_t>(got) && chunk.get()[same] == doc[from + same]) same++;
        from += same;
        if (same < want) break;
    }
    char *bytes = static_cast<char *>(malloc(length - from + JOURNAL_TAIL));
    if (bytes == nullptr) return -ENOMEM;
    const ssize_t got = read_at(fd, bytes, length - from, from);
    if (got < 0 || static_cast<size_t>(got) != length - from) {
        free(bytes);
        return got < 0 ? static_cast<int>(got) : -EAGAIN;  // the file shrank meanwhile
    }
    *old_length = length;
    *kept_from = from;
    *old = bytes;
    return 0;
}

// Whether the file open on `fd` is in a state that the commit the journal
// records could have left: 1 or 0, or the negated errno of a failed read.
int state_matches(int fd, const char *head, const char *doc, const char *old) {
    const uint64_t n = load_le64(head + AT_LENGTH), o = load_le64(head + AT_OLD_LENGTH),
                   kept = load_le64(head + AT_KEPT_FROM);
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    const uint64_t now = static_cast<uint64_t>(st.st_size);
    if (st.st_size < 0 || now < (n < o ? n : o) || now > (n > o ? n : o)) return 0;
    FreeGuard<char> chunk(static_cast<char *>(malloc(CHUNK)));
    if (chunk.get() == nullptr) return -ENOMEM;
    for (uint64_t at = 0; at < now;) {
        const size_t want = now - at < CHUNK ? static_cast<size_t>(now - at) : CHUNK;
        const ssize_t got = read_at(fd, chunk.get(), want, at);
        if (got < 0) return static_cast<int>(got);
        if (static_cast<size_t>(got) != want) return 0;  // shorter than it said
        const char *c = chunk.get();
        // Most of a torn file is one document or the other: whole runs first.
        if (at + want <= n && memcmp(c, doc + at, want) == 0) {
            at += want;
            continue;
        }
        for (size_t i = 0; i < want; i++, at++) {
            if (at < n && c[i] == doc[at]) continue;
            if (at >= kept && at < o && c[i] == old[at - kept]) continue;
            if (at >= o && c[i] == '\0') continue;
            return 0;
        }
    }
    return 1;
}

// ---- Reading a journal back ----

// What stands at the journal's path.  OTHER: a plain file that is no
// journal to apply (incomplete, corrupt, untrusted, another file's, or its
// file changed since); NOT_FILE: a symbolic link, FIFO, socket or device.
enum class Found { NONE, INTACT, OTHER, NOT_FILE, DIRECTORY };

// Whether a journal `js` may be written into the file `target` (see the
// top of this file).
bool trusted(const struct stat &js, const struct stat &target) {
    if (js.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (js.st_uid == target.st_uid || js.st_uid == 0 || js.st_uid == geteuid()) return true;
    if (target.st_mode & S_IWOTH) return true;
    return (target.st_mode & S_IWGRP) && js.st_gid == target.st_gid;
}

// Reads the journal open on `jfd` for the file open on `fd`; an intact one
// of that file's document is stored in `*text`, `*length`.  0 or the
// negated errno of a failed read.
int read_journal(int jfd, int fd, const struct stat &js, Found *found, char **text,
                 size_t *length) {
    *found = Found::OTHER;
    const uint64_t size = static_cast<uint64_t>(js.st_size);
    if (js.st_size < 0 || size < JOURNAL_HEAD + 2 * JOURNAL_TAIL) return 0;
    char head[JOURNAL_HEAD];
    int rc = read_all(jfd, head, sizeof head);
    if (rc != 0) return rc < 0 ? rc : 0;
    const uint64_t n = load_le64(head + AT_LENGTH), o = load_le64(head + AT_OLD_LENGTH),
                   kept = load_le64(head + AT_KEPT_FROM);
    if (memcmp(head, MAGIC, sizeof MAGIC) != 0 || n >= SIZE_MAX / 4 || o >= SIZE_MAX / 4 ||
        kept > o || kept > n || size != JOURNAL_HEAD + n + (o - kept) + 2 * JOURNAL_TAIL) {
        return 0;
    }
    Identity now;
    if (int r = identity_of(fd, &now); r != 0) return r;
    if (!same_file(head, now)) return 0;
    FreeGuard<char> doc(alloc_text(static_cast<size_t>(n)));
    FreeGuard<char> old(static_cast<char *>(malloc(static_cast<size_t>(o - kept) + 1)));
    if (doc.get() == nullptr || old.get() == nullptr) return -ENOMEM;
    char tail[JOURNAL_TAIL], old_tail[JOURNAL_TAIL];
    rc = read_all(jfd, doc.get(), static_cast<size_t>(n));
    if (rc == 0) rc = read_all(jfd, tail, sizeof tail);
    if (rc == 0) rc = read_all(jfd, old.get(), static_cast<size_t>(o - kept));
    if (rc == 0) rc = read_all(jfd, old_tail, sizeof old_tail);
    if (rc != 0) return rc < 0 ? rc : 0;
    if (load_le64(tail) != checksum(head, doc.get(), static_cast<size_t>(n)) ||
        load_le64(old_tail) != checksum(head, old.get(), static_cast<size_t>(o - kept))) {
        return 0;
    }
    // A document holds no NUL byte; one would not load.
    if (memchr(doc.get(), '\0', static_cast<size_t>(n)) != nullptr) return 0;
    rc = state_matches(fd, head, doc.get(), old.get());
    if (rc <= 0) return rc;
    *found = Found::INTACT;
    *length = static_cast<size_t>(n);
    *text = doc.release();
    return 0;
}

// What stands at the journal's path `path` beside the file open on `fd`;
// its document when it is an intact journal to apply.  0 or the negated
// errno of a step that failed.
int find_journal(const char *path, int fd, Found *found, char **text, size_t *length) {
    *found = Found::NONE;
    struct stat target;
    // The loader's fstat came before the wait for the lock, during which the
    // file may have changed owners: the journal is trusted by the owner now.
    if (fstat(fd, &target) != 0) return errno_result();
    const int jfd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (jfd < 0) {
        // The common case: no commit was cut short.  A name too long for
        // a journal cannot have one either (a commit would fail to make it).
        if (errno == ENOENT || errno == ENAMETOOLONG) return 0;
        // A symbolic link is not one of ours; a socket answers ENXIO.
        if (errno == ELOOP || errno == ENXIO) {
            *found = Found::NOT_FILE;
            return 0;
        }
        // One that may not be read is no journal to apply, unless its
        // owner is trusted: then the file beside it may be torn.
        const int err = errno_result();
        struct stat js;
        if ((err == -EACCES || err == -EPERM) && lstat(path, &js) == 0 && S_ISREG(js.st_mode) &&
            !trusted(js, target)) {
            *found = Found::OTHER;
            return 0;
        }
        return err;
    }
    struct stat js;
    int rc = 0;
    if (fstat(jfd, &js) != 0) {
        rc = errno_result();
    } else if (S_ISDIR(js.st_mode)) {
        *found = Found::DIRECTORY;
    } else if (!S_ISREG(js.st_mode)) {
        *found = Found::NOT_FILE;
    } else if (!trusted(js, target)) {
        *found = Found::OTHER;
    } else {
        rc = read_journal(jfd, fd, js, found, text, length);
    }
    (void)close(jfd);
    return rc;
}

// Removes the journal at `path` (and a replacement an earlier version of
// the library may have left beside it), and syncs their directory.
int remove_journal(char *path) {
    int rc = remove_path(path);
    if (rc != 0) return rc;
    const size_t n = strlen(path);
    FreeGuard<char> tmp(static_cast<char *>(malloc(n + sizeof TMP_SUFFIX)));
    if (tmp.get() == nullptr) return -ENOMEM;
    memcpy(tmp.get(), path, n);
    memcpy(tmp.get() + n, TMP_SUFFIX, sizeof TMP_SUFFIX);
    rc = remove_path(tmp.get());
    if (rc != 0 && rc != -ENAMETOOLONG) return rc;
    const int dir = open_dir(path);
    if (dir < 0) return errno_result();
    rc = sync_dir(dir);
    (void)close(dir);
    return rc;
}

// Finishes an intact journal: its `n` bytes of document written over the
// file of `file`, then the journal removed.  0 or the negated errno; on
// failure the journal stays for the next load.
int apply_journal(FILE *file, char *path, const char *doc, size_t n) {
    bool touched = false;
    if (int rc = rewrite_file(file, doc, n, &touched); rc != 0) return rc;
    return remove_journal(path);
}

// Creates the journal at `path`, readable as the file `target` says, and
// writes the `n` bytes at `p`, then the `m` bytes at `q`, synced; on
// failure it is removed again.  Its descriptor is stored in `*out`.
int write_journal(const char *path, const struct stat &target, const char *p, size_t n,
                  const char *q, size_t m, int *out) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) return errno_result();
    // Root gives the journal the file's owner too, who can then read it.
    // Only a member of the file's group may give it that group; otherwise
    // the journal's group is the committer's, which gets nothing.
    mode_t mode = S_IRUSR | S_IWUSR | (target.st_mode & S_IROTH);
    if (fchown(fd, target.st_uid, target.st_gid) == 0 ||
        fchown(fd, static_cast<uid_t>(-1), target.st_gid) == 0) {
        mode |= target.st_mode & S_IRGRP;
    }
    int rc = fchmod(fd, mode) == 0 ? 0 : errno_result();
    if (rc == 0) rc = write_all(fd, p, n);
    if (rc == 0) rc = write_all(fd, q, m);
    if (rc == 0 && fsync(fd) != 0) rc = errno_result();
    if (rc != 0) {
        (void)unlink(path);
        (void)close(fd);
        return rc;
    }
    *out = fd;
    return 0;
}

// Clears the way for a new journal at `path` beside the file of `handle`
// (open on `fd`): finishes an intact journal of an earlier commit, removes
// anything else that a commit may remove, and refuses what it may not.
int clear_the_way(const zel_handle *handle, int fd, char *path) {
    Found found = Found::NONE;
    char *doc_text = nullptr;
    size_t len = 0;
    int rc = find_journal(path, fd, &found, &doc_text, &len);
    FreeGuard<char> doc(doc_text);
    if (rc != 0) return rc;
    switch (found) {
    case Found::NONE:
        return 0;
    case Found::DIRECTORY:
        return -EISDIR;
    case Found::NOT_FILE:
        return -EEXIST;
    case Found::INTACT:
        return apply_journal(handle->file, path, doc.get(), len);
    case Found::OTHER:
        break;
    }
    return remove_path(path);
}

}  // namespace

Journal::~Journal() {
    if (fd >= 0) (void)close(fd);
    if (dir >= 0) (void)close(dir);
    free(path);
}

int journal_begin(const zel_handle *handle, int fd, char *image, size_t size, Journal &journal) {
    journal.path = journal_path(handle->path);
    if (journal.path == nullptr) return -ENOMEM;
    journal.dir = open_dir(journal.path);
    if (journal.dir < 0) return errno_result();
    if (int rc = clear_the_way(handle, fd, journal.path); rc != 0) return rc;

    struct stat target;
    if (fstat(fd, &target) != 0) return errno_result();
    Identity id;
    if (int rc = identity_of(fd, &id); rc != 0) return rc;
    uint64_t old_length = 0, kept_from = 0;
    char *old_bytes = nullptr;
    const char *doc = image + JOURNAL_HEAD;
    if (int rc = old_state(fd, doc, size, &old_length, &kept_from, &old_bytes); rc != 0) return rc;
    FreeGuard<char> old(old_bytes);
    const size_t old_size = static_cast<size_t>(old_length - kept_from);
    if (int rc = check_file_size_limit(uint64_t{JOURNAL_HEAD} + size + old_size + 2 * JOURNAL_TAIL);
        rc != 0) {
        return rc;
    }

    memset(image, 0, JOURNAL_HEAD);
    memcpy(image, MAGIC, sizeof MAGIC);
    store_identity(image, id);
    store_le64(image + AT_LENGTH, size);
    store_le64(image + AT_OLD_LENGTH, old_length);
    store_le64(image + AT_KEPT_FROM, kept_from);
    store_le64(image + JOURNAL_HEAD + size, checksum(image, doc, size));
    store_le64(old.get() + old_size, checksum(image, old.get(), old_size));
    int rc = write_journal(journal.path, target, image, JOURNAL_HEAD + size + JOURNAL_TAIL,
                           old.get(), old_size + JOURNAL_TAIL, &journal.fd);
    if (rc != 0) return rc;
    rc = sync_dir(journal.dir);
    // A journal that may not last must not outlive the failed commit either.
    if (rc != 0) (void)journal_end(journal, rc, false);
    return rc;
}

int journal_end(Journal &journal, int result, bool touched) {
    // A file whose writing began may be torn: the journal is its whole copy,
    // kept for the next load to finish.
    if (result != 0 && touched) return result;
    int rc = remove_path(journal.path);
    // A commit that failed before it wrote leaves no journal to apply: one
    // that cannot be removed is emptied, which no load applies.
    if (rc != 0 && result != 0 && journal.fd >= 0 &&
        (ftruncate(journal.fd, 0) != 0 || fsync(journal.fd) != 0)) {
        rc = errno_result();
    }
    if (rc == 0) rc = sync_dir(journal.dir);
    return result != 0 ? result : rc;
}

int commit_journaled(zel_handle *handle) {
    size_t size = 0;
    FreeGuard<char> image(serialise(handle, JOURNAL_HEAD, JOURNAL_TAIL, &size));
    if (image.get() == nullptr) return -ENOMEM;
    const int fd = fileno(handle->file);
    if (fd < 0) return errno_result();
    // The journal holds the document and more, and journal_begin makes sure
    // that it fits the file-size limit: then so does the document, and the
    // file is overwritten without a second look at the limit.
    Journal journal;
    if (int rc = journal_begin(handle, fd, image.get(), size, journal); rc != 0) return rc;
    bool touched = false;
    const int rc = overwrite_file(handle->file, image.get() + JOURNAL_HEAD, size, &touched);
    return journal_end(journal, rc, touched);
}

int journal_recover(zel_handle *handle, int fd, bool exclusive, char **text, size_t *length) {
    *text = nullptr;
    FreeGuard<char> path(journal_path(handle->path));
    if (path.get() == nullptr) return -ENOMEM;
    Found found = Found::NONE;
    char *doc_text = nullptr;
    size_t len = 0;
    const int rc = find_journal(path.get(), fd, &found, &doc_text, &len);
    FreeGuard<char> doc(doc_text);
    // A journal that is there but cannot be read fails the load: the file
    // beside it may be torn.
    if (rc != 0) return rc;
    if (found == Found::NONE || found == Found::DIRECTORY) return 0;
    if (found != Found::INTACT) {
        // None to apply: removed under the exclusive lock where it can be;
        // one that cannot be is left for a journaled commit to refuse.
        if (exclusive) (void)remove_journal(path.get());
        return 0;
    }
    if (exclusive) {
        if (int w = apply_journal(handle->file, path.get(), doc.get(), len); w != 0) return w;
    }
    *text = doc.release();
    *length = len;
    return 0;
}

}  // namespace zel

using namespace zel;

extern "C" char *zel_journal_path(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    char *journal = journal_path(path);
    if (journal == nullptr) errno = ENOMEM;
    return journal;
}
