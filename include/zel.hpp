// zel.hpp - the C++ layer over zel.h, header-only (C++17 or later).
//
//   auto doc = zel::document::open("app.conf", ZEL_LOCK | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES |
//                                                  ZEL_KEEP_LAYOUT);
//   if (auto port = doc.get("port")) std::cout << *port << '\n';
//   if (auto ec = doc.set("port", "9090")) { /* ec.message() */ }
//   for (const zel_item &item : doc) std::cout << item.key << '=' << item.value << '\n';
//   if (auto ec = doc.commit()) { /* the file still holds a complete document */ }
//
// With ZEL_SECTIONS, doc.get("mysqld", "port"), doc.set("mysqld", "port",
// "3307") and doc.unset("client", "port") work within one section, and an
// iterator's section() names the section of its pair.  doc.add("After",
// "b.service") adds another copy of a key; doc.copies_of("After", ec) walks
// them, and can set or unset each.
//
// A zel::document owns one zel_handle and unloads it (releasing the lock) in
// its destructor.  It can be moved, not copied.  Failures are std::error_code
// values in std::generic_category() made from the library's negated errno;
// open and parse also come as throwing variants (std::system_error).  All
// string_views and items handed out point into the document and follow the
// lifetime rules of zel.h: valid until that value is replaced or the document
// is destroyed.
#ifndef ZEL_HPP
#define ZEL_HPP

#include "zel.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zel {

// Line endings for document::set_default_eol.
enum class eol : std::uint32_t {
    lf = ZEL_EOL_LF,
    cr = ZEL_EOL_CR,
    crlf = ZEL_EOL_CRLF,
};

// Keys whose values are never trimmed (see ZEL_TRIM_VALUES).
using key_list = std::vector<std::string>;

namespace detail {

inline std::error_code from_result(int rc) noexcept {
    return rc == 0 ? std::error_code() : std::error_code(-rc, std::generic_category());
}

// The C API takes NUL-terminated keys; a key or value holding a NUL byte
// could not be passed whole, so it is refused rather than cut short.
inline bool has_nul(std::string_view s) noexcept {
    return s.find('\0') != std::string_view::npos;
}

// `s` with each NUL byte written as \0, for a message that is a C string.
inline std::string shown(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\0') {
            out += "\\0";
        } else {
            out += c;
        }
    }
    return out;
}

// A null-terminated array of pointers into `keys`, or empty for no list.
inline std::vector<const char *> c_key_list(const key_list &keys) {
    std::vector<const char *> list;
    if (keys.empty()) return list;
    list.reserve(keys.size() + 1);
    for (const std::string &k : keys) list.push_back(k.c_str());
    list.push_back(nullptr);
    return list;
}

// A loader's null return as an error code (never 0): the loaders leave the
// reason in errno.  Read at once, before anything else can change it.
inline std::error_code load_failure() noexcept {
    const int err = errno;
    return std::error_code(err != 0 ? err : ENOMEM, std::generic_category());
}

}  // namespace detail

class document {
public:
    // A forward iterator over the visible pairs, in the order of
    // zel_get_all.  Each iterator owns its own zel_enum cursor, so copies
    // advance independently; a copy replays the walk up to the same pair,
    // which costs time linear in its position.  Dereferencing gives the
    // handle's own row, so two iterators at one pair yield the same object.
    // Edits of the document take effect on the rest of a walk as with
    // zel_enum_next; copying an iterator after an edit replays the new walk.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = zel_item;
        using difference_type = std::ptrdiff_t;
        using pointer = const zel_item *;
        using reference = const zel_item &;

        iterator() noexcept = default;
        iterator(const iterator &other) : handle_(other.handle_), steps_(other.steps_) {
            if (other.item_ != nullptr) replay();
        }
        iterator(iterator &&other) noexcept
            : handle_(std::exchange(other.handle_, nullptr)),
              cursor_(std::exchange(other.cursor_, nullptr)),
              item_(std::exchange(other.item_, nullptr)),
              steps_(std::exchange(other.steps_, 0)) {}
        iterator &operator=(const iterator &other) {
            if (this != &other) {
                iterator copy(other);
                swap(copy);
            }
            return *this;
        }
        iterator &operator=(iterator &&other) noexcept {
            iterator moved(std::move(other));
            swap(moved);
            return *this;
        }
        ~iterator() {
            if (cursor_ != nullptr) (void)zel_enum_end(cursor_);
        }

        reference operator*() const noexcept { return *item_; }
        pointer operator->() const noexcept { return item_; }

        // The section of the pair (zel_enum_section): "" before the first
        // header and in a document loaded without ZEL_SECTIONS; empty too
        // for end().
        std::string_view section() const noexcept {
            const char *name = cursor_ != nullptr ? zel_enum_section(cursor_) : nullptr;
            return name != nullptr ? std::string_view(name) : std::string_view();
        }

        iterator &operator++() {
            step();
            return *this;
        }
        iterator operator++(int) {
            iterator before(*this);
            step();
            return before;
        }

        // Rows are visited once each, so the row identifies the position;
        // every past-the-end iterator holds no row.
        friend bool operator==(const iterator &a, const iterator &b) noexcept {
            return a.item_ == b.item_;
        }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept {
            return !(a == b);
        }

        void swap(iterator &other) noexcept {
            std::swap(handle_, other.handle_);
            std::swap(cursor_, other.cursor_);
            std::swap(item_, other.item_);
            std::swap(steps_, other.steps_);
        }

    private:
        friend class document;

        explicit iterator(zel_handle *handle) : handle_(handle) {
            if (handle_ == nullptr) return;
            cursor_ = zel_enum_init(handle_);
            if (cursor_ == nullptr) throw std::bad_alloc();
            advance();
        }

        // Moves the cursor to the next pair; at the end the cursor is freed
        // and the iterator equals end().
        void advance() {
            zel_item *next = nullptr;
            if (zel_enum_next(cursor_, &next) == 0) {
                item_ = next;
                return;
            }
            (void)zel_enum_end(cursor_);
            cursor_ = nullptr;
            item_ = nullptr;
        }

        void step() {
            if (cursor_ == nullptr) return;
            steps_++;
            advance();
        }

        // A fresh cursor moved to the same pair as the one copied.
        void replay() {
            cursor_ = zel_enum_init(handle_);
            if (cursor_ == nullptr) throw std::bad_alloc();
            advance();
            for (std::size_t i = 0; i < steps_ && cursor_ != nullptr; i++) advance();
        }

        zel_handle *handle_ = nullptr;
        zel_enum *cursor_ = nullptr;
        zel_item *item_ = nullptr;
        std::size_t steps_ = 0;  // pairs passed before item_
    };
    using const_iterator = iterator;

    // A walk of the visible copies of one key (zel_enum_key), which can
    // change or remove the copy it handed out last.  Move-only; it ends its
    // cursor.  Made by copies_of and pairs_in; lines() makes one over every
    // line (zel_enum_lines), which hands out lines that are no pair with a
    // null value, tells which of them are section headers, and can remove
    // them and insert a pair after them.
    class key_walk {
    public:
        key_walk() noexcept = default;
        key_walk(key_walk &&other) noexcept : cursor_(std::exchange(other.cursor_, nullptr)) {}
        key_walk &operator=(key_walk &&other) noexcept {
            if (this != &other) {
                end();
                cursor_ = std::exchange(other.cursor_, nullptr);
            }
            return *this;
        }
        key_walk(const key_walk &) = delete;
        key_walk &operator=(const key_walk &) = delete;
        ~key_walk() { end(); }

        // False for a walk that could not be made.
        explicit operator bool() const noexcept { return cursor_ != nullptr; }

        // The next copy (the document's own row, as with iterators), or
        // null once none is left.
        const zel_item *next() noexcept {
            zel_item *item = nullptr;
            if (cursor_ == nullptr || zel_enum_next(cursor_, &item) != 0) return nullptr;
            return item;
        }

        // The section of the copy handed out last (zel_enum_section).
        std::string_view section() const noexcept {
            const char *name = cursor_ != nullptr ? zel_enum_section(cursor_) : nullptr;
            return name != nullptr ? std::string_view(name) : std::string_view();
        }

        // Whether the line handed out last is a section header
        // (zel_enum_is_header): only on a walk of every line of a document
        // with ZEL_SECTIONS; false before the first line and on the walks
        // of pairs.
        bool is_header() const noexcept {
            return cursor_ != nullptr && zel_enum_is_header(cursor_) == 1;
        }

        // zel_enum_set and zel_enum_unset on the copy handed out last.
        [[nodiscard]] std::error_code set(std::string_view value) {
            if (detail::has_nul(value)) return std::make_error_code(std::errc::invalid_argument);
            return detail::from_result(zel_enum_set(cursor_, std::string(value).c_str()));
        }
        [[nodiscard]] std::error_code unset() noexcept {
            return detail::from_result(zel_enum_unset(cursor_));
        }

        // zel_enum_insert: a pair right after the line handed out last, on
        // a walk of every line (EINVAL on the others).
        [[nodiscard]] std::error_code insert(std::string_view key, std::string_view value) {
            if (detail::has_nul(key) || detail::has_nul(value))
                return std::make_error_code(std::errc::invalid_argument);
            return detail::from_result(
                zel_enum_insert(cursor_, std::string(key).c_str(), std::string(value).c_str()));
        }

    private:
        friend class document;
        explicit key_walk(zel_enum *cursor) noexcept : cursor_(cursor) {}
        void end() noexcept {
            if (cursor_ != nullptr) (void)zel_enum_end(std::exchange(cursor_, nullptr));
        }
        zel_enum *cursor_ = nullptr;
    };

    // An empty document (no handle), as left behind by a move.
    document() noexcept = default;
    // Takes ownership of a handle from the C API (may be null).
    explicit document(zel_handle *handle) noexcept : handle_(handle) {}

    document(const document &) = delete;
    document &operator=(const document &) = delete;
    document(document &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    document &operator=(document &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~document() { reset(); }

    // Loads a file (zel_load_opt), with the options as given: ZEL_READ_ONLY
    // makes commit() fail with EBADF, ZEL_NO_WAIT makes a load that would
    // wait for the lock fail with EWOULDBLOCK.  A failure's code is the
    // loader's errno (ENOENT, EACCES, EISDIR, EINVAL, EWOULDBLOCK, ENOMEM,
    // ...); a path holding a NUL byte names no file and fails with EINVAL.
    static document open(const std::string &path, std::uint32_t options,
                         const key_list &verbatim_keys, std::error_code &ec) noexcept {
        ec.clear();
        if (detail::has_nul(path)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return document();
        }
        try {
            const std::vector<const char *> list = detail::c_key_list(verbatim_keys);
            errno = 0;
            zel_handle *h =
                zel_load_opt(path.c_str(), options, list.empty() ? nullptr : list.data());
            if (h == nullptr) ec = detail::load_failure();
            return document(h);
        } catch (const std::bad_alloc &) {
            ec = std::make_error_code(std::errc::not_enough_memory);
            return document();
        }
    }
    static document open(const std::string &path, std::uint32_t options,
                         std::error_code &ec) noexcept {
        return open(path, options, key_list(), ec);
    }
    static document open(const std::string &path, std::uint32_t options = 0,
                         const key_list &verbatim_keys = key_list()) {
        std::error_code ec;
        document doc = open(path, options, verbatim_keys, ec);
        if (ec) throw std::system_error(ec, "cannot load " + detail::shown(path));
        return doc;
    }

    // Loads text from memory (zel_load_buf_opt).  Fails with EINVAL when the
    // text holds a NUL byte, ENOMEM when memory runs out.
    static document parse(std::string_view text, std::uint32_t options,
                          const key_list &verbatim_keys, std::error_code &ec) noexcept {
        ec.clear();
        try {
            const std::vector<const char *> list = detail::c_key_list(verbatim_keys);
            errno = 0;
            zel_handle *h = zel_load_buf_opt(text.data(), text.size(), options,
                                             list.empty() ? nullptr : list.data());
            if (h == nullptr) ec = detail::load_failure();
            return document(h);
        } catch (const std::bad_alloc &) {
            ec = std::make_error_code(std::errc::not_enough_memory);
            return document();
        }
    }
    static document parse(std::string_view text, std::uint32_t options,
                          std::error_code &ec) noexcept {
        return parse(text, options, key_list(), ec);
    }
    static document parse(std::string_view text, std::uint32_t options = 0,
                          const key_list &verbatim_keys = key_list()) {
        std::error_code ec;
        document doc = parse(text, options, verbatim_keys, ec);
        if (ec) throw std::system_error(ec, "cannot parse text");
        return doc;
    }

    // True when the document holds a handle.
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    zel_handle *handle() const noexcept { return handle_; }
    // Gives up ownership: the caller must zel_unload the result.
    zel_handle *release() noexcept { return std::exchange(handle_, nullptr); }

    // The value of the first visible pair whose key matches, or nothing.
    std::optional<std::string_view> get(std::string_view key) const {
        if (detail::has_nul(key)) return std::nullopt;
        const char *value = zel_get(handle_, std::string(key).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    }

    [[nodiscard]] std::error_code set(std::string_view key, std::string_view value) {
        if (detail::has_nul(key) || detail::has_nul(value))
            return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(
            zel_set(handle_, std::string(key).c_str(), std::string(value).c_str()));
    }

    // Succeeds also when no pair matched.
    [[nodiscard]] std::error_code unset(std::string_view key) {
        if (detail::has_nul(key)) return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(zel_unset(handle_, std::string(key).c_str()));
    }

    // The same within one section of a document loaded with ZEL_SECTIONS
    // (zel_get_in, zel_set_in, zel_unset_in): "" is the section before the
    // first header.  Without the option they find nothing and fail with
    // EINVAL.
    std::optional<std::string_view> get(std::string_view section, std::string_view key) const {
        if (detail::has_nul(section) || detail::has_nul(key)) return std::nullopt;
        const char *value =
            zel_get_in(handle_, std::string(section).c_str(), std::string(key).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    }

    [[nodiscard]] std::error_code set(std::string_view section, std::string_view key,
                                      std::string_view value) {
        if (detail::has_nul(section) || detail::has_nul(key) || detail::has_nul(value))
            return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(zel_set_in(handle_, std::string(section).c_str(),
                                              std::string(key).c_str(),
                                              std::string(value).c_str()));
    }

    [[nodiscard]] std::error_code unset(std::string_view section, std::string_view key) {
        if (detail::has_nul(section) || detail::has_nul(key))
            return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(
            zel_unset_in(handle_, std::string(section).c_str(), std::string(key).c_str()));
    }

    // A pair added whether or not the key is there (zel_add, zel_add_in),
    // written after the key's last copy.
    [[nodiscard]] std::error_code add(std::string_view key, std::string_view value) {
        if (detail::has_nul(key) || detail::has_nul(value))
            return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(
            zel_add(handle_, std::string(key).c_str(), std::string(value).c_str()));
    }
    [[nodiscard]] std::error_code add(std::string_view section, std::string_view key,
                                      std::string_view value) {
        if (detail::has_nul(section) || detail::has_nul(key) || detail::has_nul(value))
            return std::make_error_code(std::errc::invalid_argument);
        return detail::from_result(zel_add_in(handle_, std::string(section).c_str(),
                                              std::string(key).c_str(),
                                              std::string(value).c_str()));
    }

    // The copies of `key` in the whole document, or in one section
    // (zel_enum_key).  On failure the walk is empty and `ec` says why
    // (EINVAL, ENOMEM).
    key_walk copies_of(std::string_view key, std::error_code &ec) noexcept {
        return walk_copies(nullptr, key, ec);
    }
    key_walk copies_of(std::string_view section, std::string_view key,
                       std::error_code &ec) noexcept {
        return with_c_string(section, ec, [&](const char *s) { return walk_copies(s, key, ec); });
    }

    // Every pair of one section (zel_enum_key with a null key), as a walk
    // of one key's copies is; it costs the section, not the document.  On
    // failure the walk is empty and `ec` says why (EINVAL, ENOMEM).
    key_walk pairs_in(std::string_view section, std::error_code &ec) noexcept {
        return with_c_string(section, ec, [&](const char *s) { return open_walk(s, nullptr, ec); });
    }

    // Every line of the document in the order a commit writes them
    // (zel_enum_lines).  On failure the walk is empty and `ec` says why
    // (EINVAL, ENOMEM).
    using line_walk = key_walk;
    line_walk lines(std::error_code &ec) noexcept {
        ec.clear();
        errno = 0;
        zel_enum *cursor = zel_enum_lines(handle_);
        if (cursor == nullptr) ec = detail::load_failure();
        return line_walk(cursor);
    }

    std::size_t size() const noexcept { return zel_get_count(handle_); }
    bool empty() const noexcept { return size() == 0; }

    [[nodiscard]] std::error_code commit() { return detail::from_result(zel_commit(handle_)); }

    [[nodiscard]] std::error_code set_default_eol(eol ending) {
        return detail::from_result(
            zel_set_default_eol(handle_, static_cast<std::uint32_t>(ending)));
    }

    // The ending of the first line a commit would write; nullopt when it
    // would write none, or on failure (then `ec` says why).
    std::optional<eol> first_eol(std::error_code &ec) const noexcept {
        ec.clear();
        const int rc = zel_first_eol(handle_);
        if (rc == -ENOENT) return std::nullopt;
        if (rc < 0) {
            ec = detail::from_result(rc);
            return std::nullopt;
        }
        return static_cast<eol>(rc);
    }

    // Walking reads the document only; the C cursor takes a mutable handle.
    iterator begin() const { return iterator(handle_); }
    iterator end() const noexcept { return iterator(); }

    // Unloads the handle now (releasing the lock); the document becomes empty.
    void reset() noexcept {
        if (handle_ != nullptr) (void)zel_unload(std::exchange(handle_, nullptr));
    }

private:
    key_walk walk_copies(const char *section, std::string_view key,
                         std::error_code &ec) noexcept {
        return with_c_string(key, ec, [&](const char *k) { return open_walk(section, k, ec); });
    }
    // `open(text)` with `text` as a C string: an empty walk, and EINVAL in
    // `ec`, for text holding a NUL byte; ENOMEM when it cannot be copied.
    template <typename Open>
    static key_walk with_c_string(std::string_view text, std::error_code &ec, Open open) noexcept {
        ec.clear();
        if (detail::has_nul(text)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return key_walk();
        }
        try {
            return open(std::string(text).c_str());
        } catch (const std::bad_alloc &) {
            ec = std::make_error_code(std::errc::not_enough_memory);
            return key_walk();
        }
    }
    key_walk open_walk(const char *section, const char *key, std::error_code &ec) noexcept {
        errno = 0;
        zel_enum *cursor = zel_enum_key(handle_, section, key);
        if (cursor == nullptr) ec = detail::load_failure();
        return key_walk(cursor);
    }

    zel_handle *handle_ = nullptr;
};

// Whether a header can be written for the section `name` and read back as
// that name (zel_section_name_valid); false for a name holding a NUL byte,
// which no header can hold whole.
inline bool section_name_valid(std::string_view name) {
    return !detail::has_nul(name) && zel_section_name_valid(std::string(name).c_str()) == 1;
}

// The path of the journal a journaled commit of the file at `path` writes
// (zel_journal_path); empty on failure, with `ec` saying why.
inline std::string journal_path(std::string_view path, std::error_code &ec) {
    ec.clear();
    if (detail::has_nul(path)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::string();
    }
    try {
        errno = 0;
        char *journal = zel_journal_path(std::string(path).c_str());
        if (journal == nullptr) {
            ec = detail::load_failure();
            return std::string();
        }
        const std::unique_ptr<char, void (*)(void *)> owned(journal, std::free);
        return std::string(owned.get());
    } catch (const std::bad_alloc &) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return std::string();
    }
}

}  // namespace zel

#endif  // ZEL_HPP
