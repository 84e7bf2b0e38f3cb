// The strategies that put a document into its file, which zel_commit picks
// from: in place (commit.cpp) or through the journal (journal.cpp), and the
// in-place rewrite both use, as does the journal's recovery at load
// (persist.cpp).  The
// journal's format and its recovery are in journal.hpp and journal.cpp.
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

// rewrite_file for a document already known to be within the file-size
// limit (the journal checks its own, longer length first).
[[nodiscard]] int overwrite_file(FILE *file, const char *doc, size_t size, bool *touched);

// The commit of a file handle without ZEL_JOURNAL: the document made whole
// in memory, then rewrite_file.  0 or the negated errno of the first
// failing step (-ENOMEM when the document cannot be made).
[[nodiscard]] int commit_in_place(zel_handle *handle);

// The commit of a file handle with ZEL_JOURNAL (journal.cpp): the document
// made whole in memory inside the journal's own head and tail, the journal
// written and synced, the file overwritten, the journal removed.  0 or the
// negated errno of the first failing step.
[[nodiscard]] int commit_journaled(zel_handle *handle);

// 0 when a file of `bytes` bytes is within the process's RLIMIT_FSIZE, else
// -EFBIG.  The journal checks its own length with it before writing.
[[nodiscard]] int check_file_size_limit(uint64_t bytes);

}  // namespace zel

#endif  // ZEL_PERSIST_HPP
