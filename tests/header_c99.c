/* The public header as a C99 program sees it: included twice, with every
 * function taken at its declared type.  Built with -std=c99 -pedantic
 * -Werror, so any extension or warning fails the build. */
#include "zel.h"
#include "zel.h"

#include <errno.h>

int zel_header_c99(void);

/* Nothing is called through the pointers below, so the function needs no document or handle. The
   checking happens at compile time: C requires a diagnostic when a function's address initialises
   a pointer of an incompatible type, and -Werror makes that fatal. A changed signature in the
   header must therefore be changed here too. */
int zel_header_c99(void) {
    zel_handle *(*load_buf_opt)(const char *, size_t, uint32_t, const char *const *) =
        zel_load_buf_opt;
    zel_handle *(*load_buf)(const char *, size_t, uint32_t) = zel_load_buf;
    zel_handle *(*load_opt)(const char *, uint32_t, const char *const *) = zel_load_opt;
    zel_handle *(*load)(const char *, uint32_t) = zel_load;
    int (*unload)(zel_handle *) = zel_unload;
    const char *(*get)(const zel_handle *, const char *) = zel_get;
    size_t (*get_count)(const zel_handle *) = zel_get_count;
    size_t (*get_all)(const zel_handle *, zel_item **) = zel_get_all;
    void (*free_items)(zel_item *) = zel_free_items;
    int (*set)(zel_handle *, const char *, const char *) = zel_set;
    int (*set_batch)(zel_handle *, const zel_item *, size_t) = zel_set_batch;
    int (*unset)(zel_handle *, const char *) = zel_unset;
    zel_enum *(*enum_init)(zel_handle *) = zel_enum_init;
    int (*enum_next)(zel_enum *, zel_item **) = zel_enum_next;
    int (*enum_end)(zel_enum *) = zel_enum_end;
    int (*commit)(zel_handle *) = zel_commit;
    int (*set_default_eol)(zel_handle *, uint32_t) = zel_set_default_eol;
    const uint32_t options = ZEL_LOCK | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_DROP_COMMENTS |
                             ZEL_DROP_OTHER_LINES | ZEL_KEEP_EOL | ZEL_CASE_SENSITIVE;
    /* Written without the enum or struct keyword, these names compile in C only if the header
       provides typedefs. */
    zel_eol eol = ZEL_EOL_CRLF;
    zel_item item;
    /* Assigning by member name leaves the order of the fields unchecked here. */
    item.key = "k";
    item.value = "v";
    (void)load_buf_opt; (void)load_buf; (void)load_opt; (void)load; (void)unload;
    (void)get; (void)get_count; (void)get_all; (void)free_items; (void)set;
    (void)set_batch; (void)unset; (void)enum_init; (void)enum_next; (void)enum_end;
    (void)commit; (void)set_default_eol;
    /* With LF, CR and CRLF as 0, 1 and 2, this is options + 2 + 0 + 0 + 1, or options + 3; the key
       starts with 'k', so EINVAL is not added. */
    return (int)options + (int)eol + (item.key[0] == 'k' ? 0 : EINVAL) + ZEL_EOL_LF + ZEL_EOL_CR;
}
