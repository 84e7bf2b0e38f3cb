/* A tour of the library on a copy of a sample file: look values up, edit
 * them, walk the pairs, commit, and show the file before and after.  The
 * edits are those of the tool's part of the demo, in the same sections.
 *
 * The options are those a file written by a person needs: blanks around
 * keys and values trimmed (so "port = 8080" is the key "port"), every line
 * that no edit changes written back as it was, and [section] headers.
 * Without ZEL_CASE_SENSITIVE keys compare ignoring case. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zel.h"

static int copy_file(const char *from, const char *to) {
    FILE *in = fopen(from, "rb");
    FILE *out = in ? fopen(to, "wb") : NULL;
    char chunk[4096];
    size_t n;
    int ok = in && out;
    while (ok && (n = fread(chunk, 1, sizeof chunk, in)) > 0)
        ok = fwrite(chunk, 1, n, out) == n;
    if (in) fclose(in);
    if (out && fclose(out) != 0) ok = 0;
    return ok ? 0 : -1;
}

static void show_file(const char *title, const char *path) {
    FILE *in = fopen(path, "rb");
    int c;
    printf("---- %s ----\n", title);
    if (in == NULL) return;
    while ((c = fgetc(in)) != EOF) putchar(c);
    fclose(in);
}

int main(int argc, char **argv) {
    const char *sample = argc > 1 ? argv[1] : "examples/sample.conf";
    const char *copy = argc > 2 ? argv[2] : "sample-copy.conf";
    zel_handle *h;
    zel_enum *cursor;
    zel_item *item;
    int rc;

    if (copy_file(sample, copy) != 0) {
        fprintf(stderr, "cannot copy %s to %s: %s\n", sample, copy, strerror(errno));
        return 1;
    }
    show_file("before", copy);

    h = zel_load(copy, ZEL_LOCK | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_LAYOUT |
                           ZEL_SECTIONS);
    if (h == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", copy, strerror(errno));
        return 1;
    }
    printf("---- lookups ----\n");
    printf("[server] port  = %s\n", zel_get_in(h, "server", "port"));
    printf("[logging] LEVEL = %s (keys ignore case)\n", zel_get_in(h, "logging", "LEVEL"));
    printf("port before the first header: %s\n", zel_get(h, "port") ? "found" : "none");
    printf("pairs = %zu\n", zel_get_count(h));

    zel_set_in(h, "server", "port", "9090");    /* changed at its own line */
    zel_set_in(h, "server", "tls", "on");
    zel_set_in(h, "server", "workers", "4");    /* after the section's last pair,
                                                   spelt as it: "workers = 4" */
    zel_unset_in(h, "logging", "path");         /* its line is left out */
    rc = zel_set_in(h, "server", "evil", "1\nadmin=yes");
    printf("a value with a newline is refused: %s\n", strerror(-rc));

    printf("---- pairs ----\n");
    cursor = zel_enum_init(h);
    while (cursor != NULL && zel_enum_next(cursor, &item) == 0)
        printf("[%s] %s=%s\n", zel_enum_section(cursor), item->key, item->value);
    zel_enum_end(cursor);

    rc = zel_commit(h);
    zel_unload(h);
    if (rc != 0) {
        fprintf(stderr, "commit failed: %s\n", strerror(-rc));
        return 1;
    }
    show_file("after", copy);
    return 0;
}
