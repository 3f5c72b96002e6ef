// A kernel for velostra-encode's failure cases, built as both kernels. What it does comes
// from VELOSTRA_TEST_KERNEL, a comma-separated list:
//   verdict=N         SupportEncode answers N (default 1)
//   create=null       CreateEncoder gives no encoder
//   params=refuse     SetParameter/SetParams refuses
//   headers=fail      GetExtensionData fails
//   headers=none      GetExtensionData succeeds without stream headers
//   refuse-picture=N  PushFrame refuses the Nth picture (from 1)
//   oversize          PushFrame returns a packet larger than any host buffer
//   echo              SetParameter/SetParams prints the parameters it got to stderr
// Accepted pictures come back as a 6-byte access unit delimiter, typed intra.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel_export.h"

#if TEST_KERNEL_NVENC
#include "kernel/nvenc_kernel.h"
namespace contract = nvenc;
#else
#include "kernel/cuda_kernel.h"
namespace contract = cuda;
#endif

namespace {

const char *setting(const char *name) {
    const char *all = getenv("VELOSTRA_TEST_KERNEL");
    if (all == nullptr) return nullptr;
    size_t length = strlen(name);
    for (const char *p = all; (p = strstr(p, name)) != nullptr; p += length) {
        bool starts = p == all || p[-1] == ',';
        if (starts && (p[length] == '\0' || p[length] == ',' || p[length] == '=')) return p + length;
    }
    return nullptr;
}

int number(const char *name, int fallback) {
    const char *value = setting(name);
    return value != nullptr && *value == '=' ? atoi(value + 1) : fallback;
}

bool has(const char *name, const char *value = nullptr) {
    const char *found = setting(name);
    if (found == nullptr) return false;
    if (value == nullptr) return true;
    return *found == '=' && strncmp(found + 1, value, strlen(value)) == 0;
}

struct Encoder {
    int pushed = 0;
    std::vector<uint8_t> oversized;
};

const uint8_t kDelimiter[] = {0, 0, 0, 1, 9, 0x10};
const uint8_t kHeaders[] = {0, 0, 0, 1, 0x67, 0x42, 0, 10, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};

int32_t support() { return number("verdict", 1); }

void *create() { return has("create", "null") ? nullptr : new Encoder; }

int32_t set_params(void *, const contract::KernelParams *p, double aspect) {
    if (has("echo"))
        fprintf(stderr, "test kernel: %dx%d, %d pictures/s, key every %d s, %d bit/s, aspect %.3f\n", p->nWidth,
                p->nHeight, p->nFrameRate, p->nKeyIntervalSec, p->nBitRate, aspect);
    return has("params", "refuse") ? 0 : 1;
}

int32_t get_headers(void *, contract::ExtraData *headers) {
    if (has("headers", "fail")) return 0;
    if (has("headers", "none")) return 1;
    headers->size = sizeof kHeaders;
    headers->pData = kHeaders;
    return 1;
}

int32_t push(void *handle, contract::KernelPacket *packet, int32_t timeStamp) {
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

int32_t close_encoder(void *handle) {
    delete static_cast<Encoder *>(handle);
    return 1;
}

}  // namespace

// The exported names come from the contract the build chose.
namespace entry {

int32_t support_encode() { return support(); }
void *create_encoder() { return create(); }
template <typename Params>
int32_t set_parameters(void *handle, Params *params) {
    double aspect = 0;
    if constexpr (requires { params->fAspect; }) aspect = params->fAspect;
    return set_params(handle, params, aspect);
}
int32_t get_extension_data(void *handle, contract::ExtraData *headers) { return get_headers(handle, headers); }
int32_t push_frame(void *handle, uint8_t *, int32_t, int32_t timeStamp, contract::KernelPacket *packet) {
    return push(handle, packet, timeStamp);
}
int32_t close_encoder(void *handle) { return ::close_encoder(handle); }

}  // namespace entry

#if TEST_KERNEL_NVENC
KERNEL_EXPORT_ENTRY_POINTS(NVENC_KERNEL_ENTRY_POINTS, entry)
#else
KERNEL_EXPORT_ENTRY_POINTS(CUDA_KERNEL_ENTRY_POINTS, entry)
#endif
