/* libavutil 51 stand-in: the allocator. Blocks are 16-byte aligned like the real one's.
 * Each block carries a hidden 16-byte header (a tag and the requested size) so that the
 * tests can check sizes and leaks, and a free of a foreign or already freed pointer
 * stops the process loudly instead of corrupting the heap. */
#include <limits.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libavutil/avutil.h"
#include "libavutil/mem.h"
#include "lavc53_testing.h"

#ifdef _WIN32
#include <malloc.h>
#endif

#define HEADER_SIZE 16
#define LIVE_TAG 0x6c617663u /* "lavc" */
#define FREED_TAG 0x66726565u /* "free" */

typedef struct BlockHeader {
    uint32_t tag;
    size_t size;
} BlockHeader;
_Static_assert(sizeof(BlockHeader) <= HEADER_SIZE, "the header keeps blocks 16-byte aligned");

static atomic_int failCountdown = -1;
static atomic_long liveBlocks = 0;

void lavc53_fail_allocation_after(int allocations) { atomic_store(&failCountdown, allocations); }

long lavc53_live_blocks(void) { return atomic_load(&liveBlocks); }

static BlockHeader *header_of(const void *block) {
    return (BlockHeader *)((uintptr_t)block - HEADER_SIZE);
}

static BlockHeader *checked_header(const void *block, const char *caller) {
    BlockHeader *header = header_of(block);
    if (header->tag != LIVE_TAG) {
        fprintf(stderr, "[lavc53] %s: %p is not a live block from av_malloc%s\n", caller, block,
                header->tag == FREED_TAG ? " (freed already)" : "");
        fflush(stderr);
        abort();
    }
    return header;
}

size_t lavc53_block_size(const void *block) { return checked_header(block, "lavc53_block_size")->size; }

/* True when this call is the one picked to fail; consumes the countdown atomically. */
static int injected_failure(void) {
    int left = atomic_load(&failCountdown);
    while (left >= 0) {
        if (atomic_compare_exchange_weak(&failCountdown, &left, left - 1)) return left == 0;
    }
    return 0;
}

unsigned avutil_version(void) { return LIBAVUTIL_VERSION_INT; }

void *av_malloc(size_t size) {
    if (size > (size_t)(INT_MAX - 32)) return NULL;
    if (injected_failure()) return NULL;
    if (size == 0) size = 1;
#ifdef _WIN32
    void *base = _aligned_malloc(HEADER_SIZE + size, 16);
#else
    void *base = NULL;
    if (posix_memalign(&base, 16, HEADER_SIZE + size) != 0) base = NULL;
#endif
    if (base == NULL) return NULL;
    BlockHeader *header = base;
    header->tag = LIVE_TAG;
    header->size = size;
    atomic_fetch_add(&liveBlocks, 1);
    return (uint8_t *)base + HEADER_SIZE;
}

void *av_mallocz(size_t size) {
    void *block = av_malloc(size);
    if (block != NULL) memset(block, 0, size ? size : 1);
    return block;
}

void av_free(void *ptr) {
    if (ptr == NULL) return;
    BlockHeader *header = checked_header(ptr, "av_free");
    header->tag = FREED_TAG;
    atomic_fetch_sub(&liveBlocks, 1);
#ifdef _WIN32
    _aligned_free(header);
#else
    free(header);
#endif
}

void av_freep(void *ptr) {
    void **slot = (void **)ptr;
    void *block = *slot;
    *slot = NULL;
    av_free(block);
}
