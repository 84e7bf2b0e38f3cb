// The document put into its file: the in-place rewrite that commit and the
// journal's recovery share (commit.cpp, journal.cpp).  The journal itself is
// in journal.hpp.
#ifndef ZEL_PERSIST_HPP
#define ZEL_PERSIST_HPP

#include "internal.hpp"

namespace zel {

// Overwrites the file of `file` with the `size` bytes at `doc`, in place:
// reserves the space, writes from offset 0, cuts the file to length and
// syncs it.  0 or the negated errno of the first failing step; `*touched`
// tells whether writing had begun (before it, the file keeps its bytes and
// length).  Commit and the journal's recovery (journal.cpp) both use it.
[[nodiscard]] int rewrite_file(FILE *file, const char *doc, size_t size, bool *touched);

// 0 when a file of `bytes` bytes is within the process's RLIMIT_FSIZE, else
// -EFBIG.  The journal checks its own length with it before writing.
[[nodiscard]] int check_file_size_limit(uint64_t bytes);

}  // namespace zel

#endif  // ZEL_PERSIST_HPP
