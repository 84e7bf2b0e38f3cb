// The commit journal: its recovery, which the file loaders call.  A
// journaled commit is one of the strategies in persist.hpp; the journal's
// format, its own head and tail around the document, and why the steps come
// in their order are in journal.cpp.
#ifndef ZEL_JOURNAL_HPP
#define ZEL_JOURNAL_HPP

#include "internal.hpp"

namespace zel {

// The journal step of a locked or journaled file load, once the file is
// open on `fd` (and its stream made) and locked as the options ask.  When a
// journal of this very file is found (complete, intact, trusted, of this
// file's identity, and with the file in a state the commit it records could
// have left), its document is stored in `*text` (from alloc_text; `*length`
// bytes) for the load to use instead of the file's bytes.  Under an
// exclusive lock the file is made whole first: such a journal is written
// over the file and removed; any other file at the journal's path but a
// directory is removed, or left when it cannot be.  Without that lock
// nothing is written.  Returns 0 (with `*text` null when the file's own
// bytes are to be read), or the negated errno of a step that failed (a
// journal of a trusted owner that cannot be read among them); then nothing
// is handed out.
[[nodiscard]] int journal_recover(zel_handle *handle, int fd, bool exclusive, char **text,
                                  size_t *length);

}  // namespace zel

#endif  // ZEL_JOURNAL_HPP
