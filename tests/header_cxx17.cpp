// The public header as a C++17 program sees it: included twice, its
// functions with C linkage at their declared types.  Built with -pedantic
// -Werror, so any warning fails the build.
#include "zel.h"
#include "zel.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&zel_load_buf_opt),
                             zel_handle *(*)(const char *, size_t, uint32_t, const char *const *)>);
static_assert(std::is_same_v<decltype(&zel_load_buf),
                             zel_handle *(*)(const char *, size_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&zel_load_opt),
                             zel_handle *(*)(const char *, uint32_t, const char *const *)>);
static_assert(std::is_same_v<decltype(&zel_load), zel_handle *(*)(const char *, uint32_t)>);
static_assert(std::is_same_v<decltype(&zel_unload), int (*)(zel_handle *)>);
static_assert(std::is_same_v<decltype(&zel_get), const char *(*)(const zel_handle *, const char *)>);
static_assert(std::is_same_v<decltype(&zel_get_count), size_t (*)(const zel_handle *)>);
static_assert(std::is_same_v<decltype(&zel_get_all), size_t (*)(const zel_handle *, zel_item **)>);
static_assert(std::is_same_v<decltype(&zel_free_items), void (*)(zel_item *)>);
static_assert(std::is_same_v<decltype(&zel_set), int (*)(zel_handle *, const char *, const char *)>);
static_assert(std::is_same_v<decltype(&zel_set_batch), int (*)(zel_handle *, const zel_item *, size_t)>);
static_assert(std::is_same_v<decltype(&zel_unset), int (*)(zel_handle *, const char *)>);
static_assert(std::is_same_v<decltype(&zel_enum_init), zel_enum *(*)(zel_handle *)>);
static_assert(std::is_same_v<decltype(&zel_enum_next), int (*)(zel_enum *, zel_item **)>);
static_assert(std::is_same_v<decltype(&zel_enum_end), int (*)(zel_enum *)>);
static_assert(std::is_same_v<decltype(&zel_commit), int (*)(zel_handle *)>);
static_assert(std::is_same_v<decltype(&zel_set_default_eol), int (*)(zel_handle *, uint32_t)>);

// zel_item is the two strings, key first, laid out as a C caller sees them.
static_assert(std::is_standard_layout_v<zel_item>);
static_assert(offsetof(zel_item, key) == 0);
static_assert(offsetof(zel_item, value) == sizeof(const char *));
static_assert(ZEL_EOL_LF == 0 && ZEL_EOL_CR == 1 && ZEL_EOL_CRLF == 2);

int zel_header_cxx17();
int zel_header_cxx17() {
    const zel_item item{"k", "v"};
    return item.key[0] == 'k' ? static_cast<int>(ZEL_KEEP_EOL) : 0;
}
