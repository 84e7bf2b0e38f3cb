// Small helpers shared by the tests of files and processes: a temporary
// directory, whole-file reads and writes, forked children with bounded
// waits, pipes with timed reads, a file-size limit, and the checks that a
// call left nothing behind (no descriptor open, no lock held, the pairs a
// caller sees unchanged).
#ifndef ZEL_TEST_FIXTURE_HPP
#define ZEL_TEST_FIXTURE_HPP

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zel.h"

namespace fixture {

using std::chrono::milliseconds;

// Generous bound for anything that must happen; short window for anything
// that must not.
constexpr milliseconds kMust{20000};
constexpr milliseconds kMustNot{300};

// Inside a forked child, where gtest assertions cannot reach the parent:
// report the failed condition on stderr and end the body with status 1.
#define CHILD_REQUIRE(cond)                                                   \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "%s:%d: in child: %s (errno %d)\n", __FILE__, \
                         __LINE__, #cond, errno);                             \
            return 1;                                                         \
        }                                                                     \
    } while (0)

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zel-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Whether anything (a symbolic link included) is at `path`.
inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file of its own: app.conf in a fresh directory, holding `text`.
struct TempFile {
    explicit TempFile(std::string_view text) { write_file(path, text); }
    TempDir dir;
    const std::string path = dir.file("app.conf");
};

// Writes `text` to a temporary file, loads it with `options` (and the
// verbatim keys, if any), runs `edit` on the handle, commits and unloads.
// Returns the file's bytes afterwards, or which step failed.
inline std::string committed(const std::string &text, uint32_t options,
                             const std::function<void(zel_handle *)> &edit = {},
                             const char *const *verbatim = nullptr) {
    const TempFile file(text);
    zel_handle *h = zel_load_opt(file.path.c_str(), options, verbatim);
    if (h == nullptr) return "<not loaded>";
    if (edit) edit(h);
    const int rc = zel_commit(h);
    zel_unload(h);
    if (rc != 0) return "<commit failed: " + std::to_string(rc) + ">";
    return read_file(file.path);
}

// Number of descriptors open in this process (the one used to count them
// is left out).
inline int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n - 1;
}

// Tries for an exclusive flock on `path` through a fresh open file
// description, without waiting, and lets it go again: 0 when it was free,
// 2 when someone holds it, 1 on any other failure.
inline int try_lock(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    const int rc = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno == EWOULDBLOCK ? 2 : 1;
    close(fd);
    return rc;
}

// True when nobody holds a flock on `path`.
inline bool lock_is_free(const std::string &path) { return try_lock(path) == 0; }

// The inode of the file at `path` (0 when there is none).
inline ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// True while a lock of `kind` on the file with inode `ino` is waited for
// by process `pid` (by any, for a `pid` of 0): a line of /proc/locks such as
//   "3: -> FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF"
// (number, "->" for a waiter, kind, mode, access, pid, device:inode, range).
// An open file description's lock ("OFDLCK") names no process (-1).
inline bool waits_for_lock(const char *kind, pid_t pid, ino_t ino) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, found, mode, access, owner, where;
        fields >> number >> arrow >> found >> mode >> access >> owner >> where;
        if (arrow == "->" && found == kind && (pid == 0 || owner == std::to_string(pid)) &&
            where.substr(where.rfind(':') + 1) == std::to_string(ino)) {
            return true;
        }
    }
    return false;
}

// True while process `pid` is queued, waiting for a flock on the file with
// inode `ino`.
inline bool waits_for_flock(pid_t pid, ino_t ino) { return waits_for_lock("FLOCK", pid, ino); }

// `s` with control and non-ASCII bytes shown as \xHH, for failure messages.
inline std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Every visible pair in order, as "key=value\n" lines, plus the count: what
// a caller can see of a handle.
inline std::string dump(const zel_handle *h) {
    std::string out = "count " + std::to_string(zel_get_count(h)) + "\n";
    zel_item *items = nullptr;
    const size_t n = zel_get_all(h, &items);
    for (size_t i = 0; i < n; i++) {
        out += items[i].key;
        out += '=';
        out += items[i].value;
        out += '\n';
    }
    zel_free_items(items);
    return out;
}

// Calls `ready` until it is true or `timeout` has passed; for waiting on a
// state another process reaches (never a guess at how long it takes).
inline bool wait_until(const std::function<bool()> &ready, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// A pipe for one-byte messages between a parent and its forked children.
// Both ends stay open in every process; reads are bounded by a timeout.
class Pipe {
public:
    Pipe() {
        if (pipe2(fd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        close(fd_[0]);
        close(fd_[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool send(char c) const { return write(fd_[1], &c, 1) == 1; }

    // The next byte, or nothing when none arrives within `timeout`.
    std::optional<char> receive(milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_[0], POLLIN, 0};
            const int rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return std::nullopt;
            char c;
            if (read(fd_[0], &c, 1) == 1) return c;
            return std::nullopt;
        }
    }

private:
    int fd_[2];
};

// A forked child running `body`; the child ends with _exit(body()), so no
// destructor or exit handler of the parent's runs in it.  A child still
// running when this is destroyed is killed and reaped.
class Child {
public:
    explicit Child(const std::function<int()> &body) {
        std::fflush(nullptr);
        // In the child nothing else need point at this object yet (one made
        // by make_unique is not in its owner until this returns), and a leak
        // checker would count it lost when the child ends.
        forking_ = this;
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int status = 99;
            try {
                status = body();
            } catch (...) {
            }
            std::fflush(nullptr);
            _exit(status);
        }
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // The child's exit status once it ends within `timeout`; 128 + signal
    // when a signal ended it; -1 when it was still running (it is then
    // killed).
    int wait(milliseconds timeout) {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t done = 0;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int rc;
            while ((rc = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
            }
            close(pidfd);
            if (rc > 0) done = waitpid(pid_, &status, 0);
        } else {
            wait_until([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, timeout);
        }
        if (done != pid_) {
            stop();
            return -1;
        }
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }

private:
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    static inline Child *forking_ = nullptr;
};

// The exit statuses of `children`, in order, all waited for within one
// `timeout` in total (so that many children do not add up their bounds);
// -1 for each still running then, which is killed.
inline std::vector<int> wait_all(const std::vector<std::unique_ptr<Child>> &children,
                                 milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<int> statuses;
    for (const auto &child : children) {
        const auto left = std::chrono::duration_cast<milliseconds>(
            deadline - std::chrono::steady_clock::now());
        statuses.push_back(child->wait(std::max(left, milliseconds(0))));
    }
    return statuses;
}

// The user and group (nobody) that a child of a test run as root drops to,
// so that file permissions apply to it.
constexpr uid_t kNobody = 65534;

// Inside a forked child: when run as root, becomes user and group kNobody
// with no supplementary groups; otherwise changes nothing.  False when a
// step failed.
inline bool drop_root() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Inside a forked child: the process's file-size limit (RLIMIT_FSIZE), with
// SIGXFSZ ignored so that a write past it fails with EFBIG instead of ending
// the process.  Each call reports whether the limit was set.
class FileSizeLimit {
public:
    FileSizeLimit()
        : ready_(signal(SIGXFSZ, SIG_IGN) != SIG_ERR && getrlimit(RLIMIT_FSIZE, &saved_) == 0) {}
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // Files may grow to `bytes` and no further.
    bool set(rlim_t bytes) const {
        rlimit low = saved_;
        low.rlim_cur = bytes;
        return ready_ && setrlimit(RLIMIT_FSIZE, &low) == 0;
    }
    // Back to the limit the process started with.
    bool lift() const { return ready_ && setrlimit(RLIMIT_FSIZE, &saved_) == 0; }

private:
    rlimit saved_{};
    bool ready_;
};

// Loads `path` with `options` in a forked child and runs `body` there on
// the handle, under a file-size limit `body` sets and lifts as it needs;
// unloads the handle.  The child's exit status: what `body` returned, 1
// when the load failed, -1 when the child did not end within kMust.
inline int with_file_size_limit(
    const std::string &path, uint32_t options,
    const std::function<int(zel_handle *, const FileSizeLimit &)> &body) {
    Child child([&] {
        const FileSizeLimit limit;
        zel_handle *h = zel_load(path.c_str(), options);
        CHILD_REQUIRE(h != nullptr);
        const int status = body(h, limit);
        zel_unload(h);
        return status;
    });
    return child.wait(kMust);
}

}  // namespace fixture

#endif  // ZEL_TEST_FIXTURE_HPP
