// Large blocks: the text, the line table and the index of a large document.
//
// Such a block is most often fresh memory (the C library maps a block of
// its own for it, or a program loads one large file once), and the kernel
// fills fresh memory one page at a time, on the first touch of each: for a
// file of 100 MB, some 25,000 faults of 4 KiB, which cost more than the
// parse.  Backed by 2 MiB pages, the same block takes some fifty.  The kernel
// does that only where it is asked to (the usual setting of transparent
// huge pages is "madvise"), so large blocks ask, as the C library's own
// glibc.malloc.hugetlb=1 setting does for every block.
#include "internal.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;

}  // namespace

void advise_large_block(void *block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    // Smaller blocks may hold no whole huge page.
    if (block == nullptr || bytes < 2 * HUGE_PAGE) return;
    static_assert(HUGE_PAGE % 4096 == 0, "a huge page is whole small pages");
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Only the block's own pages: the advice holds for the pages, and those
    // at its ends may hold other blocks.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(page - 1);
    // A hint: where it is refused, the pages are small ones as before.
    (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace zel
