// Velostra's exports, for hosts that link the module or look its functions up by name.
#ifndef VELOSTRA_H
#define VELOSTRA_H

#include <stdint.h>

/* The Windows module exports through its .def file, which fixes the ordinals. */
#if defined(_WIN32)
#define VELOSTRA_API
#else
#define VELOSTRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

VELOSTRA_API int32_t cuda_encode_support(void);
VELOSTRA_API int32_t nvenc_encode_support(void);
VELOSTRA_API void register_cuda_codec(void);
VELOSTRA_API void register_nvenc_codec(void);

typedef int32_t (*velostra_support_fn)(void);
typedef void (*velostra_register_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
