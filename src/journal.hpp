// The commit journal of ZEL_JOURNAL handles: what commit and the file
// loaders call.  The format, and why the steps come in their order, are
// described in journal.cpp.
#ifndef ZEL_JOURNAL_HPP
#define ZEL_JOURNAL_HPP

#include "internal.hpp"

namespace zel {

// Bytes a journal holds before and right after the document.  A journaled
// commit serialises the document with this much room around it, so that the
// same buffer is written to the journal and to the file from its middle.
constexpr size_t JOURNAL_HEAD = 96;
constexpr size_t JOURNAL_TAIL = 8;

// The journal of one commit, from journal_begin to journal_end.
struct Journal {
    char *path = nullptr;  // the journal's path
    int dir = -1;          // its directory, open for syncing
    int fd = -1;           // the journal, open until the commit ends
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();
};

// Writes the journal of `handle`'s file, whose descriptor is `fd`: the
// `size` bytes of document at `image + JOURNAL_HEAD`, with the head and tail
// filled in around them, and the bytes of the file that the commit is about
// to change.  A complete journal of this file that stands there already (an
// earlier commit failed while writing the file) is first written over the
// file and removed; anything else there is removed, and what cannot be (a
// directory: -EISDIR; another kind of file: -EEXIST; one the caller may not
// remove) fails the commit first.  The journal and its directory are synced
// before this returns 0; on failure (the negated errno) no new journal is
// left and the file holds a whole document.
[[nodiscard]] int journal_begin(const zel_handle *handle, int fd, char *image, size_t size,
                                Journal &journal);

// Ends a commit whose overwrite of the file gave `result`, having begun
// writing the file (`touched`) or not.  Removes the journal unless the file
// may be left torn, in which case the journal is kept for the next load to
// finish.  Returns `result`, or when that is 0, the failure of the removal.
[[nodiscard]] int journal_end(Journal &journal, int result, bool touched);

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
