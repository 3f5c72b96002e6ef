// A kernel for velostra-encode's failure cases, built as both kernels (cuda_entry.cpp,
// nvenc_entry.cpp export this body under each kernel's names). What it does comes from
// VELOSTRA_TEST_KERNEL, a comma-separated list:
//   verdict=N         SupportEncode answers N (default 1)
//   create=null       CreateEncoder gives no encoder
//   params=refuse     SetParameter/SetParams refuses
//   headers=fail      GetExtensionData fails
//   headers=none      GetExtensionData succeeds without stream headers
//   refuse-picture=N  PushFrame refuses the Nth picture (from 1)
//   oversize          PushFrame returns a packet larger than any host buffer
//   echo              SetParameter/SetParams prints the parameters it got to stderr
// Accepted pictures come back as a 6-byte access unit delimiter, typed intra.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace encode_test_kernel {

inline const char *setting(const char *name) {
    const char *all = getenv("VELOSTRA_TEST_KERNEL");
    if (all == nullptr) return nullptr;
    size_t length = strlen(name);
    for (const char *p = all; (p = strstr(p, name)) != nullptr; p += length) {
        bool starts = p == all || p[-1] == ',';
        if (starts && (p[length] == '\0' || p[length] == ',' || p[length] == '=')) return p + length;
    }
    return nullptr;
}

inline int number(const char *name, int fallback) {
    const char *value = setting(name);
    return value != nullptr && *value == '=' ? atoi(value + 1) : fallback;
}

inline bool has(const char *name, const char *value = nullptr) {
    const char *found = setting(name);
    if (found == nullptr) return false;
    if (value == nullptr) return true;
    return *found == '=' && strncmp(found + 1, value, strlen(value)) == 0;
}

struct Encoder {
    int pushed = 0;
    std::vector<uint8_t> oversized;
};

inline constexpr uint8_t kDelimiter[] = {0, 0, 0, 1, 9, 0x10};
inline constexpr uint8_t kHeaders[] = {0, 0, 0, 1, 0x67, 0x42, 0, 10, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};

inline int32_t support_encode() { return number("verdict", 1); }

inline void *create_encoder() { return has("create", "null") ? nullptr : new Encoder; }

template <typename Params>
int32_t set_parameters(void *, Params *p) {
    double aspect = 0;
    if constexpr (requires { p->fAspect; }) aspect = p->fAspect;
    if (has("echo"))
        fprintf(stderr, "test kernel: %dx%d, %d pictures/s, key every %d s, %d bit/s, aspect %.3f\n", p->nWidth,
                p->nHeight, p->nFrameRate, p->nKeyIntervalSec, p->nBitRate, aspect);
    return has("params", "refuse") ? 0 : 1;
}

template <typename ExtraData>
int32_t get_extension_data(void *, ExtraData *headers) {
    if (has("headers", "fail")) return 0;
    if (has("headers", "none")) return 1;
    headers->size = sizeof kHeaders;
    headers->pData = kHeaders;
    return 1;
}

template <typename KernelPacket>
int32_t push_frame(void *handle, uint8_t *, int32_t, int32_t timeStamp, KernelPacket *packet) {
    Encoder *encoder = static_cast<Encoder *>(handle);
    if (++encoder->pushed == number("refuse-picture", 0)) return 0;
    if (has("oversize")) {
        encoder->oversized.assign(64u << 20, 0);
        packet->pBuffer = encoder->oversized.data();
        packet->nBufSize = static_cast<int32_t>(encoder->oversized.size());
    } else {
        packet->pBuffer = kDelimiter;
        packet->nBufSize = sizeof kDelimiter;
    }
    packet->nPicType = 1;
    packet->nDts = timeStamp;
    return 1;
}

inline int32_t close_encoder(void *handle) {
    delete static_cast<Encoder *>(handle);
    return 1;
}

}  // namespace encode_test_kernel
