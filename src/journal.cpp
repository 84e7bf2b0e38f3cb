// The commit journal (ZEL_JOURNAL): a commit that a crash cannot tear.
//
// A commit overwrites its file in place, which keeps the inode, owner, mode,
// hard links and the lock that others wait on, but a crash part way leaves
// old and new bytes mixed.  So a journaled commit first writes the whole new
// document to a journal beside the file, and only once the journal is on
// the disk does it overwrite the file; then it removes the journal.  Until
// the removal, the next journaled load under the exclusive lock finds a
// complete journal and writes it over the file again; a journal that is not
// complete was cut short before the file was touched, and is dropped.
//
// For a file named NAME the journal is ".NAME.zel-journal" in the same
// directory (hidden, and with a suffix no configuration reader looks for).
// Its bytes, every number little-endian:
//
//     offset 0    8 bytes   "ZELJRNL1"
//     offset 8    8 bytes   st_dev of the file the document belongs to
//     offset 16   8 bytes   st_ino of that file
//     offset 24   8 bytes   the document's length L
//     offset 32   L bytes   the document, exactly as the file is to hold it
//     offset 32+L 8 bytes   checksum of the 32 + L bytes before it
//
// A journal is complete when its size is 40 + L and the checksum holds.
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
// When a journal is already there as a commit starts (a commit before it
// failed or was cut short part way through the file, which may be torn), it
// may be the only whole copy: the new journal is written under a second name,
// ".NAME.zel-journal-tmp", and renamed over the first, so that one complete
// journal is there at every moment.
//
// Only a journal owned by this process's user, by the file's owner or by
// root is trusted: anyone else who can write the directory could otherwise
// have it written into the file.
#include "journal.hpp"
#include "load.hpp"
#include "persist.hpp"
#include "write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr char MAGIC[8] = {'Z', 'E', 'L', 'J', 'R', 'N', 'L', '1'};
constexpr char SUFFIX[] = ".zel-journal";
constexpr char TMP_SUFFIX[] = "-tmp";  // after SUFFIX: the name a replacement is written under

static_assert(JOURNAL_HEAD == sizeof MAGIC + 3 * 8, "the head is the magic and three numbers");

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

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;

inline uint64_t rotl(uint64_t v, int r) { return v << r | v >> (64 - r); }
inline uint64_t mix(uint64_t acc, uint64_t w) { return rotl(acc + w * P2, 31) * P1; }

// A 64-bit checksum of the head and then `n` bytes of document, in four
// lanes of 8-byte words (the rounds of xxHash64, which keep a document of
// megabytes far below the cost of writing it).  The head is exactly one
// stripe of the four lanes, so the document need not follow it in memory.
uint64_t checksum(const char *head, const char *doc, size_t n) {
    uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
    for (int i = 0; i < 4; i++) lane[i] = mix(lane[i], load_le64(head + 8 * i));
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

// The journal's path for the file at `path` and, after its NUL, the path a
// replacement is written under; one allocation, null when memory runs out.
char *journal_paths(const char *path) {
    const char *slash = strrchr(path, '/');
    const size_t dir = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    const size_t name = strlen(path + dir);
    const size_t n = dir + 1 + name + sizeof SUFFIX - 1;  // without its NUL
    char *out = static_cast<char *>(malloc(2 * (n + 1) + sizeof TMP_SUFFIX - 1));
    if (out == nullptr) return nullptr;
    memcpy(out, path, dir);
    out[dir] = '.';
    memcpy(out + dir + 1, path + dir, name);
    memcpy(out + dir + 1 + name, SUFFIX, sizeof SUFFIX);
    memcpy(out + n + 1, out, n);
    memcpy(out + n + 1 + n, TMP_SUFFIX, sizeof TMP_SUFFIX);
    return out;
}

// The second path of journal_paths.
char *tmp_path(char *paths) { return paths + strlen(paths) + 1; }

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

// Unlinks `path`; 0 also when it was not there.
int remove_path(const char *path) {
    return unlink(path) == 0 || errno == ENOENT ? 0 : errno_result();
}

// A filesystem whose directories cannot be synced (EINVAL) keeps its
// entries as it can; there is nothing more to ask of it.
int sync_dir(int dir) { return fsync(dir) == 0 || errno == EINVAL ? 0 : errno_result(); }

// Creates the file `path`, which must not exist, and writes `n` bytes to it,
// synced.  On failure it is removed again.
int write_new(const char *path, mode_t mode, const char *p, size_t n) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0) return errno_result();
    int rc = write_all(fd, p, n);
    if (rc == 0 && fsync(fd) != 0) rc = errno_result();
    if (close(fd) != 0 && rc == 0) rc = errno_result();
    if (rc != 0) (void)unlink(path);
    return rc;
}

// ---- Reading a journal back ----

enum class Found { NONE, INTACT, OTHER };  // OTHER: incomplete, corrupt, untrusted or another file's

// Whether the journal open on `fd` is a complete one of the file `target`;
// an intact one's document is stored in `*text`, `*length`.  0 or the
// negated errno of a failed read.
int read_journal(int fd, const struct stat &target, Found *found, char **text, size_t *length) {
    *found = Found::OTHER;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    // A directory is none of ours, and could not be removed: it is left
    // alone (a journaled commit fails on it instead).
    if (S_ISDIR(st.st_mode)) *found = Found::NONE;
    if (!S_ISREG(st.st_mode)) return 0;
    if (st.st_uid != geteuid() && st.st_uid != target.st_uid && st.st_uid != 0) return 0;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (st.st_size < 0 || size < JOURNAL_HEAD + JOURNAL_TAIL) return 0;
    char head[JOURNAL_HEAD];
    int rc = read_all(fd, head, sizeof head);
    if (rc != 0) return rc < 0 ? rc : 0;
    const uint64_t len = load_le64(head + 24);
    if (memcmp(head, MAGIC, sizeof MAGIC) != 0 || len != size - JOURNAL_HEAD - JOURNAL_TAIL ||
        len >= SIZE_MAX / 2) {
        return 0;
    }
    if (load_le64(head + 8) != static_cast<uint64_t>(target.st_dev) ||
        load_le64(head + 16) != static_cast<uint64_t>(target.st_ino)) {
        return 0;
    }
    FreeGuard<char> doc(alloc_text(static_cast<size_t>(len)));
    if (doc.get() == nullptr) return -ENOMEM;
    char tail[JOURNAL_TAIL];
    rc = read_all(fd, doc.get(), static_cast<size_t>(len));
    if (rc == 0) rc = read_all(fd, tail, sizeof tail);
    if (rc != 0) return rc < 0 ? rc : 0;
    if (load_le64(tail) != checksum(head, doc.get(), static_cast<size_t>(len))) return 0;
    // A document holds no NUL byte; one would not load.
    if (memchr(doc.get(), '\0', static_cast<size_t>(len)) != nullptr) return 0;
    *found = Found::INTACT;
    *length = static_cast<size_t>(len);
    *text = doc.release();
    return 0;
}

// Removes the journal (the first of `paths`) and a replacement that may
// have been cut short beside it, and syncs their directory.
int remove_journal(char *paths) {
    int rc = remove_path(paths);
    if (rc == 0) rc = remove_path(tmp_path(paths));
    if (rc != 0) return rc;
    const int dir = open_dir(paths);
    if (dir < 0) return errno_result();
    rc = sync_dir(dir);
    (void)close(dir);
    return rc;
}

// Writes `n` bytes as the journal at the first of `paths`.  When a journal is
// there already, the new one is written under the second path and renamed
// over it (`*replaced`), so that one complete journal is there throughout.
int put_journal(char *paths, mode_t mode, const char *p, size_t n, bool *replaced) {
    int rc = write_new(paths, mode, p, n);
    if (rc != -EEXIST) return rc;
    *replaced = true;
    char *tmp = tmp_path(paths);
    rc = remove_path(tmp);
    if (rc == 0) rc = write_new(tmp, mode, p, n);
    if (rc == 0 && rename(tmp, paths) != 0) {
        rc = errno_result();
        (void)unlink(tmp);
    }
    return rc;
}

// What the journal beside the file open on `fd` holds; its document when
// intact.  0 or the negated errno of a step that failed.
int find_journal(char *paths, int fd, Found *found, char **text, size_t *length) {
    const int jfd = open(paths, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (jfd < 0) {
        // The common case: no commit was cut short.  A name too long for
        // a journal cannot have one either (a commit would fail to make it).
        if (errno == ENOENT || errno == ENAMETOOLONG) {
            *found = Found::NONE;
            return 0;
        }
        *found = Found::OTHER;
        return errno == ELOOP ? 0 : errno_result();  // a symbolic link is not one of ours
    }
    // The loader's fstat came before the wait for the lock, during which the
    // file may have changed owners: the journal is trusted by the owner now.
    struct stat target;
    int rc = fstat(fd, &target) == 0 ? read_journal(jfd, target, found, text, length)
                                     : errno_result();
    (void)close(jfd);
    return rc;
}

}  // namespace

Journal::~Journal() {
    if (dir >= 0) (void)close(dir);
    free(paths);
}

int journal_begin(const zel_handle *handle, int fd, char *image, size_t size, Journal &journal) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_result();
    journal.paths = journal_paths(handle->path);
    if (journal.paths == nullptr) return -ENOMEM;
    journal.dir = open_dir(journal.paths);
    if (journal.dir < 0) return errno_result();

    memcpy(image, MAGIC, sizeof MAGIC);
    store_le64(image + 8, static_cast<uint64_t>(st.st_dev));
    store_le64(image + 16, static_cast<uint64_t>(st.st_ino));
    store_le64(image + 24, size);
    store_le64(image + JOURNAL_HEAD + size, checksum(image, image + JOURNAL_HEAD, size));
    // Whoever may read the file may read its journal.
    int rc = put_journal(journal.paths, st.st_mode & 0666, image,
                         JOURNAL_HEAD + size + JOURNAL_TAIL, &journal.replaced);
    if (rc != 0) return rc;
    rc = sync_dir(journal.dir);
    // A journal that may not last must not outlive the failed commit either,
    // unless it took the place of one that the file may need.
    if (rc != 0 && !journal.replaced) (void)unlink(journal.paths);
    return rc;
}

int journal_end(Journal &journal, int result, bool touched) {
    // A file whose writing began may be torn: the journal is its whole copy.
    // A file whose earlier journal this one replaced may have been torn
    // before.  Either way the journal stays for the next load to finish.
    if (result != 0 && (touched || journal.replaced)) return result;
    int rc = remove_path(journal.paths);
    if (rc == 0) rc = sync_dir(journal.dir);
    return result != 0 ? result : rc;
}

int journal_recover(zel_handle *handle, int fd, bool exclusive, char **text, size_t *length) {
    *text = nullptr;
    FreeGuard<char> paths(journal_paths(handle->path));
    if (paths.get() == nullptr) return -ENOMEM;
    Found found = Found::NONE;
    char *doc_text = nullptr;
    size_t len = 0;
    const int rc = find_journal(paths.get(), fd, &found, &doc_text, &len);
    FreeGuard<char> doc(doc_text);
    // A journal that is there but cannot be read fails the load: the file
    // beside it may be torn.
    if (rc != 0 || found == Found::NONE) return rc;
    if (exclusive) {
        if (found == Found::INTACT) {
            bool touched = false;
            if (int w = rewrite_file(handle->file, doc.get(), len, &touched); w != 0) return w;
        }
        if (int r = remove_journal(paths.get()); r != 0) return r;
    }
    if (found == Found::INTACT) {
        *text = doc.release();
        *length = len;
    }
    return 0;
}

}  // namespace zel
