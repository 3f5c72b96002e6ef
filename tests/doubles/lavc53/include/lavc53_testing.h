/* Fault injection and allocation checks for tests; the stand-in's own, not part of the
 * real libavutil. */
#ifndef LAVC53_TESTING_H
#define LAVC53_TESTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The allocation after the next `allocations` ones fails once; -1 turns it off. */
void lavc53_fail_allocation_after(int allocations);

/* Blocks from av_malloc/av_mallocz not yet given back to av_free. */
long lavc53_live_blocks(void);

/* The size a live block was allocated with (1 for a zero-size request); stops the
 * process when `block` is not a live block from av_malloc. */
size_t lavc53_block_size(const void *block);

#ifdef __cplusplus
}
#endif

#endif
