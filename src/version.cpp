// The version of the library itself, as opposed to the one of the headers a
// program was compiled with (ZEL_VERSION_STRING): the two differ when a
// program runs with a newer shared object than it was built against.
#include "internal.hpp"

extern "C" const char *zel_version(void) { return ZEL_VERSION_STRING; }
