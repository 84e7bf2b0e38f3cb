// The key index: an open-addressing hash table of the pair rows, so that
// lookups and adds need not scan both tables.  A slot stands for a ring of
// copies of one key (rows whose keys compare equal: same_copy), linked in row
// order through the word of each row the document lends (index.hpp draws
// both).  The document drives it (probe.hpp, index_feed.cpp): it hands the
// index each pair row to enter, and confirms the candidates a lookup gets
// back.  Slots come in groups
// of one cache line; a key's hash picks its home group, a new ring goes to
// the first empty slot from the start of that group on (into the next group
// when it is full: linear probing over groups), and a lookup reads groups
// from the home one until it meets one with an empty slot.  A copy that
// meets a full group holding a ring of its key joins that ring instead, so
// a key takes at most one group's worth of slots however often it is
// written, and each of its copies costs a step or two: loads and edits are
// linear in the rows whatever the keys' multiplicity.
//
// The index only proposes candidates; every candidate is confirmed, by the
// document, with the very comparison the linear rules use (strcmp, or strcasecmp in the
// caller's current locale), and among the confirmed rows the lowest row
// number wins, rows being numbered entries first, then added.  Rows never
// change their key and are never removed (a deletion is a flag, checked at
// lookup), so the index only ever gains rows.  The rows of a ring compare
// equal in the locale of the build, and, being ASCII when the index answers
// in another locale (below), in that one too, so one comparison confirms
// them all: case variants of a key are one ring, as copies are.  The
// ring's answer is then its first row (for zel_set, deleted rows count) or
// its first visible row (first_visible).  The index is exact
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
// zel_set and zel_set_in add a row only when no row of the section matches
// its key, and in the locale of the build a row of its ring always would;
// zel_add adds copies on purpose, and in another locale, where a lookup
// scans, zel_set may add a row that the build's locale folds onto another.
// An added row joins a ring as its last row, which first_visible allows.
// Only the rings of entries get the place where the search for a visible
// row resumes, made when the rows of entries first share one.  A deleted row that a scan finds and revives may
// lie inside its ring; its revival forgets the resume places
// (index_revived).
// A rebuild may cut the copies of a key into other rings (a larger table
// has more room in the key's group); the resume places are then worked out
// again from the rows.
//
// In a document with headers a row is entered under its key and its
// section: the key's hash starts from its section name's (section_salt),
// and the rows of a ring lie in sections of one name's bytes, so a lookup
// in a section meets only that section's copies of the key however many
// other sections hold it.  The section "" salts with 0, so the rows of a
// document without headers keep their hashes when a header is added.
//
// A slot is 32 bits: its ring's last row + 1 in its low row_bits, and above
// it a tag of the hash's low bits that rules out most other keys without
// reading their rows.
// The table is rebuilt, with the keys hashed again, when it grows and when
// the rows outgrow row_bits.  The hash is keyed with a secret drawn for
// each index from the system's random source, so that no text made in
// advance can make its keys collide.  The candidates:
//
//  - With ZEL_CASE_SENSITIVE, strcmp-equal keys are byte-equal and hash
//    alike: every key is entered.
//  - Otherwise strcasecmp compares tolower() of each byte in the locale of
//    the call, so two keys are equal under it exactly when their bytes'
//    tolower() values are.  The first build copies the current locale's
//    tolower() table (`lower`) and sorts the bytes into classes of equal
//    tolower(); `fold` names each byte's class: an ASCII byte's class by
//    the byte with bit 0x20 set, another byte's by its class's lowest byte,
//    or by the ASCII byte with bit 0x20 set when the class holds one (in
//    tr_TR.ISO-8859-9, 0xDD lowers to 'i', so 0xDD is named 'i').  Keys of
//    ASCII bytes are hashed with bit 0x20 of every byte set (one OR per
//    word, which merges ASCII capitals with their small letters and a few
//    non-letters too: candidates are confirmed anyway), keys with a byte
//    above 0x7F with every byte replaced by its class name: so in that
//    locale strcasecmp-equal keys hash alike, whatever their bytes.  This
//    needs the locale to fold ASCII as plain ASCII does (tolower() never
//    maps two ASCII bytes of different ASCII case classes to the same
//    value; tr_TR, where 'I' lowers to a dotless i, still passes); in a
//    locale that does not, `fold_fits` is false.
//    Each lookup checks that the live tolower() table is the copied one (a
//    pointer compare for the C locale's, else a 1 KiB memcmp).  In another
//    locale the index still answers for an ASCII key when no row entered
//    has a byte above 0x7F and that locale folds ASCII as plain ASCII does
//    (then strcasecmp-equal implies equal ASCII folding), and otherwise the
//    lookup scans linearly.  Nothing is cached between calls, so a change
//    of locale at any time is seen.
#include "index.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <cctype>
#include <clocale>
#include <cstring>
#include <ctime>
#include <locale.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr size_t MIN_SLOTS = GROUP_SLOTS;  // one group

uint32_t shift_for(size_t groups) {
    uint32_t bits = 0;
    while ((size_t{1} << bits) < groups) bits++;
    return 32 - bits;
}

// The C locale's tolower() table: built into the C library, never freed or
// changed, so the index may remember where it is.  (Any other locale's
// table may be freed and its memory reused, so no other is remembered.)
// The __ctype_tolower member is glibc's: index.hpp, above locale_fits,
// says why reading it is safe.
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

// tolower() of each byte in the calling thread's current locale, into
// `lower`; true when it is the C locale's table.
bool current_lower(const zel_index *ix, int32_t lower[256]) {
#if defined(__GLIBC__)
    const int32_t *live = *__ctype_tolower_loc();  // the table strcasecmp uses
    memcpy(lower, live, 256 * sizeof(int32_t));
    return live == ix->c_tolower;
#else
    (void)ix;
    for (int c = 0; c < 256; c++) lower[c] = tolower(c);
    return false;
#endif
}

// The case fold of ASCII byte c, as strcasecmp in plain ASCII sees it.
constexpr int32_t ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

struct AsciiLowerTable {
    int32_t v[128];
    constexpr AsciiLowerTable() : v() {
        for (int c = 0; c < 128; c++) v[c] = ascii_lower(c);
    }
};
constexpr AsciiLowerTable ASCII_LOWER;

// True when equal tolower() values (in `lower`) of two ASCII bytes imply
// equal ASCII folds: then strcasecmp can equate two ASCII keys only if they
// hash alike.
bool folds_ascii_plainly(const int32_t *lower) {
    if (memcmp(lower, ASCII_LOWER.v, sizeof ASCII_LOWER.v) == 0) return true;
    // Which ASCII fold first claimed each tolower() value (values of a
    // tolower table lie in -128..255).
    int16_t owner[384];
    for (int16_t &o : owner) o = -1;
    for (int c = 0; c < 128; c++) {
        const int32_t v = lower[c];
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

// The process's secret, drawn once from the system's random source (or,
// where it gives none, from the clock and the process's addresses).
uint64_t process_secret() {
    static std::atomic<uint64_t> secret{0};
    uint64_t s = secret.load(std::memory_order_relaxed);
    if (s != 0) return s;
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        s = hash::mix(static_cast<uint64_t>(t.tv_nsec) ^ hash::MUL1,
                      static_cast<uint64_t>(t.tv_sec) ^ reinterpret_cast<uintptr_t>(&t) ^
                          static_cast<uint64_t>(getpid()) << 32);
    }
    s |= 1;
    uint64_t none = 0;
    if (!secret.compare_exchange_strong(none, s, std::memory_order_relaxed)) s = none;
    return s;
}

}  // namespace

void start_hashing(zel_index *ix, bool exact) {
    if (ix->hashing) return;
    ix->exact = exact;
    if (ix->c_tolower == nullptr) ix->c_tolower = c_locale_tolower();
    const uint64_t p = process_secret();
    ix->seed[0] = hash::mix(p ^ reinterpret_cast<uintptr_t>(ix), hash::MUL1) | 1;
    ix->seed[1] = hash::mix(ix->seed[0] ^ p, hash::MUL2);
    ix->fold_is_c = current_lower(ix, ix->lower);
    ix->fold_fits = true;
    int16_t first[384];  // the lowest byte of each tolower() value
    for (int16_t &f : first) f = -1;
    for (int c = 0; c < 256; c++) {
        const int32_t v = ix->lower[c];
        if (v < -128 || v > 255) {
            ix->fold_fits = false;
            ix->fold[c] = static_cast<uint8_t>(c);
            continue;
        }
        if (first[v + 128] < 0) first[v + 128] = static_cast<int16_t>(c);
    }
    // A class is named by its lowest ASCII byte with bit 0x20 set, else by
    // its lowest byte: classes are ranked by their lowest bytes, and an
    // ASCII byte is lower than any other.
    for (int c = 0; c < 256; c++) {
        const int32_t v = ix->lower[c];
        if (v < -128 || v > 255) continue;
        const int rep = first[v + 128];
        ix->fold[c] = static_cast<uint8_t>(rep < 0x80 ? rep | 0x20 : rep);
    }
    if (!folds_ascii_plainly(ix->lower)) ix->fold_fits = false;
    // The lookups confirm with strcasecmp, which must then fold as the
    // table does: one that ignores the locale (a sanitizer's) would tell
    // apart two bytes of one class, and a ring holding both would hold a
    // row it does not match.  Each byte above 0x7F of a class of more than
    // one is tried against its class's lowest byte (ASCII capitals and
    // small letters every strcasecmp folds).
    char one[2] = {0, 0}, other[2] = {0, 0};
    for (int c = 0x80; c < 256 && ix->fold_fits; c++) {
        const int32_t v = ix->lower[c];
        if (v < -128 || v > 255 || first[v + 128] == c) continue;
        one[0] = static_cast<char>(c);
        other[0] = static_cast<char>(first[v + 128]);
        if (strcasecmp(one, other) != 0) ix->fold_fits = false;
    }
    ix->hashing = true;
}

namespace {

// Bits that hold row + 1 for every row up to twice `rows`: adds may double
// the document before the slots must be rebuilt for more.
uint32_t row_bits_for(size_t rows) {
    uint32_t bits = 1;
    while ((size_t{1} << bits) <= 2 * rows + 1) bits++;
    return bits;
}

}  // namespace

uint64_t hash::mix_folded(uint64_t h, uint64_t k, const uint8_t *fold, const char *key,
                          size_t len) {
    uint64_t seen = 0;
    return mix_words(h, k, FOLD, key, len, FoldedBytes{fold}, &seen);
}

bool locale_fits_slow(const zel_index *ix, bool wide) {
    int32_t lower[256];
    const bool is_c = current_lower(ix, lower);
    if (ix->fold_fits && (is_c ? ix->fold_is_c : memcmp(lower, ix->lower, sizeof lower) == 0)) {
        return true;
    }
    // Another locale: only ASCII against ASCII, folded as plain ASCII.
    if (wide || ix->wide_rows != 0) return false;
    return is_c || folds_ascii_plainly(lower);
}

size_t slots_for(size_t pairs) {
    size_t n = MIN_SLOTS;
    while (n / 4 * 3 < pairs) n *= 2;
    return n;
}

int new_slots(zel_index *ix, size_t slots, size_t rows) {
    constexpr size_t ALIGN = GROUP_SLOTS * sizeof(uint32_t);
    const size_t groups = slots / GROUP_SLOTS;
    if (slots > (SIZE_MAX - ALIGN) / (sizeof(uint32_t) + 1)) return -ENOMEM;
    void *memory = calloc(1, ALIGN + slots * sizeof(uint32_t) + groups);  // room to align
    if (memory == nullptr) return -ENOMEM;
    // The table starts at a multiple of 64 bytes, so that each group is
    // one cache line; the groups' fill counts follow it.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
    free(ix->memory);
    ix->memory = memory;
    ix->slots = reinterpret_cast<uint32_t *>(at);
    ix->fill = reinterpret_cast<uint8_t *>(ix->slots + slots);
    ix->group_mask = groups - 1;
    ix->shift = shift_for(groups);
    ix->row_bits = row_bits_for(rows);
    ix->used = 0;
    ix->wide_rows = 0;
    return 0;
}

size_t index_room(const zel_index *ix, size_t rows) {
    const size_t slots = (ix->group_mask + 1) * GROUP_SLOTS;
    if ((ix->used + 1) > slots / 4 * 3) return 2 * slots;
    if (rows >= (size_t{1} << ix->row_bits)) return slots;
    return 0;
}

int make_resume(zel_index *ix, size_t rows) {
    if (ix->resume != nullptr) return 0;
    ix->resume = static_cast<uint32_t *>(calloc(rows, sizeof(uint32_t)));
    if (ix->resume == nullptr) return -ENOMEM;
    ix->resume_count = rows;
    return 0;
}

void index_free(zel_index *index) {
    free(index->memory);
    free(index->resume);
    free(index->names);
    *index = zel_index{};
}

}  // namespace zel
