// Commit: zel_commit picks the strategy (persist.hpp), and the in-place one
// has the writer (write.hpp) make the whole document in memory first, then
// rewrites the file (persist.cpp), which reserves the space it needs before
// it overwrites a byte.  A ZEL_JOURNAL handle puts the document in its
// journal first (journal.cpp).
#include "persist.hpp"
#include "write.hpp"

namespace zel {

int commit_in_place(zel_handle *handle) {
    size_t size = 0;
    FreeGuard<char> doc(serialise(handle, 0, 0, &size));
    if (doc.get() == nullptr) return -ENOMEM;
    bool touched = false;
    return rewrite_file(handle->file, doc.get(), size, &touched);
}

}  // namespace zel

using namespace zel;

extern "C" int zel_commit(zel_handle *handle) {
    if (handle == nullptr) return -EINVAL;
    if (handle->file == nullptr) return 0;  // a memory handle
    // A read-only handle's descriptor cannot write: refuse before touching it.
    if (handle->options & ZEL_READ_ONLY) return -EBADF;
    if (handle->options & ZEL_JOURNAL) return commit_journaled(handle);
    return commit_in_place(handle);
}

extern "C" int zel_set_default_eol(zel_handle *handle, uint32_t eol) {
    if (handle == nullptr || eol > EOL_MAX) return -EINVAL;
    handle->default_eol = eol;
    return 0;
}
