// CHECK for the fuzz harnesses: a broken property aborts, so libFuzzer keeps
// the input that broke it; and what zel_write_to gives for a handle, which
// both harnesses compare.
#ifndef ZEL_FUZZ_CHECK_HPP
#define ZEL_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zel.h"

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, \
                    __LINE__);                                               \
            abort();                                                         \
        }                                                                    \
    } while (0)

// What zel_write_to gives for `h`.
inline std::string written(zel_handle *h) {
    FILE *f = tmpfile();
    CHECK(f != nullptr);
    CHECK(zel_write_to(h, fileno(f)) == 0);
    std::string text;
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

#endif  // ZEL_FUZZ_CHECK_HPP
