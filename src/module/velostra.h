// Velostra's exports, for hosts that link the module or look its functions up by name.
#ifndef VELOSTRA_H
#define VELOSTRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t cuda_encode_support(void);
int32_t nvenc_encode_support(void);
void register_cuda_codec(void);
void register_nvenc_codec(void);

typedef int32_t (*velostra_support_fn)(void);
typedef void (*velostra_register_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
