/* Counts the process's heap allocations while counting is on. The C library's allocator
 * entry points are replaced in this executable and forward to glibc's own. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void counting_start(void);
/* Stops counting and returns the allocations made since counting_start(). */
long counting_stop(void);

#ifdef __cplusplus
}
#endif
