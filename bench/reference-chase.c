/* A plain pointer chase, the reference for our raw memory latency.
 *
 *   reference-chase BYTES [LOADS]
 *
 * One pointer per 64-byte line of a BYTES buffer (malloc, every page written),
 * linked into one random cycle (Sattolo's shuffle, fixed seed); then LOADS
 * dependent loads p = *p, timed with CLOCK_MONOTONIC. Prints the nanoseconds per
 * load. Built with -O2 by bench/ram-cpu.sh.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define LINE 64

static uint64_t state = 88172645463325252ull;

static uint64_t NextRandom(void)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static double Seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: %s BYTES [LOADS]\n", argv[0]);
        return 2;
    }
    const size_t bytes = strtoull(argv[1], NULL, 10);
    const size_t lines = bytes / LINE;
    const uint64_t loads = argc > 2 ? strtoull(argv[2], NULL, 10) : 20000000ull;
    if (lines < 2) return 2;

    char* buffer = malloc(bytes);
    size_t* order = malloc(lines * sizeof *order);
    if (!buffer || !order) return 1;
    for (size_t i = 0; i < bytes; i += 4096)
        buffer[i] = 1;
    for (size_t i = 0; i < lines; ++i)
        order[i] = i;
    for (size_t i = lines - 1; i > 0; --i) /* Sattolo: one cycle through all lines */
    {
        const size_t j = NextRandom() % i;
        const size_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    for (size_t i = 0; i < lines; ++i)
        *(void**)(buffer + order[i] * LINE) = buffer + order[(i + 1) % lines] * LINE;

    void** p = (void**)buffer;
    for (size_t i = 0; i < lines; ++i)
        p = (void**)*p; /* one lap to warm the TLB and caches */
    const double t0 = Seconds();
    for (uint64_t i = 0; i < loads; ++i)
        p = (void**)*p;
    const double t1 = Seconds();
    printf("%.2f\n", (t1 - t0) * 1e9 / (double)loads);
    return p == NULL ? 3 : 0;
}
