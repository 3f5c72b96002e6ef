/* libavutil 51 stand-in: memory allocation. */
#ifndef AVUTIL_MEM_H
#define AVUTIL_MEM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16-byte aligned; null above INT_MAX - 32 bytes; a zero size gives a valid block. */
void *av_malloc(size_t size);
void *av_mallocz(size_t size);
/* Null-safe; only for blocks from av_malloc or av_mallocz. */
void av_free(void *ptr);
/* Frees *(void **)ptr and sets it to null. */
void av_freep(void *ptr);

#ifdef __cplusplus
}
#endif

#endif /* AVUTIL_MEM_H */
