/* The packer's command line, and what a packer that crashes leaves: nothing
 * of its own. Copies the kernel file to each output, unless the kernel says
 * "crash". */
#include <signal.h>
#include <stdio.h>
#include <string.h>

static int copy(const char* from, const char* to) {
    char text[64] = {0};
    FILE* in = fopen(from, "rb");
    if (!in) return 1;
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    if (!strncmp(text, "crash", 5)) raise(SIGKILL);
    FILE* out = fopen(to, "wb");
    if (!out) return 1;
    fwrite(text, 1, n, out);
    return fclose(out) != 0;
}

int main(int argc, char** argv) {
    const char* kernel = 0;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!strcmp(argv[i], "--kernel")) kernel = argv[i + 1];
    if (!kernel) return 2;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--kernel") && copy(kernel, argv[i + 1])) return 2;
    return 0;
}
