// Memory loaders, release, and the handle's private verbatim-key list.
#include "index.hpp"
#include "sections.hpp"
#include "load.hpp"

#include <cstring>

namespace zel {

// Copies the array and each string, so the handle does not depend on the caller's list staying
// alive. An empty list gives a one-slot array holding only the null, so a null result means out of
// memory.
char **copy_key_list(const char *const *list) {
    size_t n = 0;
    while (list[n] != nullptr) n++;
    // Zeroed slots keep the array null-terminated after each step: if the third strdup fails,
    // free_key_list frees two strings and stops.
    char **copy = static_cast<char **>(calloc(n + 1, sizeof *copy));
    if (copy == nullptr) return nullptr;
    for (size_t i = 0; i < n; i++) {
        copy[i] = strdup(list[i]);
        if (copy[i] == nullptr) {
            free_key_list(copy);
            return nullptr;
        }
    }
    return copy;
}

void free_key_list(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p != nullptr; p++) free(*p);
    free(list);
}

// Compares with strcmp whatever the handle's case option; a handle without a list matches nothing.
bool is_verbatim(const zel_handle *handle, const char *key) {
    if (handle->verbatim_keys == nullptr) return false;
    for (char **p = handle->verbatim_keys; *p != nullptr; p++) {
        if (strcmp(*p, key) == 0) return true;
    }
    return false;
}

char *alloc_text(size_t length) {
    // SIZE_MAX + 1 would wrap to 0 and malloc would return a block too small for the NUL.
    if (length == SIZE_MAX) return nullptr;
    auto *buf = static_cast<char *>(malloc(length + 1));
    if (buf == nullptr) return nullptr;
    prefault_large_block(buf, length + 1);
    buf[length] = '\0';
    return buf;
}

// Works on a partly built handle too, since new_handle zeroes it. It leaves handle->file alone:
// that must be closed first.
void free_handle(zel_handle *handle) {
    free(handle->path);
    free(handle->buf);
    // With owned_values at 0 the walk over the entries is skipped entirely.
    for (size_t i = 0; handle->owned_values != 0 && i < handle->entry_count; i++) {
        if (handle->entries[i].flags & ENTRY_OWNED) free(handle->entries[i].value);
    }
    free(handle->entries);
    for (size_t i = 0; i < handle->added_count; i++) {
        free(handle->added[i].key);
        // A joint row's value has no allocation of its own to free.
        if (!(handle->added[i].flags & ENTRY_JOINT)) free(handle->added[i].value);
    }
    free(handle->added);
    free(handle->added_after);
    index_free(&handle->index);
    free_sections(&handle->sections);
    free_key_list(handle->verbatim_keys);
    free(handle);
}

zel_handle *new_handle(uint32_t options, const char *const *verbatim_keys) {
    auto *handle = static_cast<zel_handle *>(calloc(1, sizeof(zel_handle)));
    if (handle == nullptr) return fail_load(nullptr, -ENOMEM);
    handle->options = options;
    if (verbatim_keys != nullptr) {
        handle->verbatim_keys = copy_key_list(verbatim_keys);
        if (handle->verbatim_keys == nullptr) return fail_load(handle, -ENOMEM);
    }
    return handle;
}

// Takes a negated errno (-ENOMEM sets ENOMEM) and always returns null, so a loader can fail in one
// return statement.
zel_handle *fail_load(zel_handle *handle, int rc) {
    if (handle != nullptr) free_handle(handle);
    errno = -rc;  // after the frees, which need not keep errno
    return nullptr;
}

}  // namespace zel

using namespace zel;

extern "C" zel_handle *zel_load_buf_opt(const char *data, size_t length,
                                        uint32_t options,
                                        const char *const *verbatim_keys) {
    // Null data with length 0 passes, as an empty text.
    if (data == nullptr && length != 0) return fail_load(nullptr, -EINVAL);
    zel_handle *handle = new_handle(options, verbatim_keys);
    // new_handle has already set errno and freed what it made.
    if (handle == nullptr) return nullptr;
    const size_t bom = bom_length(options, data, length);
    const char *text = bom != 0 ? data + bom : data;
    handle->bom = static_cast<uint32_t>(bom);
    // With a length of 10 and a bom of 3, len is 7 and the buffer takes 8 bytes.
    handle->len = length - bom;
    handle->buf = alloc_text(handle->len);  // also null when len + 1 overflows
    if (handle->buf == nullptr) return fail_load(handle, -ENOMEM);
    if (int rc = copy_and_parse(handle, text); rc != 0) return fail_load(handle, rc);
    return handle;
}

extern "C" zel_handle *zel_load_buf(const char *data, size_t length,
                                    uint32_t options) {
    return zel_load_buf_opt(data, length, options, nullptr);
}

extern "C" int zel_unload(zel_handle *handle) {
    if (handle == nullptr) return 0;
    // Must come before free_handle, which frees the options and stream pointer used here. Handles
    // loaded from memory have no stream.
    if (handle->file != nullptr) close_file(handle->options, handle->file, fileno(handle->file));
    free_handle(handle);
    return 0;
}
