/* libavutil 51 stand-in: the allocator. Blocks are 16-byte aligned like the real one's. */
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "libavutil/avutil.h"
#include "libavutil/mem.h"
#include "lavc53_testing.h"

#ifdef _WIN32
#include <malloc.h>
#endif

static int failCountdown = -1;

void lavc53_fail_allocation_after(int allocations) { failCountdown = allocations; }

unsigned avutil_version(void) { return LIBAVUTIL_VERSION_INT; }

void *av_malloc(size_t size) {
    if (size > (size_t)(INT_MAX - 32)) return NULL;
    if (failCountdown >= 0 && failCountdown-- == 0) return NULL;
    if (size == 0) size = 1;
#ifdef _WIN32
    return _aligned_malloc(size, 16);
#else
    void *block = NULL;
    return posix_memalign(&block, 16, size) == 0 ? block : NULL;
#endif
}

void *av_mallocz(size_t size) {
    void *block = av_malloc(size);
    if (block != NULL) memset(block, 0, size ? size : 1);
    return block;
}

void av_free(void *ptr) {
#ifdef _WIN32
    _aligned_free(ptr);
#else
    free(ptr);
#endif
}

void av_freep(void *ptr) {
    void **slot = (void **)ptr;
    av_free(*slot);
    *slot = NULL;
}
