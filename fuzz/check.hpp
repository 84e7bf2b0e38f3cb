// CHECK for the fuzz harnesses: a broken property aborts, so libFuzzer keeps
// the input that broke it.
#ifndef ZEL_FUZZ_CHECK_HPP
#define ZEL_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, \
                    __LINE__);                                               \
            abort();                                                         \
        }                                                                    \
    } while (0)

#endif  // ZEL_FUZZ_CHECK_HPP
