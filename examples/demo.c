/* A tour of the library on a copy of a sample file: look values up, edit
 * them, walk the pairs, commit, and show the file before and after. */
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

    h = zel_load(copy, ZEL_LOCK | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_EOL);
    if (h == NULL) {
        fprintf(stderr, "cannot load %s\n", copy);
        return 1;
    }
    printf("---- lookups ----\n");
    printf("port  = %s\n", zel_get(h, "port"));
    printf("LEVEL = %s (keys ignore case)\n", zel_get(h, "LEVEL"));
    printf("pairs = %zu\n", zel_get_count(h));

    zel_set(h, "port", "9090");          /* changed at its own line */
    zel_set(h, "tls", "on");
    zel_unset(h, "path");                /* its line is left out */
    zel_set(h, "workers", "4");          /* appended after the last line */
    rc = zel_set(h, "evil", "1\nadmin=yes");
    printf("a value with a newline is refused: %s\n", strerror(-rc));

    printf("---- pairs ----\n");
    cursor = zel_enum_init(h);
    while (cursor != NULL && zel_enum_next(cursor, &item) == 0)
        printf("%s=%s\n", item->key, item->value);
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
