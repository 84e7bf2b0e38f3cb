// Small helpers shared by the tests: a temporary directory, whole-file reads
// and writes, forked children with bounded waits, pipes with timed reads, and
// a count of the process's open descriptors.
#ifndef ZEL_TEST_FIXTURE_HPP
#define ZEL_TEST_FIXTURE_HPP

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
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fixture {

using std::chrono::milliseconds;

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

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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
};

}  // namespace fixture

#endif  // ZEL_TEST_FIXTURE_HPP
