/* Reads and writes a key file with GLib's own parser, for the tests that
 * check the desktop dialect against it.
 *
 *   keyfile_probe get FILE GROUP KEY    prints the string value (exit 0);
 *                                       exit 2 when there is none, 3 when
 *                                       GLib refuses the file
 *   keyfile_probe set GROUP KEY VALUE   prints a key file holding the pair
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    GKeyFile *file = g_key_file_new();
    GError *error = NULL;
    if (argc == 5 && strcmp(argv[1], "get") == 0) {
        if (!g_key_file_load_from_file(file, argv[2], G_KEY_FILE_NONE, &error)) {
            fprintf(stderr, "%s\n", error->message);
            g_error_free(error);
            g_key_file_free(file);
            return 3;
        }
        char *value = g_key_file_get_string(file, argv[3], argv[4], &error);
        int status = 0;
        if (value == NULL) {
            fprintf(stderr, "%s\n", error->message);
            g_error_free(error);
            status = 2;
        } else {
            fputs(value, stdout);
            g_free(value);
        }
        g_key_file_free(file);
        return status;
    }
    if (argc == 5 && strcmp(argv[1], "set") == 0) {
        g_key_file_set_string(file, argv[2], argv[3], argv[4]);
        char *data = g_key_file_to_data(file, NULL, NULL);
        fputs(data, stdout);
        g_free(data);
        g_key_file_free(file);
        return 0;
    }
    fprintf(stderr, "usage: keyfile_probe get FILE GROUP KEY | set GROUP KEY VALUE\n");
    g_key_file_free(file);
    return 64;
}
