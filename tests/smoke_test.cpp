/*
 * Loads a small text from memory with trimming, then checks a lookup ignoring case, a set and the
 * pair count.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zel.h"

TEST(Smoke, LoadGetSet) {
    const char text[] = "# c\na = 1\r\nb=2";
    zel_handle *h = zel_load_buf(text, strlen(text), ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zel_get(h, "A"), "1");
    EXPECT_EQ(zel_set(h, "b", "22"), 0);
    EXPECT_STREQ(zel_get(h, "b"), "22");
    EXPECT_EQ(zel_get_count(h), 2u);
    zel_unload(h);
}
