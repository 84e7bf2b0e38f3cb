/* A C program built against the installed library through pkg-config.  It
 * prints the version of the headers and of the library beside its edit. */
#include <stdio.h>
#include <string.h>

#include <zel.h>

int main(void) {
    const char text[] = "# c\nport=8080\n";
    zel_handle *h = zel_load_buf(text, strlen(text), 0);
    const char *port;
    if (h == NULL) return 1;
    if (zel_set(h, "port", "9090") != 0) return 1;
    port = zel_get(h, "port");
    printf("port=%s count=%zu version=%s/%s\n", port ? port : "(none)", zel_get_count(h),
           ZEL_VERSION_STRING, zel_version());
    zel_unload(h);
    return 0;
}
