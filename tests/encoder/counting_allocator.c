/*
 * Wraps the C allocator's public functions so that an allocating call first passes a shared atomic
 * counter and then goes on to glibc's __libc_ function. counting_start and counting_stop bracket
 * the counted stretch by switching a flag that calls from any thread read. Releases are forwarded
 * uncounted.
 */
#include "counting_allocator.h"

#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

/* The wrappers must forward to these names, since calling the public ones would recurse. */
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

static atomic_bool active;
static atomic_long allocations;

static void note(void) {
    if (atomic_load_explicit(&active, memory_order_relaxed))
        atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
}

void counting_start(void) {
    /* Zeroed before the flag goes up; in the other order an allocation between the two stores
       would be wiped. */
    atomic_store(&allocations, 0);
    atomic_store(&active, 1);
}

long counting_stop(void) {
    atomic_store(&active, 0);
    return atomic_load(&allocations);
}

#define COUNTED __attribute__((visibility("default")))

COUNTED void *malloc(size_t size) {
    note();
    return __libc_malloc(size);
}

COUNTED void *calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}

COUNTED void *realloc(void *block, size_t size) {
    note();
    return __libc_realloc(block, size);
}

COUNTED void free(void *block) { __libc_free(block); }

COUNTED void *memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

COUNTED void *aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

COUNTED int posix_memalign(void **block, size_t alignment, size_t size) {
    note();
    /* An alignment of 24 is refused, since 24 & 23 is 16, and *block stays as it was. */
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *result = __libc_memalign(alignment, size);
    if (result == NULL) return ENOMEM;
    *block = result;
    return 0;
}
