// Built as C++17 and as C++20 with -Wall -Wextra -pedantic -Werror: zel.hpp
// must compile cleanly under both, and its iterator must satisfy the
// standard's forward-iterator requirements.
#include "zel.hpp"

#include <iterator>
#include <type_traits>

#if __cplusplus >= 202002L
#include <concepts>
#include <ranges>
static_assert(std::forward_iterator<zel::document::iterator>);
static_assert(std::ranges::forward_range<zel::document>);
static_assert(std::ranges::forward_range<const zel::document>);
#endif

static_assert(std::is_same_v<std::iterator_traits<zel::document::iterator>::iterator_category,
                             std::forward_iterator_tag>);
static_assert(std::is_nothrow_move_constructible_v<zel::document>);
static_assert(!std::is_copy_constructible_v<zel::document>);

// Uses every member once, so that each is instantiated and checked.
std::size_t zel_hpp_check(const char *path) {
    std::error_code ec;
    zel::document doc = zel::document::open(path, ZEL_LOCK, {"k"}, ec);
    if (ec) doc = zel::document::parse("k=v\n", ZEL_TRIM_KEYS);
    std::size_t n = doc.size();
    if (auto v = doc.get("k")) n += v->size();
    if (doc.set("k", "w") || doc.unset("x") || doc.set_default_eol(zel::eol::crlf) || doc.commit())
        n++;
    for (const zel_item &item : doc) n += *item.key != '\0';
    for (auto it = doc.begin(); it != doc.end(); it++) n += it->value != nullptr;
    zel::document other = std::move(doc);
    doc = zel::document(other.release());
    return n + doc.empty();
}
