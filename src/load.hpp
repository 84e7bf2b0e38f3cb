// The steps of a load: the text's buffer, the file a handle holds, the
// parser that cuts the text into rows, and the byte-order mark a kept
// layout moves aside.  Used by the loaders (handle.cpp, file.cpp), the
// parser and layout.cpp, and by the journal's recovery (journal.cpp).
#ifndef ZEL_LOAD_HPP
#define ZEL_LOAD_HPP

#include "internal.hpp"

namespace zel {

// ---- handle.cpp: the text buffer, a failed load ----

// Allocates the buffer for `length` bytes of text and its NUL; the caller
// fills the text.  Null when memory runs out or the size cannot be
// represented.
[[nodiscard]] char *alloc_text(size_t length);

// A loader's failure: frees `handle` (may be null) with everything it owns,
// sets errno to -rc, and returns null.  The caller has closed the file.
[[nodiscard]] zel_handle *fail_load(zel_handle *handle, int rc);

// Has the kernel back a large block's pages at once (memory.cpp).
void prefault_large_block(void *block, size_t bytes);

// ---- file.cpp: the file a handle holds ----

// Lets go of the file open on `fd`: unlocks it when `options` has ZEL_LOCK,
// then closes `file`, the stream over `fd`, or `fd` itself when no stream
// was made yet.  Failures are of no use to any caller and are not reported.
void close_file(uint32_t options, FILE *file, int fd);

// ---- parser.cpp: the text cut into the table of entries ----

// Splits handle->buf into handle->entries.  Returns 0, -ENOMEM when the
// table cannot be allocated, -EINVAL when the text holds a NUL byte.
[[nodiscard]] int parse_buffer(zel_handle *handle);

// The same for a text still to be copied: the handle->len bytes at `data`
// are copied into handle->buf by the first pass.
[[nodiscard]] int copy_and_parse(zel_handle *handle, const char *data);

// ---- layout.cpp: the byte-order mark ZEL_KEEP_LAYOUT keeps ----

// The length of the UTF-8 byte-order mark that starts the `n` bytes at
// `text`, under ZEL_KEEP_LAYOUT: 3, else 0.
[[nodiscard]] size_t bom_length(uint32_t options, const char *text, size_t n);

// parse_buffer for a file handle loaded with ZEL_KEEP_LAYOUT: a byte-order
// mark is moved out of the text first.  0 or an error of parse_buffer.
[[nodiscard]] int parse_keeping_layout(zel_handle *handle);

}  // namespace zel

#endif  // ZEL_LOAD_HPP
