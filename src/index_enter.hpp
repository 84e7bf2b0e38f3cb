// How the key index enters rows: one at a time, as they are added
// (index_enter), or every pair of a document in row order, as a build
// enters them (RowFeeder); a copy of a key that meets a full group joins
// its ring.  Used by the document's side of the index (index_feed.cpp),
// which hands it the rows; the slots and rings are drawn in index.hpp.
#ifndef ZEL_INDEX_ENTER_HPP
#define ZEL_INDEX_ENTER_HPP

#include "index.hpp"

namespace zel {

// The table as enter_row needs it, and the rows it maps.
template <typename Rows>
struct SlotTable {
    uint32_t *slots;
    uint8_t *fill;
    size_t group_mask;
    uint32_t row_bits;
    Rows rows;
};

// Of the slots of `group` marked in `m`, whose tags are the tag of `value`,
// the first of a copy of row `row`, if any: the row joins that ring as its
// last copy, and true is returned.  Out of line: it is seldom called, and
// the call would crowd the common path.
template <typename Rows>
[[gnu::noinline]] bool join_copies(const SlotTable<Rows> &t, uint32_t *group, uint32_t m,
                                   size_t row, uint32_t value) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    for (; m != 0; m &= m - 1) {
        uint32_t &slot = group[__builtin_ctz(m)];
        const size_t last_row = (slot & rows) - 1;
        if (!t.rows.same_copy(last_row, row)) continue;
        uint32_t &last = t.rows.link(last_row);
        t.rows.link(row) = last;  // the first copy
        last = static_cast<uint32_t>(row);
        slot = value;
        return true;
    }
    return false;
}

// Enters pair row `row`, whose slot value is `value` (slot_value) and home
// group `home`: into the first empty slot of the probe from `home`, a ring of
// its own (the table is never more than 3/4 full, so it has room), unless a
// full group on the way holds a ring of the row's key, which the row then
// joins as its last copy.  Only full groups are searched: a group with room
// takes the row with one store into its line, fetched ahead of time by the
// build, and a group once full stays full.  True when the row made a new
// slot.  Inline for the build, which enters every pair of the document.
template <typename Rows>
inline bool enter_row(const SlotTable<Rows> &t, size_t row, uint32_t value, size_t home) {
    const uint32_t rows = (uint32_t{1} << t.row_bits) - 1;
    size_t g = home;
    while (t.fill[g] == GROUP_SLOTS) {
        uint32_t *group = t.slots + g * GROUP_SLOTS;
        const uint32_t m = group_match(group, ~rows, value & ~rows);
        if (m != 0 && join_copies(t, group, m, row, value)) return false;
        g = (g + 1) & t.group_mask;
        assert(g != home && "the table has room");
    }
    t.slots[g * GROUP_SLOTS + t.fill[g]++] = value;
    t.rows.link(row) = static_cast<uint32_t>(row);
    return true;
}

// Enters pair row `row`, whose key hashed to `hash` with a byte above 0x7F
// in it or its section's name when `wide`, after every row before it.  The
// room must have been made (index_room).
template <typename Rows>
void index_enter(zel_index *ix, Rows rows, size_t row, uint64_t hash, bool wide) {
    const SlotTable<Rows> table{ix->slots, ix->fill, ix->group_mask, ix->row_bits, rows};
    ix->used += enter_row(table, row, slot_value(row, hash, ix->row_bits),
                          home_group(hash, ix->shift));
    ix->wide_rows += wide && !ix->exact;
}

// Enters pair rows, in row order, into a table just made (new_slots): the
// document pushes each row with its key, and the index hashes and enters
// it.  Each row's slot value waits in a short queue between hashing and
// entering, so that the group it needs has been fetched meanwhile: for a
// large document the table is larger than the caches.  The table's fields
// are kept here during the pass, so that the stores into rows and slots
// need not make the compiler read them again.
template <typename Rows>
class RowFeeder {
public:
    RowFeeder(zel_index *ix, uint32_t options, Rows rows)
        : ix_(ix),
          table_{ix->slots, ix->fill, ix->group_mask, ix->row_bits, rows},
          shift_(ix->shift),
          options_(options) {}

    // Hashes the key of pair row `row`, `len` bytes, from its section's
    // salt (`wide_salt`: the section's name has a byte above 0x7F), and
    // enters the row QUEUE rows later.
    void push(size_t row, const char *key, size_t len, uint64_t salt, bool wide_salt) {
        bool wide;
        const uint64_t hash = key_hash(ix_, options_, salt, key, len, &wide);
        wide_ += (wide || wide_salt) && !(options_ & ZEL_CASE_SENSITIVE);
        Pending &p = queue_[queued_++ % QUEUE];
        if (queued_ > QUEUE) enter_pending(p);
        p.value = slot_value(row, hash, table_.row_bits);
        const size_t home = home_group(hash, shift_);
        assert(home <= table_.group_mask);
        p.home = static_cast<uint32_t>(home);
        __builtin_prefetch(table_.slots + home * GROUP_SLOTS, 1);
    }

    // Enters the rows still queued, and counts the rings made.
    void flush() {
        for (size_t i = queued_ > QUEUE ? queued_ - QUEUE : 0; i < queued_; i++) {
            enter_pending(queue_[i % QUEUE]);
        }
        queued_ = 0;
        ix_->used += rings_;
        ix_->wide_rows += wide_;
    }

    // Rows entered into the ring of an earlier row.
    size_t joined() const { return entered_ - rings_; }

private:
    static constexpr size_t QUEUE = 16;
    struct Pending {
        uint32_t value;
        uint32_t home;  // below 2^27: the table has at most 2^31 slots
    };

    void enter_pending(const Pending &p) {
        const size_t row = (p.value & ((uint32_t{1} << table_.row_bits) - 1)) - 1;
        entered_++;
        rings_ += enter_row(table_, row, p.value, p.home);
    }

    zel_index *ix_;
    SlotTable<Rows> table_;
    uint32_t shift_;
    uint32_t options_;
    size_t queued_ = 0;
    size_t entered_ = 0;
    size_t rings_ = 0;
    size_t wide_ = 0;
    Pending queue_[QUEUE];
};

}  // namespace zel

#endif  // ZEL_INDEX_ENTER_HPP
