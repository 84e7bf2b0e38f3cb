// Large blocks: the text and the line table of a large document lie in
// memory advised for huge pages; a small document's do not.  Seen in the
// flags the kernel lists for each mapping in /proc/self/smaps ("hg" for a
// range advised MADV_HUGEPAGE).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "fixture.hpp"
#include "memory_support.hpp"

namespace {

using zeltest::Handle;

// The flags of the mapping that holds `p`, as /proc/self/smaps lists them;
// empty when no mapping holds it.
std::string vm_flags_at(const void *p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return "";
}

bool advised(const void *p) { return vm_flags_at(p).find(" hg ") != std::string::npos; }

// The row of the enumeration's n-th pair: the item is the row itself.
const zel_item *nth_row(zel_handle *h, size_t n) {
    zel_enum *cursor = zel_enum_init(h);
    zel_item *item = nullptr;
    for (size_t i = 0; i <= n; i++) {
        if (zel_enum_next(cursor, &item) != 0) item = nullptr;
    }
    zel_enum_end(cursor);
    return item;
}

TEST(LargeBlocks, LargeDocumentsAskForHugePagesSmallOnesDoNot) {
    struct stat st;
    if (stat("/sys/kernel/mm/transparent_hugepage", &st) != 0) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    // The small one first, before any large block has come and gone.
    Handle small = zeltest::load("a=1\nb=2\n");
    ASSERT_NE(small, nullptr);
    ASSERT_NE(vm_flags_at(zel_get(small.get(), "b")), "");
    EXPECT_FALSE(advised(zel_get(small.get(), "b")));

    // 400,000 lines: a text of 4.4 MB and a table of 9.6 MB.
    std::string text;
    char line[32];
    for (int i = 0; i < 400000; i++) {
        snprintf(line, sizeof line, "k%06d=v%d\n", i, i % 10);
        text += line;
    }
    const fixture::TempFile file(text);
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file loader" : "memory loader");
        Handle large(from_file ? zel_load(file.path.c_str(), ZEL_READ_ONLY)
                               : zel_load_buf(text.data(), text.size(), 0));
        ASSERT_NE(large, nullptr);
        const char *value = zel_get(large.get(), "k200000");
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, "v0");
        EXPECT_TRUE(advised(value)) << vm_flags_at(value);
        const zel_item *row = nth_row(large.get(), 200000);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->key, "k200000");
        EXPECT_TRUE(advised(row)) << vm_flags_at(row);
    }
}

}  // namespace
