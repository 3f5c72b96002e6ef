/* Fault injection for tests; the stand-in's own, not part of the real libavutil. */
#ifndef LAVC53_TESTING_H
#define LAVC53_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* The allocation after the next `allocations` ones fails once; -1 turns it off. */
void lavc53_fail_allocation_after(int allocations);

#ifdef __cplusplus
}
#endif

#endif
