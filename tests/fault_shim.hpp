// The one stand-in for the C-library calls that the fault tests make fail,
// cut short or watch.  A test program linked with fault_shim.cpp defines
// these calls itself, so the library's calls resolve to them; each looks up
// the C library's own function once, in one table, and forwards to it
// unless the hook the test installed decides otherwise.  The stdio calls are
// replaced themselves: the C library's own stdio does not go through
// write().  With no hook installed every call goes through unchanged.
//
// The allocation calls (malloc, calloc, realloc, strdup, free) are in the
// table too, but are defined only in a program built with
// FAULT_SHIM_ALLOCATIONS (the allocation sweep): the sanitizers replace
// the allocator themselves, and the other fault tests run under them.
// Their C-library functions are glibc's __libc_ entry points, set in the
// table from the start: looking one up would allocate.
#ifndef ZEL_TESTS_FAULT_SHIM_HPP
#define ZEL_TESTS_FAULT_SHIM_HPP

#include <cstddef>
#include <cstdio>

namespace fault {

enum Call {
    OPEN, FSTAT, FCNTL, FLOCK, STAT, READ, FDOPEN, FSEEK, FTRUNCATE, FALLOCATE,
    FWRITE, FFLUSH, FSYNC, FILENO, WRITE, UNLINK, RENAME, PREAD, FCHMOD,
    MALLOC, CALLOC, REALLOC, STRDUP, FREE, CALL_COUNT
};

// The table: each call's name, and the C library's function once looked up.
struct Syscall {
    const char *name;
    void *real;
};
extern Syscall table[CALL_COUNT];

// The C library's own function for `call`.
void *real_function(Call call);
template <typename F>
F real(Call call) {
    return reinterpret_cast<F>(real_function(call));
}

// One call, as the hook sees it before it runs.
struct Site {
    Call call;
    int fd = -1;                // the descriptor it acts on, when it has one
    FILE *file = nullptr;       // the stream of a stdio call
    int flags = 0;              // open's flags
    const void *data = nullptr; // write and fwrite: the bytes to go out
    size_t bytes = 0;           // read, pread, write, fwrite: the bytes asked
                                // for; an allocation: the bytes of its block
    void *block = nullptr;      // realloc: the block it moves; free: the block
    const void *caller = nullptr;  // an allocation: where the call was made
};

// What the hook decides about a call.
struct Verdict {
    int err = 0;           // 0: the call runs; else it fails with this errno
                           // (an allocation returns null; free never fails)
    bool half = false;     // with err: write, fwrite and posix_fallocate first
                           // store about half (fallocate: all but a byte), as a
                           // disk that fills part way through does
    bool shorten = false;  // without err: read comes back with half the bytes
                           // asked for, fstat reports a third of the size
};

class Hook {
public:
    // Asked before each call.
    virtual Verdict before(const Site &site) = 0;
    // Told after a call that ran, with its result: for an allocation the
    // block's address (0 when it failed).  An allocation's hook must not
    // allocate.
    virtual void after(const Site &, long) {}

protected:
    ~Hook() = default;
};

// Installs `hook` (null: none) and returns the one it replaces.
Hook *set_hook(Hook *hook);

}  // namespace fault

#endif  // ZEL_TESTS_FAULT_SHIM_HPP
