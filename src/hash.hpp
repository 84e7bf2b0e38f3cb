// The key index's hash (index.cpp says why it is keyed and folded as it
// is): the words of a key mixed under the handle's case rule, keyed with the
// index's secret.  Used by index.hpp, probe.hpp and sections.cpp; it knows
// the index's record and the option bits, nothing of the document.
#ifndef ZEL_HASH_HPP
#define ZEL_HASH_HPP

#include "index_record.hpp"
#include "zel.h"

namespace zel {

namespace hash {
// A 1 in every byte of a word: times a byte, that byte in every lane.
constexpr uint64_t BYTES = 0x0101010101010101ull;
constexpr uint64_t HIGHS = BYTES * 0x80;
constexpr uint64_t MUL1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t MUL2 = 0xD6E8FEB86659FD93ull;
// The start of a section name's hash, so that it differs from the hash of
// a key of the same bytes.
constexpr uint64_t SECTION_START = 0x8BB84B93962EACC9ull;

// OR-ed into each word of a key to fold case: bit 0x20 of every byte set
// makes every ASCII capital its small letter.  A few other bytes merge too
// ("@" with "`", "[" with "{", control bytes with punctuation): harmless in
// a hash whose candidates are always confirmed, and one OR instead of a
// range test per byte.
constexpr uint64_t FOLD = BYTES * 0x20;

inline uint64_t load64(const char *p) {
    uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
}

inline uint64_t load32(const char *p) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}

// The 128-bit product of a and b folded to 64 bits: every bit of the result
// depends on every bit of both.
inline uint64_t mix(uint64_t a, uint64_t b) {
    __extension__ typedef unsigned __int128 u128;
    const u128 p = static_cast<u128>(a) * b;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// A key's bytes as they are.
struct PlainBytes {
    uint64_t word(const char *p) const { return load64(p); }
    uint64_t half(const char *p) const { return load32(p); }
    uint64_t byte(const char *p) const { return static_cast<unsigned char>(*p); }
};

// A key's bytes each replaced by its class under the index's locale fold
// (zel_index::fold), for keys with a byte above 0x7F.
struct FoldedBytes {
    const uint8_t *fold;
    uint64_t byte(const char *p) const { return fold[static_cast<unsigned char>(*p)]; }
    uint64_t half(const char *p) const {
        return byte(p) | byte(p + 1) << 8 | byte(p + 2) << 16 | byte(p + 3) << 24;
    }
    uint64_t word(const char *p) const { return half(p) | half(p + 4) << 32; }
};

// The words of `len` bytes of key mixed into `h`: whole words, then the last
// bytes as one (overlapping) word, so that every byte is read at least once
// and nothing beyond the key.  Each word is OR-ed with `fold` and keyed with
// `k`, a secret of the handle, before it is mixed.  `*seen` gathers the
// bits of the words as read.
template <typename Bytes>
inline uint64_t mix_words(uint64_t h, uint64_t k, uint64_t fold, const char *key, size_t len,
                          const Bytes &bytes, uint64_t *seen) {
    size_t i = 0;
    for (; i + 8 < len; i += 8) {
        const uint64_t w = bytes.word(key + i);
        *seen |= w;
        h = mix((w | fold) ^ k, h ^ MUL1);
    }
    uint64_t w;
    if (len >= 8) {
        w = bytes.word(key + len - 8);
    } else if (len >= 4) {
        w = bytes.half(key) | bytes.half(key + len - 4) << 32;
    } else if (len > 0) {
        w = bytes.byte(key) | bytes.byte(key + len / 2) << 8 | bytes.byte(key + len - 1) << 16;
    } else {
        w = 0;
    }
    *seen |= w;
    return mix((w | fold) ^ k, h ^ MUL2);
}

// mix_words again for a key with a byte above 0x7F in a case-insensitive
// handle.  Out of line: such keys are few.
[[gnu::noinline]] uint64_t mix_folded(uint64_t h, uint64_t k, const uint8_t *fold,
                                      const char *key, size_t len);
}  // namespace hash

// The hash of `len` bytes of key, started from `start` (a section's salt, or
// SECTION_START for a section's name), under the handle's case rule and
// keyed with the index's secret (zel_index::seed), so that no text made
// without it can make keys collide.  Unless ZEL_CASE_SENSITIVE, keys that
// strcasecmp finds equal in the locale the index was built in hash alike:
// ASCII letters are folded in the words, and a key with a byte above 0x7F
// is hashed again with every byte replaced by its class in that locale
// (index.cpp says why).  `*wide` is set when a byte is above 0x7F.  Inline:
// a build hashes every key of the document.
inline uint64_t key_hash(const zel_index *ix, uint32_t options, uint64_t start,
                         const char *key, size_t len, bool *wide) {
    using namespace hash;
    const bool exact = options & ZEL_CASE_SENSITIVE;
    const uint64_t h0 = ix->seed[0] ^ start ^ (len + 1) * MUL1;
    uint64_t seen = 0;
    uint64_t h = mix_words(h0, ix->seed[1], exact ? 0 : FOLD, key, len, PlainBytes{}, &seen);
    *wide = (seen & HIGHS) != 0;
    if (__builtin_expect(*wide && !exact, 0)) h = mix_folded(h0, ix->seed[1], ix->fold, key, len);
    return mix(h, ix->seed[0] ^ MUL2);
}

// The salt of a section's rows: 0 for the section "" (so that the rows of a
// document without headers hash as keys alone, and stay where they are when
// a header is added), else the hash of its name.  `*wide` as for key_hash.
inline uint64_t section_salt(const zel_index *ix, uint32_t options, const char *name,
                             size_t len, bool *wide) {
    if (len == 0) {
        *wide = false;
        return 0;
    }
    return key_hash(ix, options, hash::SECTION_START, name, len, wide);
}

}  // namespace zel

#endif  // ZEL_HASH_HPP
