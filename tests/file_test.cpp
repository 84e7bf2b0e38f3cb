// File loaders: what they refuse, what a failed load leaves behind, the
// descriptor's inheritance, and the exclusive lock between processes.
#include <gtest/gtest.h>

#include <fstream>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

#include "fixture.hpp"
#include "zel.h"

using fixture::Child;
using fixture::kMust;
using fixture::kMustNot;
using fixture::Pipe;
using fixture::TempDir;
using std::chrono::milliseconds;
using namespace std::string_literals;

namespace {

// Exit status of a child that tries to take the lock on `path` without
// waiting: 0 taken, 2 held by someone else, 1 any other failure.
int try_lock_in_child(const std::string &path) {
    Child child([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        CHILD_REQUIRE(fd >= 0);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        return errno == EWOULDBLOCK ? 2 : 1;
    });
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

// True while process `pid` is queued in /proc/locks waiting for a flock on
// the file with inode `ino`.
bool waits_for_flock(pid_t pid, ino_t ino) {
    std::ifstream locks("/proc/locks");
    const std::string who = " "s + std::to_string(pid) + " ";
    const std::string what = ":"s + std::to_string(ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos &&
            line.find(who) != std::string::npos && line.find(what) != std::string::npos) {
            return true;
        }
    }
    return false;
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

// Loads that must fail return null and leave no descriptor open and no lock
// held, so another process can lock the file at once.
TEST(FileLoad, RefusedLoadsLeaveNothingBehind) {
    TempDir dir;
    mkdir(dir.file("subdir").c_str(), 0755);
    struct Case {
        const char *name;
        std::string file;          // created with `text` unless null
        const char *text;
        size_t text_len;
        uint32_t options;
    };
    const Case cases[] = {
        {"missing path", dir.file("missing.conf"), nullptr, 0, ZEL_LOCK},
        {"directory", dir.file("subdir"), nullptr, 0, ZEL_LOCK},
        {"NUL inside a line, locked", dir.file("nul1.conf"), "a=1\nb=\0x\n", 9, ZEL_LOCK},
        {"NUL as a line, unlocked", dir.file("nul2.conf"), "a=1\n\0\nb=2\n", 10, 0},
        {"NUL as the last byte, locked", dir.file("nul3.conf"), "a=1\n\0", 5,
         ZEL_LOCK | ZEL_KEEP_EOL},
        {"only a NUL, locked", dir.file("nul4.conf"), "\0", 1, ZEL_LOCK},
    };
    const char *const verbatim[] = {"a", nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.text != nullptr) fixture::write_file(c.file, std::string_view(c.text, c.text_len));
        const int fds = fixture::open_fd_count();
        // A handle that should not exist is unloaded at once, so that the
        // next locked load does not wait on it.
        zel_handle *h = zel_load(c.file.c_str(), c.options);
        EXPECT_EQ(h, nullptr);
        zel_unload(h);
        h = zel_load_opt(c.file.c_str(), c.options, verbatim);
        EXPECT_EQ(h, nullptr);
        zel_unload(h);
        EXPECT_EQ(fixture::open_fd_count(), fds);
        if (c.text != nullptr) {
            EXPECT_EQ(try_lock_in_child(c.file), 0);
        }
    }
    EXPECT_EQ(zel_load(nullptr, ZEL_LOCK), nullptr);
}

// The file must be writable even to be read: a user who may only read it
// gets null.  Run as an unprivileged user, as root may write anything.
TEST(FileLoad, FileTheCallerMayNotWriteIsRefused) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string read_only = dir.file("read-only.conf");
    const std::string writable = dir.file("writable.conf");
    fixture::write_file(read_only, "a=1\n");
    fixture::write_file(writable, "a=1\n");
    ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);

    Child child([&] {
        if (getuid() == 0) {
            CHILD_REQUIRE(setgroups(0, nullptr) == 0);
            CHILD_REQUIRE(setgid(65534) == 0);
            CHILD_REQUIRE(setuid(65534) == 0);
        }
        CHILD_REQUIRE(access(read_only.c_str(), R_OK) == 0);
        CHILD_REQUIRE(access(read_only.c_str(), W_OK) != 0);
        const int fds = fixture::open_fd_count();
        CHILD_REQUIRE(zel_load(read_only.c_str(), ZEL_LOCK) == nullptr);
        CHILD_REQUIRE(fixture::open_fd_count() == fds);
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
    TempDir dir;
    const std::string path = dir.file("empty.conf");
    fixture::write_file(path, "");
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
    TempDir dir;
    const std::string path = dir.file("app.conf");
    std::string text = "# head\r\n a = 1 \rraw =  kept  \n";
    for (int i = 0; i < 5000; i++) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    fixture::write_file(path, text);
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
    TempDir dir;
    const std::string path = dir.file("app.conf");
    fixture::write_file(path, "a=1\n");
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
    TempDir dir;
    const std::string path = dir.file("app.conf");
    fixture::write_file(path, "v=1\n");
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
    TempDir dir;
    const std::string path = dir.file("app.conf");
    fixture::write_file(path, "v=1\n");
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
    TempDir dir;
    const std::string path = dir.file("app.conf");
    fixture::write_file(path, "v=1\n");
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
    TempDir dir;
    const std::string path = dir.file("counter.conf");
    fixture::write_file(path, "# shared counter\ncounter=0\n");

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
    for (auto &w : workers) EXPECT_EQ(w->wait(milliseconds(120000)), 0);
    EXPECT_EQ(fixture::read_file(path),
              "# shared counter\ncounter=" + std::to_string(kProcesses * kCycles) + "\n");
}
