// The document drives its key index: which rows it enters and when (the
// build at the second lookup, a rebuild when adds outgrow the table), the
// hash of an added row, and where the search for each ring's first visible
// row resumes.  The index itself (index.cpp) is a map of row numbers that
// knows no row of the document; this file walks the rows and hands it each
// pair's row, key and section.
#include "index_enter.hpp"
#include "probe.hpp"

#include <cassert>
#include <cstring>

namespace zel {
namespace {

// Where the search for the first visible row of each ring resumes, worked
// out afresh: for a ring of more than one row, its first visible row after
// the first, or its last row when none is visible.  Every row before that
// in the ring, but the first, is deleted, as first_visible needs.
void find_resume_places(zel_handle *handle) {
    zel_index *ix = &handle->index;
    if (ix->resume == nullptr) return;
    memset(ix->resume, 0, ix->resume_count * sizeof(uint32_t));
    visit_rings(ix, DocumentRows{handle}, [&](size_t first, size_t) {
        if (first >= ix->resume_count) return;
        size_t at = next_copy(handle, first);
        if (at == NO_ROW) return;  // a ring of one row
        while (row_entry(handle, at).flags & ENTRY_DELETED) {
            const size_t next = next_copy(handle, at);
            if (next == NO_ROW) break;
            at = next;
        }
        ix->resume[first] = static_cast<uint32_t>(at + 1);
    });
}

// The salt of the rows of block `block`, made once for each block a pass
// meets.
class BlockSalts {
public:
    explicit BlockSalts(const zel_handle *h) : h_(h) {}
    uint64_t salt(uint32_t block) {
        if (block != block_) {
            const char *name = block_name(h_, block);
            salt_ = section_salt(&h_->index, h_->options, name, strlen(name), &wide_);
            block_ = block;
        }
        return salt_;
    }
    bool wide() const { return wide_; }

private:
    const zel_handle *h_;
    uint32_t block_ = 0;
    uint64_t salt_ = 0;  // the section "", block 0's
    bool wide_ = false;
};

// Enters every pair row of the handle, deleted or not (zel_set revives
// them), in row order, into a new table of `slots` slots.  With `first`,
// the resume table is made if rows share rings: this alone can fail once
// the table is made.  Otherwise it is kept, and the resume places found
// again.
int fill_slots(zel_handle *handle, size_t slots, bool first) {
    zel_index *ix = &handle->index;
    const size_t rows = handle->entry_count + handle->added_count;
    if (int rc = new_slots(ix, slots, rows); rc != 0) return rc;
    // The rows' key lengths go as the rows are entered.
    const bool lengths = handle->key_lengths;
    handle->key_lengths = false;
    RowFeeder<DocumentRows> feeder(ix, handle->options, DocumentRows{handle});
    BlockSalts salts(handle);
    BlockWalk blocks(handle);
    const bool sections = handle->sections.block_count != 0;
    for (size_t r = 0; r < rows; r++) {
        const uint32_t block = !sections ? 0
                               : r < handle->entry_count ? blocks.next(r)
                                                         : block_of(handle, r);
        const zel_entry &e = row_entry(handle, r);
        if (e.flags & ENTRY_TEXT) continue;
        const bool known = lengths && r < handle->entry_count && e.next != KEY_LENGTH_UNKNOWN;
        assert(!known || e.next == strlen(e.key));
        const uint64_t salt = salts.salt(block);
        feeder.push(r, e.key, known ? e.next : strlen(e.key), salt, salts.wide());
    }
    feeder.flush();
    if (first && feeder.joined() != 0) {
        if (int rc = make_resume(ix, handle->entry_count); rc != 0) return rc;
    }
    find_resume_places(handle);
    return 0;
}

// The first build of the index, for a handle with `rows` rows of which at
// most `pairs` are pairs.  The index is left as none when the document is
// too small or too large for one, and freed when the build fails.  0 or
// -ENOMEM.
int build(zel_handle *handle, size_t pairs, size_t rows) {
    assert(handle->index.slots == nullptr);
    if (rows < INDEX_MIN_ROWS || rows >= INDEX_ROW_LIMIT) {
        handle->index_state.store(INDEX_NONE, std::memory_order_relaxed);
        return 0;
    }
    start_hashing(&handle->index, handle->options & ZEL_CASE_SENSITIVE);
    int rc = fill_slots(handle, slots_for(pairs), true);
    if (rc == 0) rc = index_names(handle);
    if (rc != 0) {
        index_free(&handle->index);
        return rc;
    }
    return 0;
}

}  // namespace

uint64_t row_hash(const zel_handle *handle, size_t row, bool *wide) {
    const zel_index *ix = &handle->index;
    const zel_entry &e = row_entry(handle, row);
    bool wide_salt = false;
    uint64_t salt = 0;
    if (handle->sections.block_count != 0) {
        const char *name = block_name(handle, block_of(handle, row));
        salt = section_salt(ix, handle->options, name, strlen(name), &wide_salt);
    }
    const uint64_t h = key_hash(ix, handle->options, salt, e.key, strlen(e.key), wide);
    *wide = (*wide || wide_salt) && !(handle->options & ZEL_CASE_SENSITIVE);
    return h;
}

void index_insert(zel_handle *handle, size_t row, uint64_t hash, bool wide) {
    index_enter(&handle->index, DocumentRows{handle}, row, hash, wide);
}

bool build_due_index(const zel_handle *h) {
    // Lookups take the handle as const, since they change nothing a caller
    // can see; the index is what the handle keeps for them.
    auto *handle = const_cast<zel_handle *>(h);
    uint8_t state = INDEX_DUE;
    if (!handle->index_state.compare_exchange_strong(state, INDEX_BUILDING,
                                                     std::memory_order_acquire)) {
        return state == INDEX_BUILT;  // another lookup has built it meanwhile
    }
    // Without the index no row has been added, only deleted or revived.
    assert(handle->added_count == 0);
    const int rc = build(handle, handle->loaded_pairs, handle->entry_count);
    const bool built = rc == 0 && handle->index.slots != nullptr;
    if (rc == 0 && !built) return false;  // build made it none
    handle->index_state.store(built ? INDEX_BUILT : INDEX_DUE, std::memory_order_release);
    return built;
}

void index_first_lookup(const zel_handle *h) {
    auto *handle = const_cast<zel_handle *>(h);  // as in build_due_index
    uint8_t state = INDEX_LOADED;
    // A lookup alongside may have moved it on already: then it stays.
    handle->index_state.compare_exchange_strong(state, INDEX_DUE, std::memory_order_relaxed);
}

int index_reserve(zel_handle *handle) {
    zel_index *ix = &handle->index;
    const size_t rows = handle->entry_count + handle->added_count + 1;  // with the next
    if (ix->slots == nullptr) {
        // Built now if it was due, or once the document has grown enough.
        if (int rc = build(handle, 2 * rows, rows); rc != 0) return rc;
        if (ix->slots != nullptr) handle->index_state.store(INDEX_BUILT, std::memory_order_relaxed);
        return 0;
    }
    if (rows >= INDEX_ROW_LIMIT) {
        // Too many rows to number: fall back to linear search for good.
        index_free(ix);
        handle->index_state.store(INDEX_NONE, std::memory_order_relaxed);
        return 0;
    }
    if (const size_t slots = index_room(ix, rows); slots != 0) return fill_slots(handle, slots, false);
    return 0;
}

}  // namespace zel
