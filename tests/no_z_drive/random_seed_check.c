/* Calls av_get_random_seed() three times and prints each seed and how long it took. Exit
 * status 1 when a call took longer than LIMIT_MS (the first argument, default 5000): a
 * liveness bound for the test without /dev/urandom, not a speed target. */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include <libavutil/random_seed.h>

int main(int argc, char **argv) {
    const DWORD limit = argc > 1 ? (DWORD)atol(argv[1]) : 5000;
    int i, slow = 0;
    for (i = 0; i < 3; i++) {
        const DWORD start = GetTickCount();
        const uint32_t seed = av_get_random_seed();
        const DWORD took = GetTickCount() - start;
        printf("seed %u: 0x%08x in %lu ms\n", i, (unsigned)seed, (unsigned long)took);
        slow |= took > limit;
    }
    return slow;
}
