// The key index: an open-addressing hash table of the pair rows, so that
// lookups and adds need not scan both tables.  A slot stands for a ring of
// copies of one key (rows whose keys have the same bytes), linked in row
// order through their entries (index.hpp draws both).  Slots come in groups
// of one cache line; a key's hash picks its home group, a new ring goes to
// the first empty slot from the start of that group on (into the next group
// when it is full: linear probing over groups), and a lookup reads groups
// from the home one until it meets one with an empty slot.  A copy that
// meets a full group holding a ring of its key joins that ring instead, so
// a key takes at most one group's worth of slots however often it is
// written, and each of its copies costs a step or two: loads and edits are
// linear in the rows whatever the keys' multiplicity.
//
// The index only proposes candidates; every candidate is confirmed with the
// very comparison the linear rules use (strcmp, or strcasecmp in the
// caller's current locale), and among the confirmed rows the lowest row
// number wins, rows being numbered entries first, then added.  Rows never
// change their key and are never removed (a deletion is a flag, checked at
// lookup), so the index only ever gains rows.  The rows of a ring compare
// alike, whatever the comparison and the locale, so one comparison confirms
// them all; the ring's answer is then its first row (for zel_set, deleted
// rows count) or its first visible row (first_visible).  The index is exact
// as long as every ring that the comparison would accept is among the
// candidates, and the probe meets the one with the lowest answer before it
// stops.  Keys that compare equal share their hash (below), hence their tag
// and home group.  Rings come in the order of their first rows (a build
// enters every pair row from the first, and the adds number rows upwards),
// and probing without removal keeps their slots in that order along a
// probe: whatever lies before a slot along its probe was
// there when the ring came, so belongs to a ring whose first row is lower
// still.  So the probe stops at a slot whose first row is not below the best
// answer so far.
//
// Without sections, adds never lengthen a ring: zel_set adds a row only
// when no row matches its key, and a row of the same bytes always would.
// So only the rows of entries share rings, and only their rings get the
// place where the search for a visible row resumes, made when the rows of
// entries first share one.  (zel_set_in may add a copy of a key that another
// section holds; it joins or starts a ring like any row.  Lookups within
// sections walk the rings without resume places, since zel_set_in may also
// revive a copy other than a key's first.)
// A rebuild may cut the copies of a key into other rings (a larger table
// has more room in the key's group); the resume places are then worked out
// again from the rows.  A key on the wide list always has one ring, whose
// first row, the key's first copy, stays its place on the list.
//
// A slot is 32 bits: its ring's last row + 1 in its low row_bits, and above
// it a tag of the hash's low bits that rules out most other keys without
// reading their rows.
// The table is rebuilt, with the keys hashed again, when it grows and when
// the rows outgrow row_bits.  The candidates:
//
//  - With ZEL_CASE_SENSITIVE, strcmp-equal keys are byte-equal and hash
//    alike: every key is entered.
//  - Otherwise keys are hashed with ASCII letters folded to lower case
//    (key_hash sets bit 0x20 of every byte, which also merges a few
//    non-letters: candidates are confirmed anyway).
//    strcasecmp compares tolower() of each byte in the locale of the call,
//    which may differ from the locale in force when the index was built,
//    and may fold bytes above 0x7F onto ASCII letters (in tr_TR.ISO-8859-9,
//    0xDD lowers to 'i').  So keys holding such a byte are never found
//    through their hash (on_wide_list): they sit in a short list too, by
//    first copy in row order, that every lookup scans (their slots only
//    gather their copies, in one ring); a key searched for that holds such
//    a byte is looked up linearly.  For two ASCII keys, strcasecmp-equal
//    implies equal ASCII folding exactly when the current locale's
//    tolower() never maps two ASCII bytes of different ASCII case classes
//    to the same value.  Each lookup checks
//    that against the live tolower() table (a short memcmp when tolower()
//    is plain ASCII on 0..0x7F, as in C, de_DE and most locales; a
//    128-step check otherwise, which tr_TR, where 'I' lowers to a dotless
//    i, still passes) and scans linearly when it fails.  Nothing is cached
//    between calls, so a change of locale at any time is seen.
#include "index.hpp"

#include <cctype>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <strings.h>

namespace zel {
namespace {

// A slot holds row + 1 and at least one bit of tag in 32 bits, and the
// table has at most 2^32 slots; larger documents are searched linearly.
constexpr size_t ROW_LIMIT = size_t{1} << 30;
constexpr size_t MIN_SLOTS = GROUP_SLOTS;  // one group
constexpr size_t WIDE_FIRST = 4;

// Smallest power of two of slots that keeps `pairs` rows at most 3/4 full.
size_t slots_for(size_t pairs) {
    size_t n = MIN_SLOTS;
    while (n / 4 * 3 < pairs) n *= 2;
    return n;
}

uint32_t shift_for(size_t groups) {
    uint32_t bits = 0;
    while ((size_t{1} << bits) < groups) bits++;
    return 32 - bits;
}

// The C locale's tolower() table: built into the C library, never freed or
// changed, so the index may remember where it is.  (Any other locale's
// table may be freed and its memory reused, so no other is remembered.)
// The __ctype_tolower member is glibc's: index.hpp, above
// ascii_fold_is_safe, says why reading it is safe.
const int *c_locale_tolower() {
#if defined(__GLIBC__)
    locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    if (c == static_cast<locale_t>(nullptr)) return nullptr;
    const int *table = c->__ctype_tolower;
    freelocale(c);
    return table;
#else
    return nullptr;
#endif
}

// Bits that hold row + 1 for every row up to twice `rows`: adds may double
// the document before the slots must be rebuilt for more.
uint32_t row_bits_for(size_t rows) {
    uint32_t bits = 1;
    while ((size_t{1} << bits) <= 2 * rows + 1) bits++;
    return bits;
}

int reserve_wide(zel_index *ix) {
    if (ix->wide_count < ix->wide_capacity) return 0;
    const size_t capacity = ix->wide_capacity != 0 ? 2 * ix->wide_capacity : WIDE_FIRST;
    void *grown = realloc(ix->wide, capacity * sizeof(uint32_t));
    if (grown == nullptr) return -ENOMEM;
    ix->wide = static_cast<uint32_t *>(grown);
    ix->wide_capacity = capacity;
    return 0;
}

// Replaces the slots with an empty table of `slots` slots, for rows up to
// twice `rows`.  The table starts at a multiple of 64 bytes, so that each
// group is one cache line; the groups' fill counts follow it.  On failure
// the index is as before.
int new_slots(zel_index *ix, size_t slots, size_t rows) {
    constexpr size_t ALIGN = GROUP_SLOTS * sizeof(uint32_t);
    const size_t groups = slots / GROUP_SLOTS;
    if (slots > (SIZE_MAX - ALIGN) / (sizeof(uint32_t) + 1)) return -ENOMEM;
    void *memory = calloc(1, ALIGN + slots * sizeof(uint32_t) + groups);  // room to align
    if (memory == nullptr) return -ENOMEM;
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
    if (ix->c_tolower == nullptr) ix->c_tolower = c_locale_tolower();
    free(ix->memory);
    ix->memory = memory;
    ix->slots = reinterpret_cast<uint32_t *>(at);
    ix->fill = reinterpret_cast<uint8_t *>(ix->slots + slots);
    ix->group_mask = groups - 1;
    ix->shift = shift_for(groups);
    ix->row_bits = row_bits_for(rows);
    ix->used = 0;
    return 0;
}

// Enters pair row `row` into the slots; true when it makes a ring of its own.
bool enter(zel_handle *handle, size_t row, uint64_t hash, bool wide) {
    zel_index *ix = &handle->index;
    auto row_at = [handle](size_t r) -> zel_entry & { return row_entry(handle, r); };
    const SlotTable<decltype(row_at)> table{ix->slots, ix->fill, ix->group_mask,
                                            ix->row_bits, row_at};
    const bool added = enter_row(table, row, slot_value(row, hash, ix->row_bits),
                                 home_group(hash, ix->shift),
                                 on_wide_list(handle->options, wide));
    ix->used += added;
    return added;
}

// Makes the table where unsets leave their place, when the rows of entries
// share rings and it is not there yet.
int make_resume(zel_index *ix, size_t rows) {
    if (ix->resume != nullptr) return 0;
    ix->resume = static_cast<uint32_t *>(calloc(rows, sizeof(uint32_t)));
    if (ix->resume == nullptr) return -ENOMEM;
    ix->resume_count = rows;
    return 0;
}

// Where the search for the first visible row of each ring resumes, worked
// out afresh: for a ring of more than one row, its first visible row after
// the first, or its last row when none is visible.  Every row before that
// in the ring, but the first, is deleted, as first_visible needs.
void find_resume_places(zel_handle *handle) {
    zel_index *ix = &handle->index;
    if (ix->resume == nullptr) return;
    memset(ix->resume, 0, ix->resume_count * sizeof(uint32_t));
    const uint32_t rows = (uint32_t{1} << ix->row_bits) - 1;
    for (size_t g = 0; g <= ix->group_mask; g++) {
        for (size_t i = 0; i < ix->fill[g]; i++) {
            const size_t last = (ix->slots[g * GROUP_SLOTS + i] & rows) - 1;
            const size_t first = row_entry(handle, last).next;
            if (first >= ix->resume_count) continue;
            size_t at = next_copy(handle, first);
            if (at == NO_ROW) continue;  // a ring of one row
            while (row_entry(handle, at).flags & ENTRY_DELETED) {
                const size_t next = next_copy(handle, at);
                if (next == NO_ROW) break;
                at = next;
            }
            ix->resume[first] = static_cast<uint32_t>(at + 1);
        }
    }
}

// Enters pair rows, in row order, into the slots.  Each row's slot value
// waits in a short queue between hashing and entering, so that the group it
// needs has been fetched meanwhile: for a large document the table is
// larger than the caches.  The table's fields are kept here during the
// pass, so that the stores into rows and slots need not make the compiler
// read them again.  With `list`, keys for the wide list also go on it (the
// list is new).
class RowFeeder {
public:
    RowFeeder(zel_handle *handle, bool list)
        : handle_(handle),
          table_{handle->index.slots, handle->index.fill, handle->index.group_mask,
                 handle->index.row_bits, RowAt{handle}},
          shift_(handle->index.shift),
          options_(handle->options),
          list_(list) {}

    // Hashes the key of pair row `row`, `len` bytes, and enters the row
    // QUEUE rows later.  0, or -ENOMEM from the wide list.
    [[nodiscard]] int push(size_t row, const char *key, size_t len) {
        bool wide;
        const uint64_t hash = key_hash(options_, key, len, &wide);
        Pending &p = queue_[queued_++ % QUEUE];
        const int rc = queued_ > QUEUE ? enter_pending(p) : 0;
        p.value = slot_value(row, hash, table_.row_bits);
        const size_t home = home_group(hash, shift_);
        assert(home <= table_.group_mask);
        p.home = static_cast<uint32_t>(home) | (on_wide_list(options_, wide) ? LISTED : 0);
        __builtin_prefetch(table_.slots + home * GROUP_SLOTS, 1);
        return rc;
    }

    // Enters the rows still queued, and counts the rings made.  0, or
    // -ENOMEM from the wide list.
    [[nodiscard]] int flush() {
        for (size_t i = queued_ > QUEUE ? queued_ - QUEUE : 0; i < queued_; i++) {
            if (int rc = enter_pending(queue_[i % QUEUE]); rc != 0) return rc;
        }
        queued_ = 0;
        handle_->index.used += rings_;
        return 0;
    }

    // Rows entered into the ring of an earlier row.
    size_t joined() const { return entered_ - rings_; }

private:
    static constexpr size_t QUEUE = 16;
    static constexpr uint32_t LISTED = uint32_t{1} << 31;  // the key goes to the wide list
    struct Pending {
        uint32_t value;
        uint32_t home;  // below 2^27 (the table has at most 2^31 slots), and LISTED
    };
    struct RowAt {
        const zel_handle *handle;
        zel_entry &operator()(size_t r) const { return row_entry(handle, r); }
    };

    int enter_pending(const Pending &p) {
        const size_t row = (p.value & ((uint32_t{1} << table_.row_bits) - 1)) - 1;
        entered_++;
        if (!enter_row(table_, row, p.value, p.home & ~LISTED, (p.home & LISTED) != 0)) return 0;
        rings_++;
        return list_ && (p.home & LISTED) ? list_wide(&handle_->index, row) : 0;
    }

    zel_handle *handle_;
    SlotTable<RowAt> table_;
    uint32_t shift_;
    uint32_t options_;
    bool list_;
    size_t queued_ = 0;
    size_t entered_ = 0;
    size_t rings_ = 0;
    Pending queue_[QUEUE];
};

// Enters every pair row of the handle, in row order, into a new table of
// `slots` slots.  With `first` the wide list is still empty, and is filled
// too, and the resume table is made if rows share rings: these alone can
// fail once the table is made.  Otherwise both are kept, and the resume
// places found again.
int fill_slots(zel_handle *handle, size_t slots, bool first) {
    zel_index *ix = &handle->index;
    const size_t rows = handle->entry_count + handle->added_count;
    if (int rc = new_slots(ix, slots, rows); rc != 0) return rc;
    // The rows' key lengths go as the rows are entered.
    const bool lengths = ix->key_lengths;
    ix->key_lengths = false;
    RowFeeder feeder(handle, first);
    for (size_t r = 0; r < rows; r++) {
        const zel_entry &e = row_entry(handle, r);
        if (e.flags & ENTRY_TEXT) continue;
        const bool known = lengths && r < handle->entry_count && e.next != KEY_LENGTH_UNKNOWN;
        assert(!known || e.next == strlen(e.key));
        if (int rc = feeder.push(r, e.key, known ? e.next : strlen(e.key)); rc != 0) return rc;
    }
    if (int rc = feeder.flush(); rc != 0) return rc;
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
    if (rows < INDEX_MIN_ROWS || rows >= ROW_LIMIT) {
        handle->index_state.store(INDEX_NONE, std::memory_order_relaxed);
        return 0;
    }
    if (int rc = fill_slots(handle, slots_for(pairs), true); rc != 0) {
        index_free(handle);
        return rc;
    }
    return 0;
}

// The case fold of ASCII byte c, as the index's hash sees it.
constexpr int32_t ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

struct AsciiLowerTable {
    int32_t v[128];
    constexpr AsciiLowerTable() : v() {
        for (int c = 0; c < 128; c++) v[c] = ascii_lower(c);
    }
};
constexpr AsciiLowerTable ASCII_LOWER;

}  // namespace

// Equal tolower() values of two ASCII bytes imply equal ASCII folds: then
// strcasecmp can equate two ASCII keys only if they hash alike.
bool ascii_fold_is_safe_slow(const zel_index *ix) {
#if defined(__GLIBC__)
    const int32_t *lower = *__ctype_tolower_loc();  // the table strcasecmp uses
    if (lower == ix->c_tolower) return true;
    if (memcmp(lower, ASCII_LOWER.v, sizeof ASCII_LOWER.v) == 0) return true;
    auto low = [lower](int c) { return lower[c]; };
#else
    (void)ix;
    auto low = [](int c) { return static_cast<int32_t>(tolower(c)); };
#endif
    // Which ASCII fold first claimed each tolower() value (values of a
    // tolower table lie in -128..255).
    int16_t owner[384];
    for (int16_t &o : owner) o = -1;
    for (int c = 0; c < 128; c++) {
        const int32_t v = low(c);
        if (v < -128 || v > 255) return false;
        int16_t &o = owner[v + 128];
        if (o < 0) {
            o = static_cast<int16_t>(ascii_lower(c));
        } else if (o != ascii_lower(c)) {
            return false;
        }
    }
    return true;
}

int list_wide(zel_index *ix, size_t row) {
    if (int rc = reserve_wide(ix); rc != 0) return rc;
    ix->wide[ix->wide_count++] = static_cast<uint32_t>(row);
    return 0;
}

int index_insert(zel_handle *handle, size_t row, uint64_t hash, bool wide) {
    const bool listed = on_wide_list(handle->options, wide);
    // Room on the list first, so that a failure changes nothing.
    if (listed) {
        if (int rc = reserve_wide(&handle->index); rc != 0) return rc;
    }
    if (enter(handle, row, hash, wide) && listed) return list_wide(&handle->index, row);
    return 0;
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

int index_reserve(zel_handle *handle, bool wide) {
    zel_index *ix = &handle->index;
    const size_t rows = handle->entry_count + handle->added_count + 1;  // with the next
    const bool listed = on_wide_list(handle->options, wide);
    if (ix->slots == nullptr) {
        // Built now if it was due, or once the document has grown enough.
        int rc = build(handle, 2 * rows, rows);
        if (rc == 0 && listed && ix->slots != nullptr) rc = reserve_wide(ix);
        if (rc != 0) {
            index_free(handle);
            return rc;
        }
        if (ix->slots != nullptr) handle->index_state.store(INDEX_BUILT, std::memory_order_relaxed);
        return 0;
    }
    if (rows >= ROW_LIMIT) {
        // Too many rows to number: fall back to linear search for good.
        index_free(handle);
        handle->index_state.store(INDEX_NONE, std::memory_order_relaxed);
        return 0;
    }
    if (listed) {
        if (int rc = reserve_wide(ix); rc != 0) return rc;
    }
    const size_t slots = (ix->group_mask + 1) * GROUP_SLOTS;
    if ((ix->used + 1) > slots / 4 * 3) return fill_slots(handle, 2 * slots, false);
    if (rows >= (size_t{1} << ix->row_bits)) return fill_slots(handle, slots, false);
    return 0;
}

void index_free(zel_handle *handle) {
    zel_index *index = &handle->index;
    free(index->memory);
    free(index->wide);
    free(index->resume);
    *index = zel_index{};
}

}  // namespace zel
