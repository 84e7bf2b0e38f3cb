// The record of the key index that a handle holds by value (zel_index),
// and nothing else: internal.hpp includes it for the handle's member, and
// the index (index.hpp, index.cpp) fills it in.  How its slots are laid
// out and read is drawn in index.hpp.
#ifndef ZEL_INDEX_RECORD_HPP
#define ZEL_INDEX_RECORD_HPP

#include <cstddef>
#include <cstdint>

// The key index of a handle: an open-addressing table of the pair rows,
// each slot for a ring of copies of one key (rows whose keys have the same
// bytes), built at the second lookup of a document with enough lines and
// kept up to date by every edit (probe.hpp, "When the index is built").
// All fields are zero when there is none.
struct zel_index {
    const int *c_tolower;   // the C locale's tolower() table, which never changes
    uint32_t *slots;        // groups of GROUP_SLOTS slots, each filled from its
                            // start: tag << row_bits | (ring's last row + 1)
    uint8_t *fill;          // how many slots of each group are filled
    void *memory;           // the allocation that holds both, slots aligned in it
    size_t group_mask;      // groups - 1 (a power of two)
    uint32_t shift;         // 32 - log2(groups): the hash's top bits pick the home group
    uint32_t row_bits;      // low bits of a slot that hold row + 1; the tag, low
                            // bits of the key's hash, fills the rest
    size_t used;            // filled slots: rings
    uint32_t *resume;       // for the first row of each ring of loaded rows:
    size_t resume_count;    // where the search for its first visible row
                            // resumes (probe.hpp); made only when rings grow
    // How keys hash, fixed at the first build until the index is freed:
    bool exact;             // keys compare byte for byte (ZEL_CASE_SENSITIVE)
    bool hashing;           // seed and fold are set
    bool fold_fits;         // fold folds ASCII as the hash's words do (the
                            // locale folds ASCII as plain ASCII does), and
                            // strcasecmp folds bytes as `lower` does
    bool fold_is_c;         // lower is the C locale's table
    uint64_t seed[2];       // the secret the hash is keyed with, drawn afresh
    uint8_t fold[256];      // each byte's class under `lower`
    int32_t lower[256];     // tolower() of each byte in the locale of that build
    size_t wide_rows;       // rows entered whose key or section name has a byte
                            // above 0x7F, in a case-insensitive handle
    // The section names (sections.cpp), in a handle with headers: for each
    // name, by the bytes of its headers, its last block; 0 marks a free cell.
    uint32_t *names;
    size_t names_mask;      // cells - 1 (a power of two)
    size_t names_used;
};

#endif  // ZEL_INDEX_RECORD_HPP
