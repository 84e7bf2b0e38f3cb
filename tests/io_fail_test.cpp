// Every I/O step of loading and committing made to fail in turn, through
// the fault shim's stand-ins for the calls the library makes (open, fstat,
// fcntl, flock, stat, read, fdopen, fseek, ftruncate, posix_fallocate,
// fwrite, fflush, fsync, fileno, and for the journal write, pread, fchmod,
// unlink and rename): each forwards to the C library's unless it is the
// chosen call to fail.
//
// Real faults too: a file-size limit (RLIMIT_FSIZE) and a full filesystem
// (a small tmpfs mounted in a private mount namespace, where permitted).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "fault_shim.hpp"
#include "zel.h"

namespace {

using Step = fault::Call;
using namespace fault;  // the calls, by name: OPEN, FSTAT, ...
constexpr int STEP_COUNT = CALL_COUNT;
const char *step_name(Step s) { return table[s].name; }

// The test's state: while armed, calls are counted per step and the n-th
// call of the chosen step fails with `err`.
struct Shim {
    bool armed;
    int target;  // a Step, or -1 for none
    int nth;
    int err;
    bool short_read;  // read: come back with half the bytes asked for, no
                      // error; fstat: report a third of the size
    bool hit;
    int calls[STEP_COUNT];
};
Shim g;

// The hook: a failing write, fwrite or reservation stores part of its data
// first, as a disk that fills up part way through would.
class Faults final : public Hook {
public:
    Verdict before(const Site &site) override {
        if (!g.armed) return {};
        if (++g.calls[site.call] != g.nth || g.target != site.call) return {};
        g.hit = true;
        Verdict v;
        if (g.short_read && (site.call == READ || site.call == FSTAT)) {
            v.shorten = true;
        } else {
            v.err = g.err;
            v.half = true;
        }
        return v;
    }
};
Faults hook;
const bool hooked = (set_hook(&hook), true);

}  // namespace

namespace {

struct Fault {
    Step step;
    int err;
    bool short_read = false;
};

// Arms the shim for one call; returns what the call returned.  A target of
// -1 only counts the calls.
template <typename F>
auto with_fault(int target, int nth, int err, bool short_read, F call) {
    g = Shim{};
    g.target = target;
    g.nth = nth;
    g.err = err;
    g.short_read = short_read;
    g.armed = true;
    auto result = call();
    g.armed = false;
    return result;
}

// How many times the call makes each step when nothing fails.
template <typename F>
std::vector<int> step_counts(F call) {
    with_fault(-1, 0, 0, false, call);
    return std::vector<int>(g.calls, g.calls + STEP_COUNT);
}

std::string describe(const Fault &f, int nth) {
    return std::string(step_name(f.step)) + " call " + std::to_string(nth) + " fails with " +
           (f.short_read ? std::string("a short read") : strerrorname_np(f.err));
}

const char kText[] = "# demo\nname = alpha\r\nport=80\n\nlast=1";

class IoFail : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("doc.conf");
        fixture::write_file(path, kText);
    }
    fixture::TempDir dir;
    std::string path;
};

// ---- Loading -----------------------------------------------------------

const Fault kLoadFaults[] = {
    {OPEN, EACCES},  {OPEN, EMFILE},  {FSTAT, EIO},    {FSTAT, EOVERFLOW},
    {FCNTL, EBADF},  {FLOCK, ENOLCK}, {STAT, EACCES},  {STAT, ENOENT},
    {READ, EIO},     {READ, EISDIR},  {FDOPEN, ENOMEM}, {FDOPEN, EMFILE},
};

// A load whose step fails returns null with that step's errno, and leaves no
// descriptor open and no lock held (exclusive or shared); once the fault is
// gone the same load succeeds.
TEST_F(IoFail, LoadFailsCleanlyAtEveryStep) {
    for (const uint32_t lock : {ZEL_LOCK, ZEL_LOCK | ZEL_READ_ONLY, ZEL_LOCK | ZEL_KEEP_LAYOUT}) {
        SCOPED_TRACE(lock & ZEL_READ_ONLY     ? "shared lock"
                     : lock & ZEL_KEEP_LAYOUT ? "exclusive lock, keeping the layout"
                                              : "exclusive lock");
        auto load = [&] { return zel_load_opt(path.c_str(), lock | ZEL_TRIM_KEYS, nullptr); };
        zel_handle *probe = nullptr;
        const std::vector<int> counts = step_counts([&] { return probe = load(); });
        ASSERT_NE(probe, nullptr);
        zel_unload(probe);
        int tried = 0;
        for (const Fault &f : kLoadFaults) {
            ASSERT_GT(counts[f.step], 0) << step_name(f.step) << " is not a step of the load";
            for (int nth = 1; nth <= counts[f.step]; nth++) {
                SCOPED_TRACE(describe(f, nth));
                const int fds = fixture::open_fd_count();
                errno = 0;
                zel_handle *h = with_fault(f.step, nth, f.err, f.short_read, load);
                const int err = errno;
                EXPECT_TRUE(g.hit);
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(err, f.err) << strerrorname_np(err);
                zel_unload(h);
                EXPECT_EQ(fixture::open_fd_count(), fds);
                EXPECT_TRUE(fixture::lock_is_free(path));
                tried++;
            }
        }
        printf("[ io points ] zel_load_opt: %d\n", tried);
        zel_handle *h = load();
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(zel_get(h, "name"), " alpha");
        zel_unload(h);
    }
}

// What the load takes in its stride: a blocking lock or a read interrupted
// by a signal is tried again, and a read that brings fewer bytes than asked
// is followed by more until the end of the file.  The load then holds the
// whole text and the lock.
TEST_F(IoFail, InterruptionsAndShortReadsAreContinued) {
    const Fault faults[] = {{FLOCK, EINTR}, {READ, EINTR}, {READ, 0, true}};
    zel_handle *probe = nullptr;
    const std::vector<int> counts =
        step_counts([&] { return probe = zel_load_opt(path.c_str(), ZEL_LOCK, nullptr); });
    zel_unload(probe);
    for (const Fault &f : faults) {
        for (int nth = 1; nth <= counts[f.step]; nth++) {
            SCOPED_TRACE(describe(f, nth));
            const int fds = fixture::open_fd_count();
            zel_handle *h = with_fault(f.step, nth, f.err, f.short_read, [&] {
                return zel_load_opt(path.c_str(), ZEL_LOCK | ZEL_KEEP_EOL, nullptr);
            });
            EXPECT_TRUE(g.hit);
            ASSERT_NE(h, nullptr);
            EXPECT_STREQ(zel_get(h, "last"), "1");
            EXPECT_EQ(zel_get_count(h), 3u);
            EXPECT_FALSE(fixture::lock_is_free(path));
            EXPECT_EQ(zel_commit(h), 0);
            EXPECT_EQ(fixture::read_file(path), std::string(kText) + "\n");
            fixture::write_file(path, kText);
            zel_unload(h);
            EXPECT_TRUE(fixture::lock_is_free(path));
            EXPECT_EQ(fixture::open_fd_count(), fds);
        }
    }
}

// A file longer than fstat says is read whole, its buffer grown as it goes,
// in every read size the kernel may choose.
TEST_F(IoFail, FileLongerThanItsReportedSizeIsReadWhole) {
    std::string text;
    for (int i = 0; i < 30000; i++) text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    fixture::write_file(path, text);
    for (const Fault &f : {Fault{FSTAT, 0, true}, Fault{READ, 0, true}}) {
        SCOPED_TRACE(describe(f, 1));
        zel_handle *h = with_fault(f.step, 1, f.err, f.short_read,
                                   [&] { return zel_load_opt(path.c_str(), ZEL_LOCK, nullptr); });
        EXPECT_TRUE(g.hit);
        EXPECT_GT(g.calls[READ], 2);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_get_count(h), 30000u);
        EXPECT_STREQ(zel_get(h, "key29999"), "29999");
        EXPECT_EQ(zel_commit(h), 0);
        EXPECT_EQ(fixture::read_file(path), text);
        zel_unload(h);
    }
}

// ---- Commit ------------------------------------------------------------

const Fault kCommitFaults[] = {
    {FILENO, EBADF},   {FSTAT, EIO},       {FALLOCATE, ENOSPC}, {FALLOCATE, EDQUOT},
    {FALLOCATE, EFBIG}, {FSEEK, EIO},       {FWRITE, ENOSPC},    {FWRITE, EIO},
    {FFLUSH, ENOSPC},  {FFLUSH, EDQUOT},   {FFLUSH, EIO},       {FTRUNCATE, EIO},
    {FSYNC, EIO},      {FSYNC, ENOSPC},
};

struct CommitCase {
    const char *name;
    void (*edit)(zel_handle *);
    const char *expected;  // the file after a complete commit
    uint32_t extra;        // options beyond the lock, key trimming and endings
};

// The document grows (space is reserved first) or shrinks (cut to length).
const CommitCase kCommits[] = {
    {"growing",
     [](zel_handle *h) {
         ASSERT_EQ(zel_set(h, "port", "8080, a value long enough to grow the file"), 0);
         ASSERT_EQ(zel_set(h, "added", "yes"), 0);
     },
     "# demo\nname= alpha\r\nport=8080, a value long enough to grow the file\n\nlast=1\n"
     "added=yes\n", 0},
    {"shrinking",
     [](zel_handle *h) {
         ASSERT_EQ(zel_unset(h, "name"), 0);
         ASSERT_EQ(zel_set(h, "port", "1"), 0);
     },
     "# demo\nport=1\n\nlast=1\n", 0},
    {"growing, keeping the layout",
     [](zel_handle *h) {
         ASSERT_EQ(zel_set(h, "port", "8080, a value long enough to grow the file"), 0);
         ASSERT_EQ(zel_set(h, "added", "yes"), 0);
     },
     "# demo\nname = alpha\r\nport=8080, a value long enough to grow the file\n\nlast=1\n"
     "added=yes\n",
     ZEL_KEEP_LAYOUT},
    {"shrinking, keeping the layout",
     [](zel_handle *h) {
         ASSERT_EQ(zel_unset(h, "port"), 0);
         ASSERT_EQ(zel_set(h, "name", "b"), 0);
     },
     "# demo\nname =b\r\n\nlast=1\n", ZEL_KEEP_LAYOUT},
    {"growing by its endings rewritten, keeping the layout",
     [](zel_handle *h) { ASSERT_EQ(zel_set_default_eol(h, ZEL_EOL_CRLF), 0); },
     "# demo\r\nname = alpha\r\nport=80\r\n\r\nlast=1\r\n", ZEL_KEEP_LAYOUT | ZEL_REWRITE_EOL},
};

bool before_any_write(Step s) { return s == FILENO || s == FSTAT || s == FALLOCATE || s == FSEEK; }

// Each failing step is the result, as its negated errno; a refusal before
// any byte is written (the reservation among them) leaves the file as it
// was; the handle stays intact and locked, and the next commit writes the
// complete document.
TEST_F(IoFail, CommitReportsEveryFailedStepAndLosesNothing) {
    int tried = 0;
    for (const CommitCase &c : kCommits) {
        SCOPED_TRACE(c.name);
        auto open_edited = [&] {
            fixture::write_file(path, kText);
            zel_handle *h =
                zel_load(path.c_str(), ZEL_LOCK | ZEL_TRIM_KEYS | ZEL_KEEP_EOL | c.extra);
            if (h != nullptr) c.edit(h);
            return h;
        };
        zel_handle *probe = open_edited();
        ASSERT_NE(probe, nullptr);
        const std::vector<int> counts = step_counts([&] { return zel_commit(probe); });
        EXPECT_EQ(fixture::read_file(path), c.expected);
        zel_unload(probe);

        for (const Fault &f : kCommitFaults) {
            for (int nth = 1; nth <= counts[f.step]; nth++) {
                SCOPED_TRACE(describe(f, nth));
                zel_handle *h = open_edited();
                ASSERT_NE(h, nullptr);
                const std::string pairs = fixture::dump(h);
                const int rc = with_fault(f.step, nth, f.err, false, [&] { return zel_commit(h); });
                EXPECT_TRUE(g.hit);
                EXPECT_EQ(rc, -f.err);
                if (before_any_write(f.step)) {
                    EXPECT_EQ(fixture::read_file(path), kText);
                }
                EXPECT_EQ(fixture::dump(h), pairs);
                EXPECT_FALSE(fixture::lock_is_free(path));
                EXPECT_EQ(zel_commit(h), 0);
                EXPECT_EQ(fixture::read_file(path), c.expected);
                zel_unload(h);
                tried++;
            }
        }
        // The reservation is made only when the document grows.
        EXPECT_EQ(counts[FALLOCATE] > 0, std::string(c.name).rfind("growing", 0) == 0);
    }
    printf("[ io points ] zel_commit: %d\n", tried);
}

// ---- Journaled commit and recovery ----------------------------------------

constexpr uint32_t kJournaled = ZEL_LOCK | ZEL_JOURNAL | ZEL_TRIM_KEYS | ZEL_KEEP_EOL;

// The steps of a journaled commit besides the file's own: looking for a
// journal already there (and finishing it), reading the bytes the commit
// will change, making the journal (its directory and itself) and giving it
// its mode, writing it, syncing both, and removing it.
const Fault kJournalFaults[] = {
    {OPEN, EACCES},  {OPEN, ENOSPC},  {OPEN, EDQUOT}, {OPEN, EMFILE}, {WRITE, ENOSPC},
    {WRITE, EDQUOT}, {WRITE, EIO},    {FSYNC, EIO},   {UNLINK, EIO},  {UNLINK, EACCES},
    {PREAD, EIO},    {FCHMOD, EPERM},
};

// Whether a journaled commit failing at this step has not yet begun to write
// the file: the journal's steps (up to the directory's sync, the second
// fsync) and those before any write.
bool journal_not_made(Step s, int nth) {
    return s == OPEN || s == WRITE || s == PREAD || s == FCHMOD || (s == FSYNC && nth <= 2) ||
           before_any_write(s);
}

std::string journal_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".zel-journal";
}

using fixture::exists;

// Every step of a journaled commit failing in turn, the journal's steps and
// the file's, first with no journal there and then with one left by an
// earlier commit that failed part way through the file (which the commit
// finishes first, as a load would): each failure is the result; when the
// journal could not be made the file keeps its bytes and no journal is left;
// when writing the file had begun the journal is kept, and the next load
// makes the file whole from it; the handle stays intact and a retry writes
// the whole document and removes the journal.
TEST_F(IoFail, JournaledCommitReportsEveryFailedStepAndLeavesAWholeDocument) {
    const std::string journal = journal_of(path);
    int tried = 0;
    for (const CommitCase &c : kCommits) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier journal" : ""));
            // The state before the commit; with `earlier`, the file torn by a
            // failed write and the journal that failed commit kept.
            std::string start = kText, kept;
            auto open_edited = [&] {
                fixture::write_file(path, start);
                unlink(journal.c_str());
                if (!kept.empty()) fixture::write_file(journal, kept);
                zel_handle *h = zel_load(path.c_str(), (kJournaled & ~ZEL_LOCK) | c.extra);
                if (h != nullptr) c.edit(h);
                return h;
            };
            if (earlier) {
                zel_handle *h = open_edited();
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(with_fault(FWRITE, 1, EIO, false, [&] { return zel_commit(h); }), -EIO);
                zel_unload(h);
                start = fixture::read_file(path);
                kept = fixture::read_file(journal);
            }
            zel_handle *probe = open_edited();
            ASSERT_NE(probe, nullptr);
            const std::vector<int> counts = step_counts([&] { return zel_commit(probe); });
            EXPECT_EQ(fixture::read_file(path), c.expected);
            EXPECT_FALSE(exists(journal));
            zel_unload(probe);

            std::vector<Fault> faults(std::begin(kCommitFaults), std::end(kCommitFaults));
            faults.insert(faults.end(), std::begin(kJournalFaults), std::end(kJournalFaults));
            for (const Fault &f : faults) {
                for (int nth = 1; nth <= counts[f.step]; nth++) {
                    SCOPED_TRACE(describe(f, nth));
                    zel_handle *h = open_edited();
                    ASSERT_NE(h, nullptr);
                    const std::string pairs = fixture::dump(h);
                    const int rc =
                        with_fault(f.step, nth, f.err, false, [&] { return zel_commit(h); });
                    EXPECT_TRUE(g.hit);
                    EXPECT_EQ(rc, -f.err);
                    if (journal_not_made(f.step, nth) && !earlier) {
                        EXPECT_EQ(fixture::read_file(path), start);
                        EXPECT_FALSE(exists(journal));
                    }
                    // Over an earlier journal: that one still stands, or the
                    // file is whole and what stands is the new one, kept
                    // because the file's writing began.
                    if (earlier && exists(journal) && fixture::read_file(journal) != kept) {
                        EXPECT_FALSE(journal_not_made(f.step, nth));
                    }
                    if (earlier && !exists(journal)) {
                        EXPECT_EQ(fixture::read_file(path), c.expected);
                    }
                    EXPECT_EQ(fixture::dump(h), pairs);
                    zel_unload(h);
                    // What a load under the lock finds: the whole of one
                    // document, the new one once the file was touched.
                    zel_handle *after = zel_load(path.c_str(), kJournaled | c.extra);
                    ASSERT_NE(after, nullptr);
                    zel_unload(after);
                    EXPECT_FALSE(exists(journal));
                    const std::string bytes = fixture::read_file(path);
                    if (journal_not_made(f.step, nth) && !earlier) {
                        EXPECT_EQ(bytes, kText);
                    } else {
                        EXPECT_EQ(bytes, c.expected);
                    }
                    // The handle, intact, commits in full at the next try.
                    h = open_edited();
                    ASSERT_NE(h, nullptr);
                    const int failed = with_fault(f.step, nth, f.err, false, [&] { return zel_commit(h); });
                    EXPECT_EQ(failed, -f.err);
                    EXPECT_EQ(zel_commit(h), 0);
                    EXPECT_EQ(fixture::read_file(path), c.expected);
                    EXPECT_FALSE(exists(journal));
                    zel_unload(h);
                    tried++;
                }
            }
        }
    }
    printf("[ io points ] journaled zel_commit: %d\n", tried);
}

// The steps of a load that finds a complete journal beside a torn file
// and writes it back, failing in turn: the load fails with that errno and
// leaves nothing open or locked, the journal stays, and the next load
// finishes the job.
TEST_F(IoFail, RecoveringLoadFailsCleanlyAtEveryStep) {
    const std::string journal = journal_of(path);
    const CommitCase &c = kCommits[0];
    zel_handle *h = zel_load(path.c_str(), kJournaled);
    ASSERT_NE(h, nullptr);
    c.edit(h);
    ASSERT_EQ(with_fault(FWRITE, 1, EIO, false, [&] { return zel_commit(h); }), -EIO);
    zel_unload(h);
    // As long as the old document, as a power cut that lost the reservation
    // leaves it, so that writing it back reserves space.
    const std::string torn = fixture::read_file(path).substr(0, strlen(kText));
    const std::string kept = fixture::read_file(journal);
    ASSERT_NE(torn, c.expected);
    auto reset = [&] {
        fixture::write_file(path, torn);
        fixture::write_file(journal, kept);
    };
    auto load = [&] { return zel_load(path.c_str(), kJournaled); };
    reset();
    zel_handle *probe = nullptr;
    const std::vector<int> counts = step_counts([&] { return probe = load(); });
    ASSERT_NE(probe, nullptr);
    zel_unload(probe);
    EXPECT_EQ(fixture::read_file(path), c.expected);
    const Fault faults[] = {
        {OPEN, EACCES},      {OPEN, EMFILE},    {FSTAT, EIO},   {READ, EIO},
        {FALLOCATE, ENOSPC}, {FSEEK, EIO},      {FWRITE, EIO},  {FFLUSH, EIO},
        {FTRUNCATE, EIO},    {FSYNC, EIO},      {UNLINK, EIO},  {UNLINK, EACCES},
        {PREAD, EIO},
    };
    int tried = 0;
    for (const Fault &f : faults) {
        ASSERT_GT(counts[f.step], 0) << step_name(f.step) << " is not a step of the recovery";
        for (int nth = 1; nth <= counts[f.step]; nth++) {
            SCOPED_TRACE(describe(f, nth));
            reset();
            const int fds = fixture::open_fd_count();
            errno = 0;
            zel_handle *failed = with_fault(f.step, nth, f.err, false, load);
            const int err = errno;
            EXPECT_TRUE(g.hit);
            EXPECT_EQ(failed, nullptr);
            EXPECT_EQ(err, f.err) << strerrorname_np(err);
            zel_unload(failed);
            EXPECT_EQ(fixture::open_fd_count(), fds);
            EXPECT_TRUE(fixture::lock_is_free(path));
            zel_handle *next = load();
            ASSERT_NE(next, nullptr);
            EXPECT_STREQ(zel_get(next, "added"), "yes");
            zel_unload(next);
            EXPECT_EQ(fixture::read_file(path), c.expected);
            EXPECT_FALSE(exists(journal));
            tried++;
        }
    }
    printf("[ io points ] recovering zel_load: %d\n", tried);
}

// ---- Real faults, in forked children -------------------------------------

// Each child's exit status is 0 when all its checks held, else the number
// of the first that failed (77: skipped; -1: it did not end in time).

// Under a file-size limit one byte short of the new document the commit
// is refused with -EFBIG and the file keeps its bytes; a limit of exactly the
// new size lets it through; a shrinking commit then fits under a limit
// lowered to its own size.
TEST_F(IoFail, FileSizeLimitRefusesTheCommitAtTheExactByte) {
    const std::string grown = "# demo\nname= alpha\nport=80\n\nlast=1\nadded=a new value\n";
    const std::string shrunk = "# demo\nname= alpha\nport=80\n\nlast=1\n";
    auto commits = [&](zel_handle *h, const fixture::FileSizeLimit &limit) {
        if (zel_set(h, "added", "a new value") != 0) return 2;
        if (!limit.set(grown.size() - 1)) return 3;
        if (zel_commit(h) != -EFBIG) return 4;
        if (fixture::read_file(path) != kText) return 5;
        if (!limit.set(grown.size())) return 6;
        if (zel_commit(h) != 0) return 7;
        if (fixture::read_file(path) != grown) return 8;
        if (zel_unset(h, "added") != 0) return 9;
        if (!limit.set(shrunk.size())) return 10;
        if (zel_commit(h) != 0) return 11;
        if (fixture::read_file(path) != shrunk) return 12;
        return 0;
    };
    const int rc = fixture::with_file_size_limit(path, ZEL_TRIM_KEYS, commits);
    EXPECT_EQ(rc, 0) << "check " << rc << " failed in the child";
}

// Runs `body` in a child with a 64 KiB tmpfs mounted at `mnt` in a private
// mount namespace; its exit status, 77 when mounting is not permitted here.
int in_small_tmpfs(const std::string &mnt, const std::function<int()> &body) {
    if (mkdir(mnt.c_str(), 0700) != 0) return 76;
    fixture::Child child([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0) return 77;
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
        const int rc = body();
        umount(mnt.c_str());
        return rc;
    });
    const int rc = child.wait(fixture::kMust);
    rmdir(mnt.c_str());
    return rc;
}

// Fills the filesystem of `filler` (a path on it) to the last page, then
// frees `pages` pages of 4 KiB again.  False when a step failed.
bool fill(const std::string &filler, off_t pages) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    char block[4096] = {0};
    off_t size = 0;
    while (write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
        size += static_cast<off_t>(sizeof block);
    }
    const bool ok = pages == 0 || ftruncate(fd, size - pages * static_cast<off_t>(sizeof block)) == 0;
    close(fd);
    return ok;
}

// A real full filesystem: the reservation fails with -ENOSPC, the file keeps
// its bytes, and once space is freed the same handle commits in full.
TEST_F(IoFail, FullFilesystemRefusesTheCommitAndKeepsTheFile) {
    const std::string mnt = dir.file("small");
    const std::string value(6000, 'v');  // the document needs a second page
    const int rc = in_small_tmpfs(mnt, [&]() -> int {
        const std::string file = mnt + "/doc.conf", filler = mnt + "/filler";
        fixture::write_file(file, kText);
        zel_handle *h = zel_load(file.c_str(), ZEL_LOCK);
        if (h == nullptr) return 1;
        if (!fill(filler, 0)) return 2;
        if (zel_set(h, "big", value.c_str()) != 0) return 3;
        if (zel_commit(h) != -ENOSPC) return 4;
        if (fixture::read_file(file) != kText) return 5;
        if (unlink(filler.c_str()) != 0) return 6;
        if (zel_commit(h) != 0) return 7;
        const std::string bytes = fixture::read_file(file);
        if (bytes.size() < value.size() || bytes.compare(bytes.size() - value.size() - 1,
                                                         value.size(), value) != 0) {
            return 8;
        }
        zel_unload(h);
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no private tmpfs mount here";
    EXPECT_EQ(rc, 0) << "check " << rc << " failed in the child";
}

// A journaled commit on a full filesystem, with a file already at the
// journal's path: the journal fits, the file's reservation does not.  The
// commit fails with -ENOSPC before the file is touched and leaves no journal
// at all, so a later load sees the old document, never the refused one.
TEST_F(IoFail, FullFilesystemLeavesNoJournalOfARefusedCommit) {
    const std::string mnt = dir.file("small");
    const std::string value(6000, 'v');  // the document needs a second page
    const int rc = in_small_tmpfs(mnt, [&]() -> int {
        const std::string file = mnt + "/doc.conf", filler = mnt + "/filler";
        const std::string journal = journal_of(file);
        fixture::write_file(file, kText);
        fixture::write_file(journal, "left by something else");
        zel_handle *h = zel_load(file.c_str(), ZEL_LOCK | ZEL_JOURNAL);
        if (h == nullptr) return 1;
        // Room for the journal (two pages), none for the file's second page.
        if (!fill(filler, 2)) return 2;
        fixture::write_file(journal, "planted again after the load");
        if (zel_set(h, "big", value.c_str()) != 0) return 4;
        if (zel_commit(h) != -ENOSPC) return 5;
        if (fixture::read_file(file) != kText) return 6;
        if (exists(journal)) return 7;
        zel_unload(h);
        zel_handle *later = zel_load(file.c_str(), ZEL_LOCK | ZEL_JOURNAL);
        if (later == nullptr || zel_get(later, "big") != nullptr) return 8;
        zel_unload(later);
        if (fixture::read_file(file) != kText) return 9;
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no private tmpfs mount here";
    EXPECT_EQ(rc, 0) << "check " << rc << " failed in the child";
}

}  // namespace
