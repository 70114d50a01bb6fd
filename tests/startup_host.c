/* A host built against the shared library alone, as an application is: an image swap, then a
 * video swap, in one process, printing the libraries the process maps after each.
 *
 *   kx_startup_host MODELS SOURCE TARGET OUT_IMAGE VIDEO OUT_VIDEO
 *
 * Prints "image RC", "maps NAME...", "video RC CODE TEXT", "maps NAME..."; exits 0 when it got
 * that far. */
#include <stdio.h>
#include <string.h>

#include "kestrix.h"

/* The file names of every shared object mapped now, each once, on one line. */
static void print_maps(void) {
    FILE *f = fopen("/proc/self/maps", "r");
    char line[4096], seen[512][128];
    int count = 0;
    printf("maps");
    while (f && fgets(line, sizeof line, f)) {
        const char *slash = strrchr(line, '/');
        if (!slash || !strstr(slash, ".so")) continue;
        char name[128];
        snprintf(name, sizeof name, "%s", slash + 1);
        name[strcspn(name, "\n")] = 0;
        int known = 0;
        for (int i = 0; i < count && !known; ++i) known = strcmp(seen[i], name) == 0;
        if (known || count == 512) continue;
        snprintf(seen[count++], sizeof seen[0], "%s", name);
        printf(" %s", name);
    }
    printf("\n");
    if (f) fclose(f);
}

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s MODELS SOURCE TARGET OUT_IMAGE VIDEO OUT_VIDEO\n", argv[0]);
        return 2;
    }
    kestrix_engine *engine = kestrix_engine_new(argv[1], NULL);
    if (!engine) {
        fprintf(stderr, "engine: %s\n", kestrix_get_error());
        return 1;
    }
    printf("image %d\n", kestrix_swap_file(engine, argv[2], argv[3], argv[4], NULL));
    print_maps();
    const int rc = kestrix_swap_video(engine, argv[2], argv[5], argv[6], NULL);
    printf("video %d %s %s\n", rc, rc == 0 ? "ok" : kestrix_error_name(kestrix_error_code()),
           rc == 0 ? "" : kestrix_get_error());
    print_maps();
    kestrix_engine_free(engine);
    return 0;
}
