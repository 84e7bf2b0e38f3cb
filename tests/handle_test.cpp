// Memory loaders and unload: what they accept and refuse, what they copy,
// and how they stand up to large or unusual input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "memory_support.hpp"

namespace {

using zeltest::Handle;
using zeltest::Pairs;

// An empty text gives a usable handle with nothing in it, whether or not
// data is null.
TEST(MemoryLoad, LengthZeroGivesAnEmptyHandle) {
    for (const char *data : {static_cast<const char *>(nullptr), "a=1"}) {
        SCOPED_TRACE(data == nullptr ? "null data" : "non-null data");
        Handle h(zel_load_buf(data, 0, ZEL_TRIM_KEYS));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_get_count(h.get()), 0u);
        EXPECT_EQ(zel_get(h.get(), "a"), nullptr);
        EXPECT_EQ(zel_commit(h.get()), 0);
        EXPECT_EQ(zel_set(h.get(), "b", "2"), 0);
        EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"b", "2"}}));
    }
}

// Null data with a nonzero length is refused with EINVAL.
TEST(MemoryLoad, NullDataWithLengthIsRefused) {
    errno = 0;
    EXPECT_EQ(zel_load_buf(nullptr, 1, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const char *list[] = {"k", nullptr};
    errno = 0;
    EXPECT_EQ(zel_load_buf_opt(nullptr, 5, 0, list), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The length, not a NUL, ends the text: bytes after it are not read.
TEST(MemoryLoad, LengthBoundsTheText) {
    const char text[] = "a=1\nb=2";
    Handle h(zel_load_buf(text, 3, 0));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "1"}}));
}

// A NUL byte anywhere in the text is refused with EINVAL (the text could
// not be written back unchanged); nothing stays allocated (checked by the
// leak detector).
TEST(MemoryLoad, NulByteInsideTextIsRefused) {
    const std::string texts[] = {
        std::string("a=1\0b=2", 7), std::string("\0", 1), std::string("a=1\0", 4),
        std::string("\0a=1\n", 5), std::string("# c\n\0\n", 6),
    };
    const char *list[] = {"a", nullptr};
    for (const std::string &t : texts) {
        SCOPED_TRACE(testing::PrintToString(t));
        errno = 0;
        EXPECT_EQ(zel_load_buf(t.data(), t.size(), 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(zel_load_buf_opt(t.data(), t.size(), ZEL_TRIM_VALUES, list), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

// The handle keeps its own copies: the caller's text and verbatim-key list
// may be overwritten and freed as soon as the loader returns.
TEST(MemoryLoad, CallerDataAndListMayBeFreedAtOnce) {
    const std::string source = "a = x \nb = y \n";
    char *data = static_cast<char *>(malloc(source.size()));
    memcpy(data, source.data(), source.size());
    char **list = static_cast<char **>(calloc(2, sizeof *list));
    list[0] = strdup("new");

    Handle h(zel_load_buf_opt(data, source.size(), ZEL_TRIM_KEYS | ZEL_TRIM_VALUES,
                              list));
    ASSERT_NE(h, nullptr);
    memset(data, '#', source.size());
    free(data);
    list[0][0] = 'X';
    free(list[0]);
    free(list);

    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"a", "x"}, {"b", "y"}}));
    // The list still applies to keys set after the load.
    ASSERT_EQ(zel_set(h.get(), "new", "  kept  "), 0);
    ASSERT_EQ(zel_set(h.get(), "other", "  cut  "), 0);
    EXPECT_STREQ(zel_get(h.get(), "new"), "  kept  ");
    EXPECT_STREQ(zel_get(h.get(), "other"), "cut");
}

// A verbatim-key list holding no key behaves as no list at all.
TEST(MemoryLoad, EmptyVerbatimListIsNoList) {
    const char text[] = " k = v \n";
    const char *empty[] = {nullptr};
    Handle h(zel_load_buf_opt(text, strlen(text), ZEL_TRIM_KEYS | ZEL_TRIM_VALUES, empty));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{"k", "v"}}));
    ASSERT_EQ(zel_set(h.get(), "n", " w "), 0);
    EXPECT_STREQ(zel_get(h.get(), "n"), "w");
}

// The file options on a memory handle (the lock, read-only, not waiting)
// have nothing to act on; commit does nothing.
TEST(MemoryLoad, FileOptionsOnMemoryHandleAreHarmless) {
    const char text[] = "a=1\n";
    for (const uint32_t o : {ZEL_LOCK, ZEL_READ_ONLY, ZEL_LOCK | ZEL_READ_ONLY | ZEL_NO_WAIT}) {
        SCOPED_TRACE(o);
        Handle h(zel_load_buf(text, strlen(text), o));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_set(h.get(), "a", "2"), 0);
        EXPECT_EQ(zel_commit(h.get()), 0);
        EXPECT_STREQ(zel_get(h.get(), "a"), "2");
    }
}

// Unloading a null handle is allowed.
TEST(MemoryLoad, UnloadNullReturnsZero) { EXPECT_EQ(zel_unload(nullptr), 0); }

// Large and unusual input is ordinary bytes: no crash, no out-of-bounds
// access (the sanitizer build checks), no leak, and linear time.
TEST(BadInput, VeryLongLines) {
    const size_t big = 8u << 20;
    const std::string value(big, 'v');
    const std::string key(big / 2, 'k');
    const std::string text = "a=" + value + "\n" + std::string(big, 'w') + "\r\n" + key +
                             "=1\r" + "z=" + value;
    Handle h = zeltest::load(text, ZEL_TRIM_VALUES);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h.get()), 3u);
    ASSERT_NE(zel_get(h.get(), "a"), nullptr);
    EXPECT_EQ(zel_get(h.get(), "a"), value);
    EXPECT_STREQ(zel_get(h.get(), key.c_str()), "1");
    EXPECT_EQ(zel_get(h.get(), "z"), value);
    // A longer value for a long line, then a shorter one.
    const std::string longer = value + "+";
    EXPECT_EQ(zel_set(h.get(), "a", longer.c_str()), 0);
    EXPECT_EQ(zel_get(h.get(), "a"), longer);
    EXPECT_EQ(zel_set(h.get(), "a", "s"), 0);
    EXPECT_STREQ(zel_get(h.get(), "a"), "s");
}

// A text of nothing but CR bytes is that many empty lines, split in linear
// time: a scan that looked past each CR for the next LF would take minutes.
TEST(BadInput, OnlyCarriageReturns) {
    const std::string text(4u << 20, '\r');
    const auto start = std::chrono::steady_clock::now();
    Handle h = zeltest::load(text, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(h, nullptr);
    EXPECT_LT(took.count(), 20.0) << "loading 4 MiB of CR took " << took.count() << " s";
    EXPECT_EQ(zel_get_count(h.get()), 0u);
    EXPECT_EQ(zel_get(h.get(), ""), nullptr);
    EXPECT_EQ(zel_set(h.get(), "k", "v"), 0);
    EXPECT_EQ(zeltest::enum_pairs(h.get()), (Pairs{{"k", "v"}}));
}

// Lines ended by CR alone, as old text files have them, are pairs like any
// other.
TEST(BadInput, ManyCrEndedPairs) {
    std::string text;
    const size_t lines = 200'000;
    for (size_t i = 0; i < lines; i++) text += "k" + std::to_string(i) + "=v\r";
    Handle h = zeltest::load(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h.get()), lines);
    EXPECT_STREQ(zel_get(h.get(), ("k" + std::to_string(lines - 1)).c_str()), "v");
}

// Blanks alone hold no pair, trimmed or not.
TEST(BadInput, OnlyBlanks) {
    const std::string text = std::string(1u << 20, ' ') + "\n" + std::string(1000, '\t') +
                             "\r\n \t \t";
    for (uint32_t options : {0u, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES}) {
        SCOPED_TRACE(options);
        Handle h = zeltest::load(text, options);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zel_get_count(h.get()), 0u);
        EXPECT_EQ(zel_get(h.get(), ""), nullptr);
        EXPECT_EQ(zel_get(h.get(), " "), nullptr);
    }
}

// Bytes above 0x7F are ordinary characters: never blanks, never endings.
TEST(BadInput, BytesAbove0x7F) {
    std::string high;
    for (int c = 0x80; c <= 0xFF; c++) high += static_cast<char>(c);
    const std::string key = "\xC3\xA9t\xC3\xA9\xA0";
    const std::string text = key + "=" + high + "\n\x85\xA0=\xA0\x85\n" + high + "\n";
    Handle h = zeltest::load(text, ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zeltest::all_pairs(h.get()), (Pairs{{key, high}, {"\x85\xA0", "\xA0\x85"}}));
    EXPECT_EQ(zel_get(h.get(), key.c_str()), high);
    EXPECT_EQ(zel_set(h.get(), key.c_str(), "\xFF\xFE"), 0);
    EXPECT_STREQ(zel_get(h.get(), key.c_str()), "\xFF\xFE");
}

// A few million lines of every kind load, count and enumerate.
TEST(BadInput, MillionsOfLines) {
    const size_t lines = 3'000'000;
    const char *const endings[] = {"\n", "\r", "\r\n"};
    std::string text;
    text.reserve(lines * 10);
    size_t pairs = 0;
    for (size_t i = 0; i < lines; i++) {
        if (i % 10 == 9) {
            text += "# note";
        } else {
            text += "k" + std::to_string(i) + "=" + std::to_string(i % 7);
            pairs++;
        }
        text += endings[i % 3];
    }
    Handle h = zeltest::load(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zel_get_count(h.get()), pairs);
    EXPECT_STREQ(zel_get(h.get(), "k0"), "0");
    EXPECT_EQ(zel_get(h.get(), ("k" + std::to_string(lines - 1)).c_str()), nullptr);
    EXPECT_STREQ(zel_get(h.get(), ("k" + std::to_string(lines - 2)).c_str()),
                 std::to_string((lines - 2) % 7).c_str());

    zel_item *items = nullptr;
    ASSERT_EQ(zel_get_all(h.get(), &items), pairs);
    EXPECT_STREQ(items[pairs - 1].key, ("k" + std::to_string(lines - 2)).c_str());
    zel_free_items(items);

    zel_enum *cursor = zel_enum_init(h.get());
    ASSERT_NE(cursor, nullptr);
    zel_item *item = nullptr;
    size_t walked = 0;
    while (zel_enum_next(cursor, &item) == 0) walked++;
    zel_enum_end(cursor);
    EXPECT_EQ(walked, pairs);
}

}  // namespace
