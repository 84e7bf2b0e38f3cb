// Journaled commits cut short at every point.  Through the fault shim's
// stand-ins for the write-like calls the library makes (open with O_CREAT,
// unlink, rename, write, posix_fallocate, fwrite, fflush, ftruncate,
// fsync), each goes to the C library's, unless a forked child armed the
// hook to stop there: the child then kills itself with SIGKILL, leaving the
// files as the kernel has them.  To play a power cut instead, the hook keeps a copy of every file
// (and of the directory's journal names) as it was at its last completed
// fsync, and the parent puts those copies in place of what the child left.
//
// After each cut a fresh journaled, locked load must hold exactly the old or
// exactly the new document, leave no journal behind, and, once a cut at some
// point gave the new document, every later cut must give it too.
#include <gtest/gtest.h>

#include <grp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_shim.hpp"
#include "fixture.hpp"
#include "zel.h"

namespace {

enum class Bytes { NONE, FILE, JOURNAL };  // whose bytes the hook counts

// The hook's state, set in a child before the call under test.
struct Hook {
    bool armed;
    int cut_at;          // stop just before the cut_at-th write-like call (0: never)
    Bytes counted;       // stop once `cut_after` bytes of these went out
    long cut_after;
    bool power_loss;     // keep copies of what each fsync made durable
    const char *shadow;  // ... in this directory
    const char *dir;     // the directory that holds the file and its journal
    int calls;           // write-like calls so far
    long bytes;          // counted bytes so far
};
Hook g;

// A child stopped by the hook dies of SIGKILL, which no exit handler (nor
// a memory checker's leak report) outlives.
constexpr int kCut = 128 + SIGKILL;  // as fixture::Child::wait reports it

[[noreturn]] void cut() {
    raise(SIGKILL);
    _exit(1);
}

// Counts a write-like call, and stops the process when it is the chosen one.
void before_call() {
    if (g.armed && ++g.calls == g.cut_at) cut();
}

// Whether the cut comes within the next `n` counted bytes of `which`; if
// so, `*allowed` of them go out first.
bool cut_within(Bytes which, size_t n, size_t *allowed) {
    if (!g.armed || g.counted != which) return false;
    const size_t left = static_cast<size_t>(g.cut_after - g.bytes);
    if (n < left) {
        g.bytes += static_cast<long>(n);
        return false;
    }
    *allowed = left;
    return true;
}

const char *const kJournalNames[] = {".doc.conf.zel-journal", ".doc.conf.zel-journal-tmp"};

std::string shadow_path(const std::string &name) { return std::string(g.shadow) + "/" + name; }

void copy_fd_to(int from, const std::string &to) {
    static auto r = fault::real<ssize_t (*)(int, void *, size_t)>(fault::READ);
    static auto w = fault::real<ssize_t (*)(int, const void *, size_t)>(fault::WRITE);
    static auto o = fault::real<int (*)(const char *, int, ...)>(fault::OPEN);
    const int out = o(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[65536];
    ssize_t n;
    while ((n = r(from, buf, sizeof buf)) > 0) {
        if (w(out, buf, static_cast<size_t>(n)) != n) _exit(90);
    }
    close(out);
}

// After a completed fsync of `fd`: what it made durable becomes the copy the
// power cut leaves.  A directory's copy is the inode each journal name held.
void remember_synced(int fd) {
    if (!g.armed || !g.power_loss) return;
    static auto o = fault::real<int (*)(const char *, int, ...)>(fault::OPEN);
    struct stat st;
    if (fstat(fd, &st) != 0) _exit(91);
    if (S_ISDIR(st.st_mode)) {
        FILE *out = fopen(shadow_path("names").c_str(), "w");
        for (const char *name : kJournalNames) {
            struct stat js;
            const std::string path = std::string(g.dir) + "/" + name;
            if (lstat(path.c_str(), &js) == 0) fprintf(out, "%s %lu\n", name, (unsigned long)js.st_ino);
        }
        fclose(out);
        return;
    }
    const int in = o(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) _exit(92);
    copy_fd_to(in, shadow_path("ino-" + std::to_string(st.st_ino)));
    close(in);
}

// The hook, through the fault shim: before each write-like call it counts
// the call and stops the process at the chosen one; a write or fwrite within
// which the cut comes lets the bytes before it out first; each completed
// fsync is remembered for the power cut.
class Cuts final : public fault::Hook {
public:
    fault::Verdict before(const fault::Site &site) override {
        using namespace fault;
        switch (site.call) {
            case OPEN:
                if (site.flags & (O_CREAT | O_TMPFILE)) before_call();
                break;
            case FFLUSH:
                if (site.file != nullptr) before_call();
                break;
            case UNLINK:
            case RENAME:
            case FALLOCATE:
            case FTRUNCATE:
            case FSYNC:
                before_call();
                break;
            case WRITE: {
                before_call();
                size_t allowed = 0;
                if (!cut_within(Bytes::JOURNAL, site.bytes, &allowed)) break;
                static auto fn = real<ssize_t (*)(int, const void *, size_t)>(WRITE);
                if (allowed != 0 && fn(site.fd, site.data, allowed) != static_cast<ssize_t>(allowed))
                    _exit(93);
                cut();
            }
            case FWRITE: {
                before_call();
                size_t allowed = 0;
                if (!cut_within(Bytes::FILE, site.bytes, &allowed)) break;
                static auto fn = real<size_t (*)(const void *, size_t, size_t, FILE *)>(FWRITE);
                static auto flush = real<int (*)(FILE *)>(FFLUSH);
                // The bytes written before the cut reach the kernel, as a
                // write() of them would have; stdio's buffer dies with the
                // process.
                if (allowed != 0 && fn(site.data, 1, allowed, site.file) != allowed) _exit(94);
                flush(site.file);
                cut();
            }
            default:
                break;
        }
        return {};
    }
    void after(const fault::Site &site, long result) override {
        if (site.call == fault::FSYNC && result == 0) remember_synced(site.fd);
    }
};
Cuts hook;
const bool hooked = (fault::set_hook(&hook), true);

}  // namespace

namespace {

using fixture::exists;
using fixture::kMust;
using fixture::read_file;
using fixture::write_file;
using std::chrono::milliseconds;

constexpr uint32_t kOptions = ZEL_LOCK | ZEL_JOURNAL | ZEL_KEEP_EOL;

std::string pairs_of_text(const std::string &text) {
    zel_handle *h = zel_load_buf(text.data(), text.size(), kOptions);
    const std::string out = h != nullptr ? fixture::dump(h) : "(not loaded)";
    zel_unload(h);
    return out;
}

struct Case {
    const char *name;
    std::string old_text;
    std::function<void(zel_handle *)> edit;
};

std::string lines(int count, const char *value) {
    std::string s = "# a large document\r\n";
    for (int i = 0; i < count; i++) {
        s += "key" + std::to_string(i) + " = " + value + (i % 7 == 0 ? "\r\n" : "\n");
        if (i % 10 == 0) s += "# comment " + std::to_string(i) + "\n\n";
    }
    return s;
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"growing", "# settings\nname=alpha\r\nport=80\n\nlast=1",
         [](zel_handle *h) {
             zel_set(h, "port", "8080 and a value long enough to grow the file");
             zel_set(h, "added", "yes");
         }},
        {"shrinking", "# settings\nname=alpha\r\nport=8080 and a long value\n\nlast=1\n",
         [](zel_handle *h) {
             zel_unset(h, "name");
             zel_set(h, "port", "1");
         }},
        {"equal size", "# settings\nname=alpha\r\nport=80\n\nlast=1\n",
         [](zel_handle *h) {
             zel_set(h, "name", "omega");
             zel_set(h, "port", "90");
         }},
        {"large, growing", lines(3000, "value"),
         [](zel_handle *h) {
             zel_set(h, "key1500", "a much longer value than before");
             zel_set(h, "key2999", "changed");
             zel_set(h, "added", "at the end");
         }},
        {"large, shrinking", lines(3000, "a rather long value"),
         [](zel_handle *h) {
             zel_unset(h, "key0");
             zel_set(h, "key1500", "short");
         }},
    };
    return all;
}

// Up to `most` cut points across 0..n, always with both ends and the
// first and last few, evenly spread in between.
std::vector<long> points(long n, long most = 160) {
    std::vector<long> out;
    for (long i = 0; i <= n; i++) {
        if (n < most || i < 8 || i > n - 8 || i % (n / most + 1) == 0) out.push_back(i);
    }
    return out;
}

class Journal : public ::testing::Test {
public:
    void SetUp() override {
        path = dir.file("doc.conf");
        journal = dir.file(kJournalNames[0]);
        tmp = dir.file(kJournalNames[1]);
    }

    // The file's bytes after the case's commit, done in full.
    std::string committed(const Case &c) {
        write_file(path, c.old_text);
        zel_handle *h = zel_load(path.c_str(), kOptions);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return "";
        c.edit(h);
        EXPECT_EQ(zel_commit(h), 0);
        zel_unload(h);
        EXPECT_FALSE(exists(journal));
        return read_file(path);
    }

    // Runs `work` in a child with the hook armed as `arm` says.  Returns true
    // when the hook stopped it, false when it ran to its end.
    bool run_cut(const Hook &arm, const std::function<int()> &work) {
        fixture::Child child([&]() -> int {
            g = arm;
            g.shadow = shadow.path().c_str();
            const std::string d = dir.path();
            g.dir = d.c_str();
            return work();
        });
        const int status = child.wait(kMust);
        EXPECT_TRUE(status == 0 || status == kCut) << "child status " << status;
        return status == kCut;
    }

    // A child's commit of the case: load, edit, then the commit under the hook.
    std::function<int()> commit_of(const Case &c, uint32_t options = kOptions) {
        return [this, &c, options]() -> int {
            zel_handle *h = zel_load(path.c_str(), options);
            if (h == nullptr) return 3;
            c.edit(h);
            g.armed = true;
            const int rc = zel_commit(h);
            g.armed = false;
            zel_unload(h);
            return rc == 0 ? 0 : 4;
        };
    }

    // Write-like calls a commit of the case makes, counted in the parent.
    int calls_of(const std::function<int()> &work) {
        g = Hook{};
        const int rc = work();
        g.armed = false;
        EXPECT_EQ(rc, 0);
        return g.calls;
    }

    struct Entry {
        unsigned long ino;
        std::string bytes;
    };
    using Names = std::map<std::string, Entry>;

    // The journal names in the directory, with their inodes and bytes: the
    // durable state before a child runs.
    Names names_now() {
        Names out;
        for (const char *name : kJournalNames) {
            struct stat st;
            if (lstat(dir.file(name).c_str(), &st) == 0) {
                out[name] = {static_cast<unsigned long>(st.st_ino), read_file(dir.file(name))};
            }
        }
        return out;
    }

    // What the disk holds after a power cut: each file as its last fsync
    // left it (as it was before the child, when none), and the journal names
    // the directory's last fsync recorded, with their inodes' synced bytes (a
    // file created and never synced is there empty).  With `file_kept`, the
    // file's own writes all reached the disk before the cut (the cache wrote
    // them back early): only the journal's and the directory's are lost.
    void play_power_cut(const std::string &target_before, const Names &names_before,
                        bool file_kept) {
        auto synced = [&](unsigned long ino, std::string *bytes) {
            const std::string p = shadow.file("ino-" + std::to_string(ino));
            if (!exists(p)) return false;
            *bytes = read_file(p);
            return true;
        };
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        std::string target = target_before;
        if (file_kept) {
            target = read_file(path);
        } else {
            synced(st.st_ino, &target);
        }
        Names names = names_before;
        if (exists(shadow.file("names"))) {
            names.clear();
            std::istringstream in(read_file(shadow.file("names")));
            std::string name;
            unsigned long ino;
            while (in >> name >> ino) {
                Entry e{ino, ""};
                if (!synced(ino, &e.bytes)) {
                    auto before = names_before.find(name);
                    if (before != names_before.end() && before->second.ino == ino) e = before->second;
                }
                names[name] = e;
            }
        }
        for (auto &[name, e] : names) synced(e.ino, &e.bytes);
        write_file(path, target);  // in place: the inode stays
        unlink(journal.c_str());
        unlink(tmp.c_str());
        for (const auto &[name, e] : names) write_file(dir.file(name), e.bytes);
        std::filesystem::remove_all(shadow.path());
        mkdir(shadow.path().c_str(), 0700);
    }

    // After a cut: a fresh journaled locked load holds the old or the new
    // document whole, in the file and in the handle, and no journal is left.
    // Returns 1 for new, 0 for old, -1 for neither.
    int recovered(const std::string &old_text, const std::string &new_text) {
        zel_handle *h = zel_load(path.c_str(), kOptions);
        EXPECT_NE(h, nullptr);
        if (h == nullptr) return -1;
        const std::string seen = fixture::dump(h);
        zel_unload(h);
        EXPECT_FALSE(exists(journal));
        EXPECT_FALSE(exists(tmp));
        const std::string bytes = read_file(path);
        const int which = bytes == new_text ? 1 : bytes == old_text ? 0 : -1;
        EXPECT_NE(which, -1) << "the file holds neither document (" << bytes.size()
                             << " bytes; old " << old_text.size() << ", new "
                             << new_text.size() << ")";
        if (which != -1) {
            EXPECT_EQ(seen, pairs_of_text(bytes));
        }
        return which;
    }

    // Checks one cut and that the outcomes never go back from new to old.
    void check_cut(const std::string &old_text, const std::string &new_text, bool *seen_new) {
        const int which = recovered(old_text, new_text);
        if (*seen_new) {
            EXPECT_EQ(which, 1) << "an earlier cut gave the new document, this one the old";
        }
        if (which == 1) *seen_new = true;
    }

    // The journal of a commit on another file, renamed to this file's
    // journal: complete and intact, but naming another inode.
    std::string journal_of_another_file() {
        const std::string other = dir.file("other.conf"), saved = path;
        write_file(other, cases()[0].old_text);
        path = other;
        Hook early{};
        early.counted = Bytes::FILE;
        early.cut_after = 5;
        EXPECT_TRUE(run_cut(early, commit_of(cases()[0])));
        path = saved;
        const std::string bytes = read_file(dir.file(".other.conf.zel-journal"));
        unlink(dir.file(".other.conf.zel-journal").c_str());
        unlink(other.c_str());
        return bytes;
    }

    // Deletes the file and makes new ones beside it until one gets the inode
    // number `ino` again, as a file system that reuses inode numbers does
    // (ext4 hands out the lowest free one); that one, holding `bytes`, takes
    // the file's name.  Sets skipped_reuse when no number came back.
    void reuse_inode(ino_t ino, const std::string &bytes) {
        unlink(path.c_str());
        std::vector<std::string> made;
        bool found = false;
        for (int i = 0; i < 2000 && !found; i++) {
            const std::string p = dir.file("new-" + std::to_string(i));
            write_file(p, bytes);
            if (fixture::inode_of(p) == ino) {
                EXPECT_EQ(rename(p.c_str(), path.c_str()), 0);
                found = true;
            } else {
                made.push_back(p);
            }
        }
        for (const std::string &p : made) unlink(p.c_str());
        if (!found) write_file(path, bytes);
        skipped_reuse = !found;
    }
    bool skipped_reuse = false;

    enum class Cut { KILL, POWER, POWER_FILE_KEPT };
    static constexpr Cut kCuts[] = {Cut::KILL, Cut::POWER, Cut::POWER_FILE_KEPT};
    static const char *cut_name(Cut c) {
        return c == Cut::KILL    ? "killed"
               : c == Cut::POWER ? "power cut"
                                 : "power cut, the file's writes kept";
    }

    // Cuts `work` before each of its write-like calls in turn, by each kind
    // of cut, each time from the state `reset` makes; after each, the
    // recovered document is `before` or `after` whole, and never `before`
    // again once a cut gave `after`.  Returns false if no cut gave `after`.
    void cut_at_each_call(const std::function<void()> &reset, const std::function<int()> &work,
                          const std::string &before, const std::string &after) {
        reset();
        const int calls = calls_of(work);
        ASSERT_GT(calls, 4);
        for (Cut kind : kCuts) {
            bool seen_new = false;
            for (int k = 1; k <= calls + 1; k++) {
                SCOPED_TRACE(std::string(cut_name(kind)) + " before write-like call " +
                             std::to_string(k) + " of " + std::to_string(calls));
                reset();
                const std::string target_before = read_file(path);
                const Names names_before = names_now();
                Hook arm{};
                arm.cut_at = k;
                arm.power_loss = kind != Cut::KILL;
                EXPECT_EQ(run_cut(arm, work), k <= calls);
                if (kind != Cut::KILL) {
                    play_power_cut(target_before, names_before, kind == Cut::POWER_FILE_KEPT);
                }
                check_cut(before, after, &seen_new);
            }
            EXPECT_TRUE(seen_new);
        }
    }

    fixture::TempDir dir;
    fixture::TempDir shadow;  // the copies the power cut leaves
    std::string path, journal, tmp;
};

// A commit cut before each of its write-like calls in turn: the journal's
// creation and writing, its sync and the directory's, the reservation, the
// overwrite, the cut to length, the file's sync, the journal's removal and
// the last sync; by a kill, and by a power cut that loses every write since
// its file's last sync, or all but the file's own.
TEST_F(Journal, CommitCutBeforeEachWriteLikeCall) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string new_text = committed(c);
        cut_at_each_call([&] { write_file(path, c.old_text); }, commit_of(c), c.old_text,
                         new_text);
    }
}

// A process killed after each byte of the journal, then after each byte of
// the file (sampled in a large document): a torn journal is dropped with the
// file untouched; a torn file is made whole from the journal.
TEST_F(Journal, KilledAfterEachByteOfTheJournalAndOfTheFile) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string new_text = committed(c);
        // The journal's length, as a cut in the file leaves it whole.
        write_file(path, c.old_text);
        Hook in_file{};
        in_file.counted = Bytes::FILE;
        in_file.cut_after = 0;
        ASSERT_TRUE(run_cut(in_file, commit_of(c)));
        const long journal_length = static_cast<long>(read_file(journal).size());
        unlink(journal.c_str());
        EXPECT_GT(journal_length, static_cast<long>(new_text.size()));
        for (Bytes which : {Bytes::JOURNAL, Bytes::FILE}) {
            const long total =
                which == Bytes::FILE ? static_cast<long>(new_text.size()) : journal_length;
            for (long n : points(total - 1)) {
                SCOPED_TRACE(std::string(which == Bytes::FILE ? "file" : "journal") +
                             " cut after byte " + std::to_string(n));
                write_file(path, c.old_text);
                Hook arm{};
                arm.counted = which;
                arm.cut_after = n;
                EXPECT_TRUE(run_cut(arm, commit_of(c)));
                EXPECT_EQ(recovered(c.old_text, new_text), which == Bytes::FILE ? 1 : 0);
            }
        }
    }
}

// A load that makes a torn file whole is itself cut short at each point:
// the next load still finishes the job.
TEST_F(Journal, RecoveryCutBeforeEachWriteLikeCall) {
    const Case &c = cases()[0];
    const std::string new_text = committed(c);
    write_file(path, c.old_text);
    Hook half{};
    half.counted = Bytes::FILE;
    half.cut_after = static_cast<long>(new_text.size() / 2);
    ASSERT_TRUE(run_cut(half, commit_of(c)));
    const std::string torn_bytes = read_file(path), torn_journal = read_file(journal);
    ASSERT_NE(torn_bytes, new_text);
    auto recover = [p = path]() -> int {
        g.armed = true;
        zel_handle *h = zel_load(p.c_str(), kOptions);
        g.armed = false;
        zel_unload(h);
        return h != nullptr ? 0 : 5;
    };
    auto reset = [&] {
        write_file(path, torn_bytes);
        write_file(journal, torn_journal);
    };
    // Every outcome is the new document: the old one is gone from the file.
    cut_at_each_call(reset, recover, "(not this)", new_text);
}

// A commit that starts with a journal already there (an earlier commit cut
// short in the file, then a load without the lock, which took the journal's
// document): the new journal replaces the old in one step, so a cut at any
// point leaves the one whole document or the other.
TEST_F(Journal, CommitOverAnEarlierJournalCutBeforeEachWriteLikeCall) {
    const Case first = cases()[0];
    const std::string first_text = committed(first);
    const Case second{"second", first_text, [](zel_handle *h) {
                          zel_set(h, "name", "a second commit");
                          zel_unset(h, "last");
                      }};
    const std::string second_text = committed(second);
    write_file(path, first.old_text);
    Hook half{};
    half.counted = Bytes::FILE;
    half.cut_after = static_cast<long>(first_text.size() / 2);
    ASSERT_TRUE(run_cut(half, commit_of(first)));
    const std::string torn_bytes = read_file(path), first_journal = read_file(journal);
    auto reset = [&] {
        write_file(path, torn_bytes);
        write_file(journal, first_journal);
    };
    cut_at_each_call(reset, commit_of(second, ZEL_JOURNAL | ZEL_KEEP_EOL), first_text,
                     second_text);
}

// ---- Journals left behind, and loads that must not write ----------------

// A journal as a commit cut short half way through the file leaves it,
// with the torn file: the state every row below starts from, changed.
struct LeftBehind {
    std::string old_text, new_text, torn, journal;
    ino_t ino;
};

// What a row of the table leaves beside the journal: the file's bytes.
using MakeRow = std::function<std::string(const LeftBehind &s, Journal &t)>;

struct JournalRow {
    const char *name;
    MakeRow make;    // writes the file and whatever stands at the journal's path
    bool applies;    // a journal of this very file, in a state its commit left
    bool removable;  // an exclusive load removes what stands there
};

// The intact journal with its bytes changed by `change`, beside the file as
// the commit found it (a journal not complete was cut before the file).
MakeRow changed(std::function<void(std::string &)> change) {
    return [change](const LeftBehind &s, Journal &t) {
        std::string bytes = s.journal;
        change(bytes);
        write_file(t.journal, bytes);
        write_file(t.path, s.old_text);
        return s.old_text;
    };
}

// The intact journal beside the torn file, then `after` run on them.
MakeRow torn_then(std::function<void(const LeftBehind &, Journal &)> after) {
    return [after](const LeftBehind &s, Journal &t) {
        write_file(t.journal, s.journal);
        write_file(t.path, s.torn);
        after(s, t);
        return read_file(t.path);
    };
}

// Offsets in the head of a journal.
constexpr size_t kMagicEnd = 7, kLengthAt = 48, kHead = 96;

const std::vector<JournalRow> &journal_rows() {
    static const std::vector<JournalRow> rows = {
        {"intact", torn_then([](const LeftBehind &, Journal &) {}), true, true},
        {"a byte of the document changed", changed([](std::string &b) { b[kHead] ^= 1; }), false,
         true},
        {"a byte of the old bytes' checksum changed", changed([](std::string &b) { b.back() ^= 1; }),
         false, true},
        {"another magic", changed([](std::string &b) { b[kMagicEnd] = '1'; }), false, true},
        {"a length one more than it holds", changed([](std::string &b) { b[kLengthAt]++; }), false,
         true},
        {"one byte short", changed([](std::string &b) { b.pop_back(); }), false, true},
        {"a byte too many", changed([](std::string &b) { b += 'x'; }), false, true},
        {"the head alone", changed([](std::string &b) { b.resize(kHead); }), false, true},
        {"empty", changed([](std::string &b) { b.clear(); }), false, true},
        {"of another file (since replaced)",
         [](const LeftBehind &s, Journal &t) {
             write_file(t.journal, t.journal_of_another_file());
             write_file(t.path, s.old_text);
             return s.old_text;
         },
         false, true},
        {"rewritten in place since the crash",
         torn_then([](const LeftBehind &s, Journal &t) {
             std::string other = s.torn;
             other[other.find('=') + 1] ^= 1;  // one byte that neither document has there
             write_file(t.path, other);
         }),
         false, true},
        {"rewritten since the crash as the old document with one value changed",
         torn_then([](const LeftBehind &s, Journal &t) {
             std::string other = s.old_text;
             other.replace(other.find("alpha"), 5, "gamma");
             write_file(t.path, other);
         }),
         false, true},
        {"rewritten through a hard link by a journaled edit",
         torn_then([](const LeftBehind &, Journal &t) {
             const std::string link = t.dir.file("link.conf");
             ASSERT_EQ(::link(t.path.c_str(), link.c_str()), 0);
             zel_handle *h = zel_load(link.c_str(), kOptions);
             ASSERT_NE(h, nullptr);
             EXPECT_EQ(zel_set(h, "through", "the link"), 0);
             EXPECT_EQ(zel_commit(h), 0);
             zel_unload(h);
             unlink(link.c_str());
         }),
         false, true},
        {"owned by another user",
         torn_then([](const LeftBehind &, Journal &t) {
             EXPECT_EQ(chown(t.journal.c_str(), 12345, 12345), 0);
         }),
         false, true},
        {"writable by its group",
         torn_then([](const LeftBehind &, Journal &t) { EXPECT_EQ(chmod(t.journal.c_str(), 0660), 0); }),
         false, true},
        {"a symbolic link to an intact journal",
         [](const LeftBehind &s, Journal &t) {
             write_file(t.dir.file("elsewhere"), s.journal);
             EXPECT_EQ(symlink("elsewhere", t.journal.c_str()), 0);
             write_file(t.path, s.torn);
             return s.torn;
         },
         false, true},
        {"a FIFO",
         [](const LeftBehind &s, Journal &t) {
             EXPECT_EQ(mkfifo(t.journal.c_str(), 0600), 0);
             write_file(t.path, s.old_text);
             return s.old_text;
         },
         false, true},
        {"a directory",
         [](const LeftBehind &s, Journal &t) {
             EXPECT_EQ(mkdir(t.journal.c_str(), 0700), 0);
             write_file(t.path, s.old_text);
             return s.old_text;
         },
         false, false},
        // Last: the file it leaves is another one than the journal's.
        {"stale: the file deleted and a new one made with the same inode number and the old bytes",
         [](const LeftBehind &s, Journal &t) {
             write_file(t.journal, s.journal);
             t.reuse_inode(s.ino, s.old_text);
             return s.old_text;
         },
         false, true},
    };
    return rows;
}

// A torn file and the complete journal beside it, from a real cut.
LeftBehind cut_half_way(Journal &t) {
    LeftBehind s;
    const Case &c = cases()[1];  // shrinking: the torn file holds no NUL byte, so it loads
    s.old_text = c.old_text;
    s.new_text = t.committed(c);
    write_file(t.path, c.old_text);
    chmod(t.path.c_str(), 0640);
    s.ino = fixture::inode_of(t.path);
    Hook half{};
    half.counted = Bytes::FILE;
    half.cut_after = static_cast<long>(s.new_text.size() / 2);
    EXPECT_TRUE(t.run_cut(half, t.commit_of(c)));
    s.torn = read_file(t.path);
    s.journal = read_file(t.journal);
    return s;
}

// Every kind of journal left behind, loaded every way.  Every locked load
// and every journaled one looks for the journal; an unlocked load without
// ZEL_JOURNAL does not.  Under the exclusive lock a journal of this very
// file, in a state its commit left, is written over the file; anything else
// at its path but a directory is removed and the file left as it was.
// Other loads write nothing: the file and the journal keep their bytes, and
// those that look see the document of a journal that applies.
TEST_F(Journal, JournalsLeftBehindAreRecoveredOrRemoved) {
    const LeftBehind s = cut_half_way(*this);
    ASSERT_NE(s.torn, s.new_text);
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the journal is as readable as the file, no more";
    const struct {
        const char *name;
        uint32_t options;
    } loads[] = {
        {"locked", ZEL_LOCK},
        {"locked, journaled", ZEL_LOCK | ZEL_JOURNAL},
        {"read-only, locked", ZEL_READ_ONLY | ZEL_LOCK},
        {"read-only, locked, journaled", ZEL_READ_ONLY | ZEL_LOCK | ZEL_JOURNAL},
        {"unlocked, journaled", ZEL_JOURNAL},
        {"read-only, unlocked, journaled", ZEL_READ_ONLY | ZEL_JOURNAL},
        {"unlocked", 0},
    };
    for (const JournalRow &row : journal_rows()) {
        if (std::string(row.name) == "owned by another user" && geteuid() != 0) continue;
        for (const auto &load : loads) {
            SCOPED_TRACE(std::string(row.name) + "; " + load.name);
            unlink(journal.c_str());
            rmdir(journal.c_str());
            const std::string file_before = row.make(s, *this);
            if (HasFatalFailure()) return;
            if (skipped_reuse) {
                std::printf("[ skipped ] no inode number came back: %s\n", row.name);
                break;
            }
            struct stat before;
            ASSERT_EQ(lstat(journal.c_str(), &before), 0);
            const std::string journal_before =
                S_ISREG(before.st_mode) ? read_file(journal) : std::string();

            zel_handle *h = zel_load(path.c_str(), load.options | ZEL_KEEP_EOL);
            ASSERT_NE(h, nullptr) << strerror(errno);
            const std::string seen = fixture::dump(h);
            zel_unload(h);
            const uint32_t o = load.options;
            const bool exclusive = (o & ZEL_LOCK) && !(o & ZEL_READ_ONLY);
            const bool looks = o & (ZEL_LOCK | ZEL_JOURNAL);
            EXPECT_EQ(seen, pairs_of_text(row.applies && looks ? s.new_text : file_before));
            EXPECT_EQ(read_file(path), exclusive && row.applies ? s.new_text : file_before);
            if (exclusive && row.removable) {
                EXPECT_FALSE(exists(journal));
            } else {
                struct stat after;
                ASSERT_EQ(lstat(journal.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                if (S_ISREG(before.st_mode)) {
                    EXPECT_EQ(read_file(journal), journal_before);
                }
            }
            EXPECT_FALSE(exists(tmp));
        }
        unlink(journal.c_str());
        rmdir(journal.c_str());
    }
    // The link's target was never the journal: it is still there, unchanged.
    EXPECT_EQ(read_file(dir.file("elsewhere")), s.journal);
}

// ---- Owners, groups and modes ---------------------------------------------

// Two users and two groups of the test's own (numbers no account needs to
// have), and a child that becomes one of them.
constexpr uid_t kOwner = 51001, kOther = 51002;
constexpr gid_t kPrimary = 51011, kShared = 51012;

bool become(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// A commit by `kOwner` (primary group kPrimary, and kShared when
// `in_shared`) under `mask`, cut once the file's writing began, of a file
// kOwner:kShared with `mode`.  The journal it leaves is created 0600 and
// then given the file's group when the committer is a member, and at most
// the file's read bits: never a write bit but the owner's.
TEST_F(Journal, JournalTakesTheFilesGroupAndItsReadBitsOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const struct {
        const char *name;
        mode_t file_mode;
        bool in_shared;
        mode_t mask;
        mode_t journal_mode;
        gid_t journal_group;
    } rows[] = {
        {"0640, committer in the file's group", 0640, true, 022, 0640, kShared},
        {"0640, committer not in it", 0640, false, 022, 0600, kPrimary},
        {"0660 under umask 002", 0660, true, 002, 0640, kShared},
        {"0664 under umask 0", 0664, true, 0, 0644, kShared},
        {"0604", 0604, true, 022, 0604, kShared},
        {"0600", 0600, true, 0, 0600, kShared},
    };
    const Case &c = cases()[0];
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(journal.c_str());
        write_file(path, c.old_text);
        ASSERT_EQ(chown(path.c_str(), kOwner, kShared), 0);
        ASSERT_EQ(chmod(path.c_str(), row.file_mode), 0);
        Hook arm{};
        arm.counted = Bytes::FILE;
        arm.cut_after = 3;
        const bool in_shared = row.in_shared;
        const mode_t mask = row.mask;
        EXPECT_TRUE(run_cut(arm, [&, in_shared, mask]() -> int {
            std::vector<gid_t> groups{kPrimary};
            if (in_shared) groups.push_back(kShared);
            CHILD_REQUIRE(become(kOwner, kPrimary, groups));
            umask(mask);
            return commit_of(c)();
        }));
        struct stat st;
        ASSERT_EQ(lstat(journal.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwner);
        EXPECT_EQ(st.st_gid, row.journal_group);
        EXPECT_EQ(st.st_mode & 07777, row.journal_mode);
    }
    SCOPED_TRACE("root's commit gives the journal the file's owner and group");
    unlink(journal.c_str());
    write_file(path, c.old_text);
    ASSERT_EQ(chown(path.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    Hook arm{};
    arm.counted = Bytes::FILE;
    arm.cut_after = 3;
    EXPECT_TRUE(run_cut(arm, commit_of(c)));
    struct stat st;
    ASSERT_EQ(lstat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kShared);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    unlink(journal.c_str());
}

// Who may have a journal written into the file: its owner, root, the loading
// user, and one who may write the file anyway (a member of its group when
// it is group-writable, the journal having that group; anyone when it is
// writable by all); never a journal that anyone but its owner may write.
// The journal is a real one of the file, only its owner, group and mode are
// changed; the loader is kOwner, who owns the file (group kShared).  A journal of
// one it trusts that it may not read fails the load with EACCES.
constexpr int kApplies = 10, kIgnored = 11, kUnreadable = 13;

TEST_F(Journal, JournalIsTrustedOnlyFromWhoMayWriteTheFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const LeftBehind s = cut_half_way(*this);
    const struct {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t journal_mode;
        mode_t file_mode;
        int outcome;
    } rows[] = {
        {"the file's owner's", kOwner, kPrimary, 0600, 0640, kApplies},
        {"root's, readable by the file's group", 0, kShared, 0640, 0640, kApplies},
        {"root's, which the loader may not read", 0, 0, 0600, 0640, kUnreadable},
        {"another user's", kOther, kOther, 0600, 0640, kIgnored},
        {"a member's, the file not group-writable", kOther, kShared, 0640, 0640, kIgnored},
        {"a member's, the file group-writable", kOther, kShared, 0640, 0660, kApplies},
        {"a non-member's, the file group-writable", kOther, kPrimary, 0644, 0660, kIgnored},
        {"another user's, the file writable by all", kOther, kOther, 0644, 0666, kApplies},
        {"the owner's, writable by its group", kOwner, kShared, 0620, 0660, kIgnored},
        {"the owner's, writable by all", kOwner, kShared, 0602, 0666, kIgnored},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(path, s.torn);
        ASSERT_EQ(chown(path.c_str(), kOwner, kShared), 0);
        ASSERT_EQ(chmod(path.c_str(), row.file_mode), 0);
        write_file(journal, s.journal);
        ASSERT_EQ(chown(journal.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(journal.c_str(), row.journal_mode), 0);
        fixture::Child loader([&]() -> int {
            CHILD_REQUIRE(become(kOwner, kPrimary, {kPrimary, kShared}));
            zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_JOURNAL | ZEL_KEEP_EOL);
            if (h == nullptr) return errno == EACCES ? kUnreadable : 12;
            const std::string seen = fixture::dump(h);
            zel_unload(h);
            return seen == pairs_of_text(s.new_text) ? kApplies
                   : seen == pairs_of_text(s.torn)   ? kIgnored
                                                     : 12;
        });
        EXPECT_EQ(loader.wait(kMust), row.outcome);
        EXPECT_EQ(read_file(path), row.outcome == kApplies ? s.new_text : s.torn);
        // One that cannot be read stays: the file beside it may be torn.
        EXPECT_EQ(exists(journal), row.outcome == kUnreadable);
        unlink(journal.c_str());
    }
}

// A reader in the file's group sees the document of the owner's journal,
// which has the file's group and read bit; another user, in neither group,
// may read neither.
TEST_F(Journal, ReaderInTheFilesGroupReadsTheJournal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const LeftBehind s = cut_half_way(*this);
    write_file(path, s.torn);
    write_file(journal, s.journal);
    for (const std::string &p : {path, journal}) {
        ASSERT_EQ(chown(p.c_str(), kOwner, kShared), 0);
        ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    }
    auto read_as = [&](std::vector<gid_t> groups) {
        fixture::Child reader([&]() -> int {
            CHILD_REQUIRE(become(kOther, kPrimary, groups));
            zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_READ_ONLY);
            if (h == nullptr) return errno == EACCES ? 13 : 14;
            const bool whole = fixture::dump(h) == pairs_of_text(s.new_text);
            zel_unload(h);
            return whole ? 0 : 15;
        });
        return reader.wait(kMust);
    };
    EXPECT_EQ(read_as({kPrimary, kShared}), 0);
    EXPECT_EQ(read_as({kPrimary}), 13);
    EXPECT_EQ(read_file(path), s.torn);
    EXPECT_EQ(read_file(journal), s.journal);
}

// A replacement cut short before it was renamed into place lies beside the
// journal it was to replace; a journaled locked load removes both.
TEST_F(Journal, ReplacementCutShortIsRemovedWithTheJournal) {
    const LeftBehind s = cut_half_way(*this);
    write_file(tmp, s.journal.substr(0, 20));
    zel_handle *h = zel_load(path.c_str(), kOptions);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fixture::dump(h), pairs_of_text(s.new_text));
    zel_unload(h);
    EXPECT_EQ(read_file(path), s.new_text);
    EXPECT_FALSE(exists(journal));
    EXPECT_FALSE(exists(tmp));
}

// A journaled commit still rewrites the file in place: the same inode, mode
// and hard links, and a lock held by the handle throughout.
TEST_F(Journal, JournaledCommitKeepsTheInodeModeAndHardLinks) {
    const Case &c = cases()[0];
    const std::string new_text = committed(c);
    write_file(path, c.old_text);
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    const std::string link = dir.file("link.conf");
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    zel_handle *h = zel_load(path.c_str(), kOptions);
    ASSERT_NE(h, nullptr);
    c.edit(h);
    EXPECT_EQ(zel_commit(h), 0);
    EXPECT_FALSE(fixture::lock_is_free(path));
    zel_unload(h);
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read_file(link), new_text);
    EXPECT_FALSE(exists(journal));
}

// When something the commit may not remove stands at the journal's path,
// the commit fails before it writes, with an errno that says what stands
// there: a directory (-EISDIR), a FIFO or symbolic link (-EEXIST), a file
// of another user in a sticky directory (-EPERM); the file keeps its bytes,
// and the handle commits once the path is clear.  The first three are
// planted after the load, which would have removed all but the directory;
// the last before it, which leaves it (not the loader's to remove).
TEST_F(Journal, CommitFailsWithTheFileUntouchedWhenTheJournalCannotBeMade) {
    const Case &c = cases()[0];
    const std::string new_text = committed(c);
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
        int rc;
        bool as_user;  // committed by kOwner, in a sticky directory
    } rows[] = {
        {"a directory", [](const std::string &at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); },
         -EISDIR, false},
        {"a FIFO", [](const std::string &at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, -EEXIST,
         false},
        {"a symbolic link", [](const std::string &at) { ASSERT_EQ(symlink("x", at.c_str()), 0); },
         -EEXIST, false},
        {"another user's file in a sticky directory",
         [](const std::string &at) {
             write_file(at, "planted");
             ASSERT_EQ(chown(at.c_str(), kOther, kOther), 0);
         },
         -EPERM, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.as_user && geteuid() != 0) continue;
        write_file(path, c.old_text);
        if (row.as_user) {
            ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
            ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
            row.plant(journal);
        }
        fixture::Child child([&]() -> int {
            if (row.as_user) CHILD_REQUIRE(become(kOwner, kOwner, {kOwner}));
            zel_handle *h = zel_load(path.c_str(), kOptions);
            CHILD_REQUIRE(h != nullptr);
            c.edit(h);
            if (!row.as_user) row.plant(journal);
            CHILD_REQUIRE(zel_commit(h) == row.rc);
            CHILD_REQUIRE(read_file(path) == c.old_text);
            zel_unload(h);
            return 0;
        });
        EXPECT_EQ(child.wait(kMust), 0);
        EXPECT_EQ(read_file(path), c.old_text);
        EXPECT_FALSE(exists(tmp));
        chmod(dir.path().c_str(), 0700);
        unlink(journal.c_str());
        rmdir(journal.c_str());
        zel_handle *h = zel_load(path.c_str(), kOptions);
        ASSERT_NE(h, nullptr);
        c.edit(h);
        EXPECT_EQ(zel_commit(h), 0);
        EXPECT_EQ(read_file(path), new_text);
        EXPECT_FALSE(exists(journal));
        zel_unload(h);
    }
}

// A file name whose journal's name is as long as a name may be (255
// bytes) is journaled, cut and recovered like any other; one byte more and
// the commit is refused with -ENAMETOOLONG before anything is written, while
// every kind of load still works.
TEST_F(Journal, LongNamesAreJournaledOrRefusedBeforeAnythingIsWritten) {
    const Case &c = cases()[0];
    const std::string new_text = committed(c);
    for (size_t length : {240, 241, 242, 243, 250}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const std::string name(length, 'n');
        const std::string file = dir.file(name), its_journal = dir.file("." + name + ".zel-journal");
        const bool fits = length + 13 <= 255;
        write_file(file, c.old_text);
        fixture::Child child([&]() -> int {
            g = Hook{};
            g.counted = Bytes::FILE;
            g.cut_after = 10;
            zel_handle *h = zel_load(file.c_str(), kOptions);
            CHILD_REQUIRE(h != nullptr);
            c.edit(h);
            g.armed = true;
            const int rc = zel_commit(h);
            g.armed = false;
            zel_unload(h);
            return rc == -ENAMETOOLONG ? 4 : 3;
        });
        EXPECT_EQ(child.wait(kMust), fits ? kCut : 4);
        EXPECT_EQ(exists(its_journal), fits);
        if (!fits) {
            EXPECT_EQ(read_file(file), c.old_text);
        }
        for (uint32_t options : {ZEL_LOCK | ZEL_READ_ONLY, uint32_t{ZEL_JOURNAL}, uint32_t{ZEL_LOCK},
                                 kOptions}) {
            zel_handle *h = zel_load(file.c_str(), options);
            ASSERT_NE(h, nullptr) << strerror(errno);
            EXPECT_EQ(fixture::dump(h), pairs_of_text(fits ? new_text : c.old_text));
            zel_unload(h);
        }
        EXPECT_EQ(read_file(file), fits ? new_text : c.old_text);
        EXPECT_FALSE(exists(its_journal));
        unlink(file.c_str());
    }
}

// A directory its user may not write: the commit fails with -EACCES.  Run as
// an unprivileged user in a child, since root may write anywhere.
TEST_F(Journal, CommitFailsInADirectoryThatCannotBeWritten) {
    const Case &c = cases()[0];
    write_file(path, c.old_text);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.path().c_str(), fixture::kNobody, fixture::kNobody), 0);
        ASSERT_EQ(chown(path.c_str(), fixture::kNobody, fixture::kNobody), 0);
    }
    fixture::Child child([&]() -> int {
        if (!fixture::drop_root()) return 2;
        CHILD_REQUIRE(chmod(dir.path().c_str(), 0500) == 0);
        zel_handle *h = zel_load(path.c_str(), kOptions);
        CHILD_REQUIRE(h != nullptr);
        c.edit(h);
        CHILD_REQUIRE(zel_commit(h) == -EACCES);
        CHILD_REQUIRE(read_file(path) == c.old_text);
        CHILD_REQUIRE(!exists(journal));
        zel_unload(h);
        CHILD_REQUIRE(chmod(dir.path().c_str(), 0700) == 0);
        return 0;
    });
    EXPECT_EQ(child.wait(kMust), 0);
    chmod(dir.path().c_str(), 0700);
}

// The journal lies beside the file whatever form its path takes: a bare
// name, "./", a detour through "..", a name that is hidden itself.  A cut
// commit leaves it there and a load by the same path finishes the commit.
TEST_F(Journal, JournalLiesBesideTheFileForEveryFormOfPath) {
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    const struct {
        const char *path;     // from the directory
        const char *journal;  // from the directory
    } rows[] = {
        {"doc.conf", ".doc.conf.zel-journal"},
        {"./doc.conf", ".doc.conf.zel-journal"},
        {"sub/../doc.conf", ".doc.conf.zel-journal"},
        {"sub/.hidden", "sub/..hidden.zel-journal"},
    };
    const Case &c = cases()[0];
    const std::string new_text = committed(c);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path);
        const std::string file = dir.file(row.path);
        write_file(file, c.old_text);
        fixture::Child child([&]() -> int {
            CHILD_REQUIRE(chdir(dir.path().c_str()) == 0);
            g = Hook{};
            g.counted = Bytes::FILE;
            g.cut_after = 10;
            zel_handle *h = zel_load(row.path, kOptions);
            CHILD_REQUIRE(h != nullptr);
            c.edit(h);
            g.armed = true;
            (void)zel_commit(h);
            return 3;  // the hook ends the child before this
        });
        EXPECT_EQ(child.wait(kMust), kCut);
        ASSERT_TRUE(exists(dir.file(row.journal)));
        fixture::Child loader([&]() -> int {
            CHILD_REQUIRE(chdir(dir.path().c_str()) == 0);
            zel_handle *h = zel_load(row.path, kOptions);
            CHILD_REQUIRE(h != nullptr);
            zel_unload(h);
            return 0;
        });
        EXPECT_EQ(loader.wait(kMust), 0);
        EXPECT_FALSE(exists(dir.file(row.journal)));
        EXPECT_EQ(read_file(file), new_text);
        unlink(file.c_str());
    }
}

// zel_journal_path names the journal beside the file, in the directory the
// path names it in, and it is the path a journaled commit writes: a
// directory standing there refuses the commit.
TEST(JournalPath, IsTheJournalBesideTheFile) {
    const struct {
        const char *path;
        const char *journal;
    } rows[] = {
        {"doc.conf", ".doc.conf.zel-journal"},
        {"etc/doc.conf", "etc/.doc.conf.zel-journal"},
        {"/etc/app/doc.conf", "/etc/app/.doc.conf.zel-journal"},
        {"./.hidden", "./..hidden.zel-journal"},
    };
    for (const auto &r : rows) {
        char *journal = zel_journal_path(r.path);
        ASSERT_NE(journal, nullptr) << r.path;
        EXPECT_STREQ(journal, r.journal);
        free(journal);
    }
    for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
        errno = 0;
        EXPECT_EQ(zel_journal_path(bad), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }

    fixture::TempDir dir;
    const std::string path = dir.file("doc.conf");
    write_file(path, "a=1\n");
    char *journal = zel_journal_path(path.c_str());
    ASSERT_NE(journal, nullptr);
    ASSERT_EQ(mkdir(journal, 0700), 0);
    zel_handle *h = zel_load(path.c_str(), kOptions);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(zel_set(h, "a", "2"), 0);
    EXPECT_EQ(zel_commit(h), -EISDIR);
    zel_unload(h);
    EXPECT_EQ(read_file(path), "a=1\n");
    rmdir(journal);
    free(journal);
}

}  // namespace
