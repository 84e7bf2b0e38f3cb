// Large blocks: the text and the line table of a large document.
//
// Such a block is most often fresh memory (the C library maps a block of
// its own for it, and a program loads one large file once), which the
// kernel backs one page at a time on first touch: for a file of 100 MB some
// 25,000 faults, each a trap, a zeroed page and its accounting.  Asking for
// all of a fresh block's pages in one call (MADV_POPULATE_WRITE, Linux 5.14)
// spares the traps, a few percent of a first load.  A block whose pages are
// already there (the heap handing back memory it has used before) is left
// alone: the call would walk every page for nothing.
#include "load.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr size_t LARGE_BLOCK = size_t{4} << 20;

}  // namespace

void prefault_large_block(void *block, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
    if (block == nullptr || bytes < LARGE_BLOCK) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Only the block's own pages: those at its ends may hold other blocks
    // (and the first holds the C library's record of the block).
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    // One page from the middle tells a fresh block from a used one.
    unsigned char resident = 0;
    const uintptr_t middle = start + ((end - start) / 2 & ~(page - 1));
    if (mincore(reinterpret_cast<void *>(middle), page, &resident) != 0 || (resident & 1)) return;
    // A hint: where it is refused, the pages come on first touch as before.
    (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace zel
