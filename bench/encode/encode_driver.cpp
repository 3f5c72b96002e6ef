// A short run of encode calls through avcodec_encode_video for callgrind (callgrind.sh).
// Collection is switched on only around the measured calls, after a warm-up that binds
// the lazy symbols and fills the scripted kernel's call log.
//   encode_driver <nvenc264|cuda264> <calls>
#include <valgrind/callgrind.h>

#include <stdio.h>
#include <stdlib.h>

#include "encode_rig.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <nvenc264|cuda264> <calls>\n", argv[0]);
        return 2;
    }
    char *end = nullptr;
    long calls = strtol(argv[2], &end, 10);
    if (*end != '\0' || calls <= 0 || calls > 100000) {
        fprintf(stderr, "calls must be a count from 1 to 100000, not %s\n", argv[2]);
        return 2;
    }

    bench::prepare();
    bench::Session session;
    if (!session.open(argv[1])) return 1;

    long wrong = 0;
    for (int i = 0; i < 100; ++i) wrong += session.encode_video() != bench::kPacketSize;
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < calls; ++i) wrong += session.encode_video() != bench::kPacketSize;
    CALLGRIND_TOGGLE_COLLECT;

    if (wrong != 0) {
        fprintf(stderr, "%ld encode calls did not deliver the %d-byte packet\n", wrong, bench::kPacketSize);
        return 1;
    }
    printf("%ld %s encode calls\n", calls, argv[1]);
    return 0;
}
