// File loaders: what they refuse, what a failed load leaves behind, the
// descriptor's inheritance, and the exclusive lock between processes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

#include "fixture.hpp"
#include "zel.h"

using fixture::Child;
using fixture::inode_of;
using fixture::kMust;
using fixture::kMustNot;
using fixture::Pipe;
using fixture::TempDir;
using fixture::waits_for_flock;
using std::chrono::milliseconds;
using namespace std::string_literals;

namespace {

// Exit status of a child that tries to take the lock on `path` without
// waiting: 0 taken, 2 held by someone else, 1 any other failure.
int try_lock_in_child(const std::string &path) {
    Child child([&] { return fixture::try_lock(path); });
    return child.wait(kMust);
}

// The descriptors of this process whose link in /proc/self/fd names `path`.
std::vector<int> fds_of(const std::string &path) {
    const auto target = std::filesystem::canonical(path);
    std::vector<int> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == target) {
            fds.push_back(std::stoi(e.path().filename().string()));
        }
    }
    return fds;
}

}  // namespace

// Loads that must fail return null with errno saying why, and leave no
// descriptor open and no lock held, so another process can lock the file at
// once.
TEST(FileLoad, RefusedLoadsSayWhyAndLeaveNothingBehind) {
    TempDir dir;
    mkdir(dir.file("subdir").c_str(), 0755);
    fixture::write_file(dir.file("plain.conf"), "a=1\n");
    struct Case {
        const char *name;
        std::string file;          // created with `text` unless null
        const char *text;
        size_t text_len;
        uint32_t options;
        int err;
    };
    const Case cases[] = {
        {"missing path", dir.file("missing.conf"), nullptr, 0, ZEL_LOCK, ENOENT},
        {"missing directory on the way", dir.file("none/a.conf"), nullptr, 0, 0, ENOENT},
        {"a file on the way", dir.file("plain.conf/a.conf"), nullptr, 0, 0, ENOTDIR},
        {"empty path", "", nullptr, 0, 0, ENOENT},
        {"directory", dir.file("subdir"), nullptr, 0, ZEL_LOCK, EISDIR},
        {"directory, read-only", dir.file("subdir"), nullptr, 0, ZEL_READ_ONLY, EISDIR},
        {"NUL inside a line, locked", dir.file("nul1.conf"), "a=1\nb=\0x\n", 9, ZEL_LOCK,
         EINVAL},
        {"NUL as a line, unlocked", dir.file("nul2.conf"), "a=1\n\0\nb=2\n", 10, 0, EINVAL},
        {"NUL as the last byte, locked", dir.file("nul3.conf"), "a=1\n\0", 5,
         ZEL_LOCK | ZEL_KEEP_EOL, EINVAL},
        {"only a NUL, locked", dir.file("nul4.conf"), "\0", 1, ZEL_LOCK, EINVAL},
        {"NUL, shared lock", dir.file("nul5.conf"), "a=\0", 3, ZEL_LOCK | ZEL_READ_ONLY,
         EINVAL},
    };
    const char *const verbatim[] = {"a", nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != nullptr) fixture::write_file(c.file, std::string_view(c.text, c.text_len));
        const int fds = fixture::open_fd_count();
        // A handle that should not exist is unloaded at once, so that the
        // next locked load does not wait on it.
        errno = 0;
        zel_handle *h = zel_load(c.file.c_str(), c.options);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(errno, c.err) << strerrorname_np(errno);
        zel_unload(h);
        errno = 0;
        h = zel_load_opt(c.file.c_str(), c.options, verbatim);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(errno, c.err) << strerrorname_np(errno);
        zel_unload(h);
        EXPECT_EQ(fixture::open_fd_count(), fds);
        if (c.text != nullptr) {
            EXPECT_EQ(try_lock_in_child(c.file), 0);
        }
    }
    errno = 0;
    EXPECT_EQ(zel_load(nullptr, ZEL_LOCK), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zel_load_opt(nullptr, 0, verbatim), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The file must be writable even to be read: a user who may only read it
// gets null and EACCES, unless the load is read-only.  Such a handle reads
// and edits in memory, holds a shared lock if asked, and never writes the
// file.  Run as an unprivileged user, as root may write anything.
TEST(FileLoad, FileTheCallerMayNotWriteLoadsOnlyReadOnly) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string read_only = dir.file("read-only.conf");
    const std::string writable = dir.file("writable.conf");
    fixture::write_file(read_only, "a=1\n");
    fixture::write_file(writable, "a=1\n");
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);

    Child child([&] {
        CHILD_REQUIRE(fixture::drop_root());
        CHILD_REQUIRE(access(read_only.c_str(), R_OK) == 0);
        CHILD_REQUIRE(access(read_only.c_str(), W_OK) != 0);
        const int fds = fixture::open_fd_count();
        errno = 0;
        CHILD_REQUIRE(zel_load(read_only.c_str(), ZEL_LOCK) == nullptr);
        CHILD_REQUIRE(errno == EACCES);
        CHILD_REQUIRE(fixture::open_fd_count() == fds);
        for (const uint32_t lock : {0u, ZEL_LOCK}) {
            zel_handle *ro = zel_load(read_only.c_str(), ZEL_READ_ONLY | lock);
            CHILD_REQUIRE(ro != nullptr);
            CHILD_REQUIRE(strcmp(zel_get(ro, "a"), "1") == 0);
            CHILD_REQUIRE(zel_set(ro, "a", "2") == 0);
            CHILD_REQUIRE(zel_set(ro, "b", "3") == 0);
            CHILD_REQUIRE(strcmp(zel_get(ro, "a"), "2") == 0);
            CHILD_REQUIRE(zel_commit(ro) == -EBADF);
            CHILD_REQUIRE(fixture::read_file(read_only) == "a=1\n");
            zel_unload(ro);
            CHILD_REQUIRE(fixture::open_fd_count() == fds);
        }
        // The same directory and text, but writable: the load works.
        zel_handle *h = zel_load(writable.c_str(), ZEL_LOCK);
        CHILD_REQUIRE(h != nullptr);
        CHILD_REQUIRE(zel_get(h, "a") != nullptr && strcmp(zel_get(h, "a"), "1") == 0);
        zel_unload(h);
        return 0;
    });
    EXPECT_EQ(child.wait(kMust), 0);
}

// An empty file loads as a document without pairs, holds the lock until
// unload, and can be committed.
TEST(FileLoad, EmptyFileLoadsAndLocks) {
    const fixture::TempFile file("");
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h), 0u);
    EXPECT_EQ(try_lock_in_child(path), 2);
    EXPECT_EQ(zel_set(h, "k", "v"), 0);
    EXPECT_EQ(zel_commit(h), 0);
    EXPECT_EQ(fixture::read_file(path), "k=v\n");
    EXPECT_EQ(try_lock_in_child(path), 2);
    zel_unload(h);
    EXPECT_EQ(try_lock_in_child(path), 0);
}

// The file loader reads the whole file and honours the options and the
// verbatim-key list, like the memory loader.
TEST(FileLoad, ReadsTheWholeFileWithOptions) {
    std::string text = "# head\r\n a = 1 \rraw =  kept  \n";
    for (int i = 0; i < 5000; i++) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    const fixture::TempFile file(text);
    const std::string &path = file.path;
    const char *const verbatim[] = {"raw", nullptr};
    zel_handle *h = zel_load_opt(path.c_str(), ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, verbatim);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h, "a"), "1");
    EXPECT_STREQ(zel_get(h, "raw"), "  kept  ");
    EXPECT_STREQ(zel_get(h, "k4999"), "4999");
    EXPECT_EQ(zel_get_count(h), 5002u);
    zel_unload(h);
}

// The handle's descriptor is closed on exec: a program started while the
// handle is held does not get the file, nor its lock.
TEST(FileLoad, DescriptorIsNotInherited) {
    const fixture::TempFile file("a=1\n");
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    const std::vector<int> fds = fds_of(path);
    ASSERT_EQ(fds.size(), 1u);
    const int fd = fds[0];
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // Status 0 when the started program has descriptor `n` open on the file.
    auto open_after_exec = [&](int n) {
        Child child([&] {
            const std::string script =
                "[ \"$(readlink /proc/$$/fd/" + std::to_string(n) + ")\" = '" +
                std::filesystem::canonical(path).string() + "' ]";
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        return child.wait(kMust);
    };
    EXPECT_EQ(open_after_exec(fd), 1);
    // The check itself sees an inherited descriptor.
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(open_after_exec(copy), 0);
    close(copy);
    zel_unload(h);
}

// A second process's locked load waits while the first holds the lock,
// also across commits, and sees the committed text once it gets the lock.
// A signal arriving while it waits does not end the wait.
TEST(FileLoad, LockedLoadWaitsForTheHolder) {
    const fixture::TempFile file("v=1\n");
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);

    Pipe pipe;
    Child waiter([&] {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: a blocked flock returns EINTR
        CHILD_REQUIRE(sigaction(SIGUSR1, &sa, nullptr) == 0);
        zel_handle *mine = zel_load(path.c_str(), ZEL_LOCK);
        if (mine == nullptr) {
            pipe.send('F');
            return 1;
        }
        const char *v = zel_get(mine, "v");
        pipe.send(v != nullptr && strcmp(v, "2") == 0 ? 'L' : 'W');
        zel_unload(mine);
        return 0;
    });
    const ino_t ino = inode_of(path);
    ASSERT_TRUE(fixture::wait_until([&] { return waits_for_flock(waiter.pid(), ino); }, kMust));
    EXPECT_EQ(pipe.receive(kMustNot), std::nullopt);

    ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
    EXPECT_EQ(pipe.receive(kMustNot), std::nullopt);
    EXPECT_TRUE(fixture::wait_until([&] { return waits_for_flock(waiter.pid(), ino); }, kMust));

    EXPECT_EQ(zel_set(h, "v", "2"), 0);
    EXPECT_EQ(zel_commit(h), 0);
    EXPECT_EQ(pipe.receive(kMustNot), std::nullopt);

    zel_unload(h);
    EXPECT_EQ(pipe.receive(kMust), std::optional<char>('L'));
    EXPECT_EQ(waiter.wait(kMust), 0);
}

// The lock keeps out only loaders that ask for it: a load without ZEL_LOCK
// goes ahead while another process holds it.
TEST(FileLoad, UnlockedLoadIsNotHeldUp) {
    const fixture::TempFile file("v=1\n");
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    Child reader([&] {
        zel_handle *mine = zel_load(path.c_str(), 0);
        CHILD_REQUIRE(mine != nullptr);
        CHILD_REQUIRE(strcmp(zel_get(mine, "v"), "1") == 0);
        zel_unload(mine);
        return 0;
    });
    EXPECT_EQ(reader.wait(kMust), 0);
    zel_unload(h);
}

// Unloading releases the lock even while a child forked during the hold
// still has the descriptor: the lock belongs to the open file description
// they share, which closing the parent's copy alone would leave locked.
TEST(FileLoad, UnloadReleasesTheLockAForkedChildShares) {
    const fixture::TempFile file("v=1\n");
    const std::string &path = file.path;
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    Pipe done;
    Child sharer([&] { return done.receive(kMust).has_value() ? 0 : 1; });
    zel_unload(h);
    EXPECT_TRUE(fixture::lock_is_free(path));
    ASSERT_TRUE(done.send('d'));
    EXPECT_EQ(sharer.wait(kMust), 0);
}

// Locked read-increment-commit cycles from many processes never lose an
// update.
TEST(FileLoad, LockSerialisesReadModifyWrite) {
    constexpr int kProcesses = 8;
    constexpr int kCycles = 200;
    const fixture::TempFile file("# shared counter\ncounter=0\n");
    const std::string &path = file.path;

    Pipe go;
    std::vector<std::unique_ptr<Child>> workers;
    for (int p = 0; p < kProcesses; p++) {
        workers.push_back(std::make_unique<Child>([&] {
            CHILD_REQUIRE(go.receive(kMust).has_value());
            for (int i = 0; i < kCycles; i++) {
                zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_KEEP_EOL);
                CHILD_REQUIRE(h != nullptr);
                const char *v = zel_get(h, "counter");
                CHILD_REQUIRE(v != nullptr);
                const std::string next = std::to_string(std::stoi(v) + 1);
                CHILD_REQUIRE(zel_set(h, "counter", next.c_str()) == 0);
                CHILD_REQUIRE(zel_commit(h) == 0);
                zel_unload(h);
            }
            return 0;
        }));
    }
    for (int p = 0; p < kProcesses; p++) ASSERT_TRUE(go.send('g'));
    EXPECT_EQ(fixture::wait_all(workers, kMust), std::vector<int>(kProcesses, 0));
    EXPECT_EQ(fixture::read_file(path),
              "# shared counter\ncounter=" + std::to_string(kProcesses * kCycles) + "\n");
}

namespace {

// What a load of `path` gives, run in a child so that a load that blocks
// cannot hang the test: 0 for a handle (then `check` must hold for it), the
// errno of a null return, 200 when the check failed, -1 when the child did
// not end within the bound.  Both loaders must agree and leave no
// descriptor behind.
int load_in_child(const std::string &path, uint32_t options,
                  const std::function<bool(zel_handle *)> &check = nullptr,
                  milliseconds bound = kMust) {
    Child child([&] {
        const int fds = fixture::open_fd_count();
        const char *const verbatim[] = {"k", nullptr};
        int result[2];
        for (int opt = 0; opt < 2; opt++) {
            errno = 0;
            zel_handle *h = opt ? zel_load_opt(path.c_str(), options, verbatim)
                                : zel_load(path.c_str(), options);
            result[opt] = h != nullptr ? 0 : errno;
            if (h != nullptr && check && !check(h)) result[opt] = 200;
            zel_unload(h);
        }
        CHILD_REQUIRE(fixture::open_fd_count() == fds);
        CHILD_REQUIRE(result[0] == result[1]);
        return result[0];
    });
    return child.wait(bound);
}

// A listening Unix socket bound at `path`, closed on destruction.
class Socket {
public:
    explicit Socket(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(fd_, 1) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

// Anything but a regular file is refused at once, before a byte is read:
// a FIFO (also one with a writer that never writes, so a read would wait),
// a socket and devices give EINVAL, a directory EISDIR, whatever the options.
TEST(FileLoad, FilesThatAreNotPlainAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.file("fifo"), busy_fifo = dir.file("busy-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(busy_fifo.c_str(), 0600), 0);
    // The writer end stays open and silent for the whole test.
    const int writer = open(busy_fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const Socket sock(dir.file("sock"));
    ASSERT_TRUE(sock.ok());
    struct Case {
        const char *name;
        std::string path;
        int err;
    };
    const Case cases[] = {
        {"FIFO", fifo, EINVAL},
        {"FIFO with a silent writer", busy_fifo, EINVAL},
        {"socket", dir.file("sock"), EINVAL},
        {"endless device", "/dev/zero", EINVAL},
        {"empty device", "/dev/null", EINVAL},
        {"directory", dir.path(), EISDIR},
        {"directory of /proc", "/proc/self", EISDIR},
    };
    const uint32_t options[] = {0, ZEL_LOCK, ZEL_READ_ONLY, ZEL_READ_ONLY | ZEL_LOCK,
                                ZEL_LOCK | ZEL_NO_WAIT};
    for (const Case &c : cases) {
        for (const uint32_t o : options) {
            SCOPED_TRACE(std::string(c.name) + ", options " + std::to_string(o));
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(load_in_child(c.path, o), c.err);
            EXPECT_LT(std::chrono::steady_clock::now() - start, kMust / 2);
        }
    }
    close(writer);
}

// A file is read to its end, whatever size it reports: files under /proc
// say 0 and still hold text.
TEST(FileLoad, FileIsReadToItsEndNotToTheSizeItReports) {
    Child child([] {
        // The process's own name becomes a pair, as /proc/self/comm shows it.
        CHILD_REQUIRE(prctl(PR_SET_NAME, "k= v ", 0, 0, 0) == 0);
        struct stat st {};
        CHILD_REQUIRE(stat("/proc/self/comm", &st) == 0 && st.st_size == 0);
        for (const uint32_t o : {0u, ZEL_READ_ONLY, ZEL_READ_ONLY | ZEL_LOCK}) {
            zel_handle *h = zel_load("/proc/self/comm", o | ZEL_TRIM_VALUES);
            CHILD_REQUIRE(h != nullptr);
            CHILD_REQUIRE(zel_get(h, "k") != nullptr && strcmp(zel_get(h, "k"), "v") == 0);
            CHILD_REQUIRE(zel_get_count(h) == 1);
            zel_unload(h);
        }
        // Its NUL bytes are seen, so its text was read.
        errno = 0;
        CHILD_REQUIRE(zel_load("/proc/self/cmdline", ZEL_READ_ONLY) == nullptr);
        CHILD_REQUIRE(errno == EINVAL);
        return 0;
    });
    EXPECT_EQ(child.wait(kMust), 0);
}

// A writer that replaces the file (a new one renamed over the path) while a
// locked load waits for it: the waiter lets the old file go and loads the
// new one, so both writers' edits end in the file the path names.  When the
// path is removed instead, the waiter fails with ENOENT.
TEST(FileLoad, LockedLoadFollowsAFileReplacedWhileItWaits) {
    struct Case {
        const char *name;
        uint32_t waiter;  // the waiting load's options
        bool remove;      // the holder removes the path instead of replacing it
        const char *expected;  // the file at the path in the end
    };
    const Case cases[] = {
        {"exclusive, replaced", ZEL_LOCK, false, "a=1\nb=9\nc=3\n"},
        {"shared, replaced", ZEL_LOCK | ZEL_READ_ONLY, false, "a=1\nb=9\n"},
        {"exclusive, removed", ZEL_LOCK, true, nullptr},
        {"shared, removed", ZEL_LOCK | ZEL_READ_ONLY, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::TempFile file("a=1\n");
        const std::string &path = file.path;
        zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
        ASSERT_NE(h, nullptr);
        Child waiter([&] {
            errno = 0;
            zel_handle *mine = zel_load(path.c_str(), c.waiter);
            if (c.remove) return mine == nullptr && errno == ENOENT ? 0 : 2;
            CHILD_REQUIRE(mine != nullptr);
            // It sees the new file's text.
            CHILD_REQUIRE(zel_get(mine, "b") != nullptr && strcmp(zel_get(mine, "b"), "9") == 0);
            if (!(c.waiter & ZEL_READ_ONLY)) {
                CHILD_REQUIRE(zel_set(mine, "c", "3") == 0);
                CHILD_REQUIRE(zel_commit(mine) == 0);
            }
            zel_unload(mine);
            return 0;
        });
        const ino_t ino = inode_of(path);
        ASSERT_TRUE(fixture::wait_until([&] { return waits_for_flock(waiter.pid(), ino); }, kMust));
        if (c.remove) {
            ASSERT_EQ(unlink(path.c_str()), 0);
        } else {
            fixture::write_file(file.dir.file("app.conf.new"), "a=1\nb=9\n");
            ASSERT_EQ(rename(file.dir.file("app.conf.new").c_str(), path.c_str()), 0);
        }
        zel_unload(h);
        EXPECT_EQ(waiter.wait(kMust), 0);
        if (c.expected != nullptr) {
            EXPECT_EQ(fixture::read_file(path), c.expected);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// Shared locks (read-only loads) admit each other; a shared and an
// exclusive lock keep each other out, as two exclusive ones do.  Against a
// conflicting holder, in another process or in this one, ZEL_NO_WAIT fails
// at once with EWOULDBLOCK, and a load without it waits for the holder.
TEST(FileLoad, SharedAndExclusiveLocksAndNotWaiting) {
    constexpr uint32_t kShared = ZEL_LOCK | ZEL_READ_ONLY;
    struct Case {
        const char *name;
        uint32_t holder;
        uint32_t other;
        bool conflict;
    };
    const Case cases[] = {
        {"shared beside shared", kShared, kShared, false},
        {"exclusive beside shared", kShared, ZEL_LOCK, true},
        {"shared beside exclusive", ZEL_LOCK, kShared, true},
        {"exclusive beside exclusive", ZEL_LOCK, ZEL_LOCK, true},
    };
    const fixture::TempFile file("v=1\n");
    const std::string &path = file.path;
    const ino_t ino = inode_of(path);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zel_handle *h = zel_load(path.c_str(), c.holder);
        ASSERT_NE(h, nullptr);
        const int expected = c.conflict ? EWOULDBLOCK : 0;
        // Not waiting, from another process and from this one.
        EXPECT_EQ(load_in_child(path, c.other | ZEL_NO_WAIT), expected);
        errno = 0;
        zel_handle *second = zel_load(path.c_str(), c.other | ZEL_NO_WAIT);
        EXPECT_EQ(second != nullptr ? 0 : errno, expected);
        zel_unload(second);
        // Waiting: only a conflicting load is held up until the holder goes.
        Child waiter([&] {
            zel_handle *mine = zel_load(path.c_str(), c.other);
            CHILD_REQUIRE(mine != nullptr);
            zel_unload(mine);
            return 0;
        });
        if (c.conflict) {
            EXPECT_TRUE(fixture::wait_until([&] { return waits_for_flock(waiter.pid(), ino); },
                                            kMust));
            zel_unload(h);
            EXPECT_EQ(waiter.wait(kMust), 0);
        } else {
            EXPECT_EQ(waiter.wait(kMust), 0);
            zel_unload(h);
        }
    }
    // Once nobody holds it, ZEL_NO_WAIT takes it at once; without ZEL_LOCK
    // it does nothing.
    EXPECT_EQ(load_in_child(path, ZEL_LOCK | ZEL_NO_WAIT), 0);
    zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(load_in_child(path, ZEL_NO_WAIT), 0);
    zel_unload(h);
}

// Readers with the shared lock never see a file half rewritten by a locked
// writer: while a writer commits over and over a large file whose lines
// shift by thousands of bytes each time, every one of several hundred
// read-only loads succeeds and sees the same pairs.  The readers run as a
// user who may read the file but not write it, where the test can arrange
// that.
TEST(FileLoad, SharedLockReadersNeverSeeATornFile) {
    constexpr int kPairs = 20000;
    constexpr int kReaders = 4;
    constexpr int kReads = 100;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("big.conf");
    std::string text = "pad=\n";
    for (int i = 0; i < kPairs; i++) text += "key" + std::to_string(i) + "=value\n";
    text += "last=end\n";
    fixture::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    // Shared with the children: a stop flag and the writer's commit count.
    auto *shared = static_cast<volatile int *>(
        mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    shared[0] = shared[1] = 0;
    Child writer([&] {
        const std::string long_pad(5000, 'p');
        for (int n = 0; shared[0] == 0; n++) {
            zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_KEEP_EOL);
            CHILD_REQUIRE(h != nullptr);
            CHILD_REQUIRE(zel_set(h, "pad", n % 2 ? long_pad.c_str() : "") == 0);
            CHILD_REQUIRE(zel_commit(h) == 0);
            zel_unload(h);
            shared[1] = n + 1;
        }
        return 0;
    });
    std::vector<std::unique_ptr<Child>> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.push_back(std::make_unique<Child>([&] {
            CHILD_REQUIRE(fixture::drop_root());
            // Each read after a new commit: readers that share the lock
            // could otherwise keep the writer out for as long as they run.
            for (int i = 0, seen = 0; i < kReads; i++) {
                CHILD_REQUIRE(fixture::wait_until([&] { return shared[1] != seen; }, kMust));
                seen = shared[1];
                zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_READ_ONLY);
                CHILD_REQUIRE(h != nullptr);
                CHILD_REQUIRE(zel_get_count(h) == kPairs + 2);
                CHILD_REQUIRE(zel_get(h, "last") != nullptr && strcmp(zel_get(h, "last"), "end") == 0);
                zel_unload(h);
            }
            return 0;
        }));
    }
    EXPECT_EQ(fixture::wait_all(readers, kMust), std::vector<int>(kReaders, 0));
    const int commits = shared[1];
    shared[0] = 1;
    EXPECT_EQ(writer.wait(kMust), 0);
    EXPECT_GE(commits, kReads) << "the writer hardly ran beside the readers";
    munmap(const_cast<int *>(shared), 2 * sizeof(int));
}

// A writer waiting for the lock gets its turn before any reader that asks
// after it: a reader without ZEL_NO_WAIT queues behind it and sees its
// commit, one with ZEL_NO_WAIT fails at once, and the reader that held the
// lock before the writer came keeps it until it unloads.
TEST(FileLoad, WaitingWriterGoesBeforeLaterReaders) {
    constexpr uint32_t kShared = ZEL_LOCK | ZEL_READ_ONLY;
    const fixture::TempFile file("v=old\n");
    const std::string &path = file.path;
    const ino_t ino = inode_of(path);
    zel_handle *first = zel_load(path.c_str(), kShared);
    ASSERT_NE(first, nullptr);
    Child writer([&] {
        zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
        CHILD_REQUIRE(h != nullptr);
        CHILD_REQUIRE(zel_set(h, "v", "written") == 0);
        CHILD_REQUIRE(zel_commit(h) == 0);
        zel_unload(h);
        return 0;
    });
    ASSERT_TRUE(fixture::wait_until([&] { return waits_for_flock(writer.pid(), ino); }, kMust));
    EXPECT_EQ(load_in_child(path, kShared | ZEL_NO_WAIT), EWOULDBLOCK);
    Child reader([&] {
        zel_handle *h = zel_load(path.c_str(), kShared);
        CHILD_REQUIRE(h != nullptr);
        CHILD_REQUIRE(zel_get(h, "v") != nullptr && strcmp(zel_get(h, "v"), "written") == 0);
        zel_unload(h);
        return 0;
    });
    // The later reader is held up while the first one still reads.
    EXPECT_EQ(reader.wait(kMustNot), -1);
    EXPECT_STREQ(zel_get(first, "v"), "old");
    zel_unload(first);
    EXPECT_EQ(writer.wait(kMust), 0);
    Child late_reader([&] {
        zel_handle *h = zel_load(path.c_str(), kShared);
        CHILD_REQUIRE(h != nullptr);
        CHILD_REQUIRE(strcmp(zel_get(h, "v"), "written") == 0);
        zel_unload(h);
        return 0;
    });
    EXPECT_EQ(late_reader.wait(kMust), 0);
}

// Eight readers that keep overlapping, so that at every moment one of them
// holds the shared lock, do not keep a blocking writer out: it gets the lock
// within a second or two, while they are still looping.
TEST(FileLoad, OverlappingReadersDoNotStarveAWriter) {
    constexpr int kReaders = 8;
    const fixture::TempFile file("v=0\n");
    const std::string &path = file.path;
    auto *stop = static_cast<volatile int *>(
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(stop, MAP_FAILED);
    *stop = 0;
    std::vector<std::unique_ptr<Child>> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.push_back(std::make_unique<Child>([&, r] {
            std::this_thread::sleep_for(milliseconds(3 * r));
            const auto deadline = std::chrono::steady_clock::now() + kMust;
            while (*stop == 0 && std::chrono::steady_clock::now() < deadline) {
                zel_handle *h = zel_load(path.c_str(), ZEL_LOCK | ZEL_READ_ONLY);
                CHILD_REQUIRE(h != nullptr);
                std::this_thread::sleep_for(milliseconds(25));
                zel_unload(h);
            }
            return 0;
        }));
    }
    std::this_thread::sleep_for(milliseconds(100));  // the readers overlap by now
    const auto asked = std::chrono::steady_clock::now();
    Child writer([&] {
        zel_handle *h = zel_load(path.c_str(), ZEL_LOCK);
        CHILD_REQUIRE(h != nullptr);
        zel_unload(h);
        return 0;
    });
    const int status = writer.wait(kMust);
    const auto waited = std::chrono::steady_clock::now() - asked;
    *stop = 1;
    EXPECT_EQ(status, 0);
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the readers kept the writer out";
    EXPECT_EQ(fixture::wait_all(readers, kMust), std::vector<int>(kReaders, 0));
    munmap(const_cast<int *>(stop), sizeof(int));
}

// With ZEL_NO_FOLLOW a path whose last component is a symbolic link is
// refused with ELOOP, a dangling one too, under every option; links among
// the directories before it are followed, and without the bit a link is
// followed to the file it names.
TEST(FileLoad, NoFollowRefusesALinkAsTheLastComponent) {
    TempDir dir;
    const std::string real = dir.file("real.conf");
    fixture::write_file(real, "k=v\n");
    ASSERT_EQ(symlink("real.conf", dir.file("link.conf").c_str()), 0);
    ASSERT_EQ(symlink("missing.conf", dir.file("dangling.conf").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    fixture::write_file(dir.file("sub/in.conf"), "k=v\n");
    ASSERT_EQ(symlink("sub", dir.file("subdir").c_str()), 0);
    const struct {
        const char *name;
        int without;  // the load's result without ZEL_NO_FOLLOW
        int with;     // and with it
    } rows[] = {
        {"real.conf", 0, 0},
        {"link.conf", 0, ELOOP},
        {"dangling.conf", ENOENT, ELOOP},
        {"subdir/in.conf", 0, 0},
    };
    const uint32_t loads[] = {0, ZEL_LOCK, ZEL_READ_ONLY, ZEL_LOCK | ZEL_READ_ONLY | ZEL_JOURNAL};
    for (const auto &row : rows) {
        for (uint32_t options : loads) {
            SCOPED_TRACE(std::string(row.name) + ", options " + std::to_string(options));
            const std::string path = dir.file(row.name);
            EXPECT_EQ(load_in_child(path, options), row.without);
            EXPECT_EQ(load_in_child(path, options | ZEL_NO_FOLLOW), row.with);
        }
    }
    EXPECT_EQ(fixture::read_file(real), "k=v\n");
}
