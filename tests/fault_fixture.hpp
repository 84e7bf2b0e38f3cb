// Helpers shared by the fault-injection tests: a private temporary
// directory, whole-file reads and writes, and the checks that a failed load
// left nothing behind (no descriptor open, no lock held).
#ifndef ZEL_TESTS_FAULT_FIXTURE_HPP
#define ZEL_TESTS_FAULT_FIXTURE_HPP

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zel.h"

namespace fault {

// A directory under TMPDIR (or /tmp) removed with its files at the end.
class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/zel-fault-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        if (DIR *d = opendir(path_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                const std::string entry = path_ + "/" + name;
                if (unlink(entry.c_str()) != 0) rmdir(entry.c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Number of descriptors this process has open.
inline int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// True when nobody holds a flock on `path`: a fresh descriptor gets an
// exclusive lock without waiting.
inline bool lock_is_free(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free_now = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free_now;
}

// Every visible pair in order, as "key=value\n" lines, plus the count: what
// a caller can see of a handle.
inline std::string dump(const zel_handle *h) {
    std::string out = "count " + std::to_string(zel_get_count(h)) + "\n";
    zel_item *items = nullptr;
    size_t n = zel_get_all(h, &items);
    for (size_t i = 0; i < n; i++) {
        out += items[i].key;
        out += '=';
        out += items[i].value;
        out += '\n';
    }
    zel_free_items(items);
    return out;
}

}  // namespace fault

#endif  // ZEL_TESTS_FAULT_FIXTURE_HPP
