// The stand-ins of fault_shim.hpp: each asks the hook, then forwards to the
// C library's function from the table, or fails as the hook decided.
#include "fault_shim.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace fault {
namespace {

// strdup on the C library's own allocator.
char *libc_strdup(const char *s) {
    const size_t n = strlen(s) + 1;
    auto *p = static_cast<char *>(__libc_malloc(n));
    if (p != nullptr) memcpy(p, s, n);
    return p;
}

}  // namespace

Syscall table[CALL_COUNT] = {
    {"open", nullptr},      {"fstat", nullptr},  {"fcntl", nullptr},     {"flock", nullptr},
    {"stat", nullptr},      {"read", nullptr},   {"fdopen", nullptr},    {"fseek", nullptr},
    {"ftruncate", nullptr}, {"posix_fallocate", nullptr},                {"fwrite", nullptr},
    {"fflush", nullptr},    {"fsync", nullptr},  {"fileno", nullptr},    {"write", nullptr},
    {"unlink", nullptr},    {"rename", nullptr}, {"pread", nullptr},     {"fchmod", nullptr},
    {"malloc", reinterpret_cast<void *>(&__libc_malloc)},
    {"calloc", reinterpret_cast<void *>(&__libc_calloc)},
    {"realloc", reinterpret_cast<void *>(&__libc_realloc)},
    {"strdup", reinterpret_cast<void *>(&libc_strdup)},
    {"free", reinterpret_cast<void *>(&__libc_free)},
};

void *real_function(Call call) {
    Syscall &s = table[call];
    if (s.real == nullptr) s.real = dlsym(RTLD_NEXT, s.name);
    return s.real;
}

namespace {

Hook *g_hook = nullptr;

Verdict ask(const Site &site) { return g_hook != nullptr ? g_hook->before(site) : Verdict{}; }

void tell(const Site &site, long result) {
    if (g_hook != nullptr) g_hook->after(site, result);
}

// A call of `call` on descriptor `fd` that takes no bytes: fails with the
// verdict's errno, or runs `run` and tells its result.
template <typename Run>
auto simple(Call call, int fd, Run run) -> decltype(run()) {
    Site site;
    site.call = call;
    site.fd = fd;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return static_cast<decltype(run())>(-1);
    }
    const auto rc = run();
    tell(site, static_cast<long>(rc));
    return rc;
}

}  // namespace

Hook *set_hook(Hook *hook) {
    Hook *old = g_hook;
    g_hook = hook;
    return old;
}

}  // namespace fault

using namespace fault;

extern "C" {

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    Site site;
    site.call = OPEN;
    site.flags = flags;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return -1;
    }
    const int fd = real<int (*)(const char *, int, ...)>(OPEN)(path, flags, mode);
    tell(site, fd);
    return fd;
}

// Built with _FORTIFY_SOURCE, as distributions build, an open whose flags
// are not known at compile time calls __open_2, which checks them and
// opens: the same call.  With a mode argument the fortified open calls
// open itself.
int __open_2(const char *path, int flags) { return open(path, flags, 0); }

int flock(int fd, int op) {
    return simple(FLOCK, fd, [&] { return real<int (*)(int, int)>(FLOCK)(fd, op); });
}

int fstat(int fd, struct stat *st) {
    Site site;
    site.call = FSTAT;
    site.fd = fd;
    const Verdict v = ask(site);
    if (v.err != 0) {
        errno = v.err;
        return -1;
    }
    const int rc = real<int (*)(int, struct stat *)>(FSTAT)(fd, st);
    // Under-reports the size, as files under /proc and growing files do.
    if (v.shorten && rc == 0) st->st_size /= 3;
    tell(site, rc);
    return rc;
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    return simple(FCNTL, fd, [&] { return real<int (*)(int, int, ...)>(FCNTL)(fd, cmd, arg); });
}

int stat(const char *path, struct stat *st) {
    return simple(STAT, -1,
                  [&] { return real<int (*)(const char *, struct stat *)>(STAT)(path, st); });
}

ssize_t read(int fd, void *buf, size_t n) {
    Site site;
    site.call = READ;
    site.fd = fd;
    site.bytes = n;
    const Verdict v = ask(site);
    if (v.err != 0) {
        errno = v.err;
        return -1;
    }
    const size_t asked = v.shorten ? (n / 2 != 0 ? n / 2 : 1) : n;
    const ssize_t rc = real<ssize_t (*)(int, void *, size_t)>(READ)(fd, buf, asked);
    tell(site, rc);
    return rc;
}

ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    Site site;
    site.call = PREAD;
    site.fd = fd;
    site.bytes = n;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return -1;
    }
    const ssize_t rc = real<ssize_t (*)(int, void *, size_t, off_t)>(PREAD)(fd, buf, n, offset);
    tell(site, rc);
    return rc;
}

FILE *fdopen(int fd, const char *mode) {
    Site site;
    site.call = FDOPEN;
    site.fd = fd;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return nullptr;
    }
    return real<FILE *(*)(int, const char *)>(FDOPEN)(fd, mode);
}

int fseek(FILE *f, long offset, int whence) {
    Site site;
    site.call = FSEEK;
    site.file = f;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return -1;
    }
    return real<int (*)(FILE *, long, int)>(FSEEK)(f, offset, whence);
}

int ftruncate(int fd, off_t length) {
    return simple(FTRUNCATE, fd, [&] { return real<int (*)(int, off_t)>(FTRUNCATE)(fd, length); });
}

// Reports its error as its result and leaves errno as it found it, as the
// C library's does.  A failing reservation first grows the file by all but
// the last byte asked for, as a filesystem that keeps the blocks it got
// before running out can leave it.
int posix_fallocate(int fd, off_t offset, off_t length) {
    const auto fn = real<int (*)(int, off_t, off_t)>(FALLOCATE);
    if (fn == nullptr) return ENOSYS;
    Site site;
    site.call = FALLOCATE;
    site.fd = fd;
    const int saved = errno;
    const Verdict v = ask(site);
    errno = saved;
    if (v.err == 0) {
        const int rc = fn(fd, offset, length);
        tell(site, rc);
        return rc;
    }
    if (v.half && length > 1) (void)fn(fd, offset, length - 1);
    return v.err;
}

size_t fwrite(const void *buf, size_t size, size_t n, FILE *f) {
    const auto fn = real<size_t (*)(const void *, size_t, size_t, FILE *)>(FWRITE);
    Site site;
    site.call = FWRITE;
    site.file = f;
    site.data = buf;
    site.bytes = size * n;
    if (const Verdict v = ask(site); v.err != 0) {
        size_t done = v.half ? fn(buf, size, n / 2, f) : 0;
        f->_flags |= _IO_ERR_SEEN;
        errno = v.err;
        return done;
    }
    const size_t done = fn(buf, size, n, f);
    tell(site, static_cast<long>(done));
    return done;
}

int fflush(FILE *f) {
    Site site;
    site.call = FFLUSH;
    site.file = f;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return EOF;
    }
    const int rc = real<int (*)(FILE *)>(FFLUSH)(f);
    tell(site, rc);
    return rc;
}

int fsync(int fd) {
    return simple(FSYNC, fd, [&] { return real<int (*)(int)>(FSYNC)(fd); });
}

int fileno(FILE *f) {
    Site site;
    site.call = FILENO;
    site.file = f;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return -1;
    }
    return real<int (*)(FILE *)>(FILENO)(f);
}

ssize_t write(int fd, const void *buf, size_t n) {
    const auto fn = real<ssize_t (*)(int, const void *, size_t)>(WRITE);
    Site site;
    site.call = WRITE;
    site.fd = fd;
    site.data = buf;
    site.bytes = n;
    if (const Verdict v = ask(site); v.err != 0) {
        if (v.half && n / 2 != 0) (void)fn(fd, buf, n / 2);
        errno = v.err;
        return -1;
    }
    const ssize_t rc = fn(fd, buf, n);
    tell(site, rc);
    return rc;
}

int unlink(const char *path) {
    return simple(UNLINK, -1, [&] { return real<int (*)(const char *)>(UNLINK)(path); });
}

int rename(const char *from, const char *to) {
    return simple(RENAME, -1,
                  [&] { return real<int (*)(const char *, const char *)>(RENAME)(from, to); });
}

int fchmod(int fd, mode_t mode) {
    return simple(FCHMOD, fd, [&] { return real<int (*)(int, mode_t)>(FCHMOD)(fd, mode); });
}

}  // extern "C"

#if defined(FAULT_SHIM_ALLOCATIONS)
namespace {

// An allocation of `bytes` asked for at `caller`: null with errno as the
// hook decided, or the block that `run` makes, which the hook is told of.
template <typename Run>
void *allocation(Call call, size_t bytes, void *block, const void *caller, Run run) {
    Site site;
    site.call = call;
    site.bytes = bytes;
    site.block = block;
    site.caller = caller;
    if (const Verdict v = ask(site); v.err != 0) {
        errno = v.err;
        return nullptr;
    }
    void *p = run();
    tell(site, reinterpret_cast<long>(p));
    return p;
}

}  // namespace

extern "C" {

void *malloc(size_t n) {
    return allocation(MALLOC, n, nullptr, __builtin_return_address(0),
                      [&] { return real<void *(*)(size_t)>(MALLOC)(n); });
}

void *calloc(size_t n, size_t size) {
    return allocation(CALLOC, n * size, nullptr, __builtin_return_address(0),
                      [&] { return real<void *(*)(size_t, size_t)>(CALLOC)(n, size); });
}

// A block cut to nothing is freed, as the C library's realloc does.
void *realloc(void *old, size_t n) {
    if (old != nullptr && n == 0) {
        free(old);
        return nullptr;
    }
    return allocation(REALLOC, n, old, __builtin_return_address(0),
                      [&] { return real<void *(*)(void *, size_t)>(REALLOC)(old, n); });
}

char *strdup(const char *s) {
    return static_cast<char *>(
        allocation(STRDUP, strlen(s) + 1, nullptr, __builtin_return_address(0),
                   [&] { return static_cast<void *>(real<char *(*)(const char *)>(STRDUP)(s)); }));
}

void free(void *p) {
    if (p == nullptr) return;
    Site site;
    site.call = FREE;
    site.block = p;
    (void)ask(site);
    real<void (*)(void *)>(FREE)(p);
}

}  // extern "C"
#endif  // FAULT_SHIM_ALLOCATIONS
