// The posix_fallocate stand-in declared in reservation_fault.hpp.
#include "reservation_fault.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>

namespace fixture {
int (*reservation_fault)() = nullptr;
}

// Reports its error as its result and leaves errno as it found it, as the
// C library's does.
extern "C" int posix_fallocate(int fd, off_t offset, off_t length) {
    using Fn = int (*)(int, off_t, off_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "posix_fallocate"));
    if (real == nullptr) return ENOSYS;
    const int saved = errno;
    const int err = fixture::reservation_fault != nullptr ? fixture::reservation_fault() : 0;
    errno = saved;
    if (err == 0) return real(fd, offset, length);
    if (length > 1) (void)real(fd, offset, length - 1);
    return err;
}
