// Helpers shared by the tests of the in-memory library: a handle that
// unloads itself, and the visible pairs as seen by zel_get_all and by an
// enumeration.
#ifndef ZEL_TESTS_MEMORY_SUPPORT_HPP
#define ZEL_TESTS_MEMORY_SUPPORT_HPP

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

namespace zeltest {

struct Unloader {
    void operator()(zel_handle *h) const { zel_unload(h); }
};
using Handle = std::unique_ptr<zel_handle, Unloader>;

using Pair = std::pair<std::string, std::string>;
using Pairs = std::vector<Pair>;

// Loads `text` (all of it, NUL bytes included) into a new handle.
inline Handle load(const std::string &text, uint32_t options = 0,
                   const std::vector<const char *> &verbatim = {}) {
    if (verbatim.empty()) {
        return Handle(zel_load_buf(text.data(), text.size(), options));
    }
    std::vector<const char *> list(verbatim);
    list.push_back(nullptr);
    return Handle(zel_load_buf_opt(text.data(), text.size(), options, list.data()));
}

// The visible pairs in the order zel_get_all gives them.
inline Pairs all_pairs(const zel_handle *h) {
    zel_item *items = nullptr;
    const size_t n = zel_get_all(h, &items);
    Pairs out;
    for (size_t i = 0; i < n; i++) out.emplace_back(items[i].key, items[i].value);
    zel_free_items(items);
    return out;
}

// The visible pairs in the order a fresh enumeration walks them.
inline Pairs enum_pairs(zel_handle *h) {
    Pairs out;
    zel_enum *cursor = zel_enum_init(h);
    if (cursor == nullptr) {
        ADD_FAILURE() << "zel_enum_init returned null";
        return out;
    }
    zel_item *item = nullptr;
    int rc;
    while ((rc = zel_enum_next(cursor, &item)) == 0) out.emplace_back(item->key, item->value);
    EXPECT_EQ(rc, 1) << "the walk ended with an error";
    zel_enum_end(cursor);
    return out;
}

// Names each instance of a parameterised test after its row's `name`:
// INSTANTIATE_TEST_SUITE_P(Rows, SomeTest, testing::ValuesIn(rows), zeltest::RowName()).
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row> &info) const {
        return info.param.name;
    }
};

}  // namespace zeltest

#endif  // ZEL_TESTS_MEMORY_SUPPORT_HPP
