// A kernel whose every answer comes from the host's ScriptedKernel record, and which logs
// each call. Built once per kernel (SCRIPTED_NVENC 0 or 1) and once more per entry point
// left out (KERNEL_LINKAGE_<slot>, see kernel_export.h), to test missing entry points.
// The log is kept with atomic operations: encoders driven from several threads at once
// each get their calls counted and a log slot of their own.
#include "scripted/scripted_kernel.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kernel/cuda_kernel.h"
#include "kernel/nvenc_kernel.h"
#include "kernel_export.h"

#if SCRIPTED_NVENC
// The symbol looked up in the host and the list of exported entry points switch together, so each
// build reads the record meant for its own contract.
#define SCRIPT_SYMBOL SCRIPTED_NVENC_SYMBOL
#define SCRIPTED_ENTRY_POINTS NVENC_KERNEL_ENTRY_POINTS
#else
#define SCRIPT_SYMBOL SCRIPTED_CUDA_SYMBOL
#define SCRIPTED_ENTRY_POINTS CUDA_KERNEL_ENTRY_POINTS
#endif

#if defined(_WIN32)
#include <windows.h>
// A null module name means the program's main executable, so the host must export the record from
// there; a copy in another DLL is not found.
static void *find_host_symbol(const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(nullptr), name));
}
#else
#include <dlfcn.h>
// The default search sees dynamic symbols alone, so a record inside the executable has to be
// exported to it when linking.
static void *find_host_symbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }
#endif

namespace {

// The lookup runs once, on the first call, and the result is kept for the life of the module.
// Callers get a reference to the live record, so fields the host changes between calls take effect
// on the next one.
ScriptedKernel &script() {
    static ScriptedKernel *const hosted = static_cast<ScriptedKernel *>(find_host_symbol(SCRIPT_SYMBOL));
    static ScriptedKernel fallback;
    return hosted != nullptr ? *hosted : fallback;
}

// Returns the value before the addition, which is what gives concurrent callers different slots.
// Relaxed order makes the count exact but publishes nothing else: a host must join or otherwise
// synchronise with its threads before it reads the logged fields.
int32_t add(int32_t &counter, int32_t amount) {
    return std::atomic_ref<int32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

// Counting goes on when the log is full, so callCount can exceed kScriptedCallCapacity and a
// reader has to clamp it. Callers get null then and skip the details, yet still give the scripted
// answer.
ScriptedCall *log_call(ScriptedEntry entry, void *encoder) {
    ScriptedKernel &s = script();
    add(s.counts[entry], 1);
    int32_t slot = add(s.callCount, 1);
    if (slot >= kScriptedCallCapacity) return nullptr;
    ScriptedCall *call = &s.calls[slot];
    memset(call, 0, sizeof *call);
    call->entry = entry;
    call->encoder = encoder;
    return call;
}

// 32-bit FNV-1a: xor first, then multiply, with unsigned wraparound as part of the hash. A size of
// 0 or less returns the starting value.
uint32_t fnv1a(const uint8_t *bytes, int32_t size) {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

struct Encoder {
    int32_t serial;
};

namespace scripted {

int32_t support_encode() {
    log_call(kScriptedSupportEncode, nullptr);
    return script().supportVerdict;
}

void *create_encoder() {
    ScriptedKernel &s = script();
    Encoder *encoder = nullptr;
    if (!s.createReturnsNull) {
        encoder = static_cast<Encoder *>(malloc(sizeof(Encoder)));
        encoder->serial = std::atomic_ref<int32_t>(s.counts[kScriptedCreateEncoder]).load();
        add(s.liveEncoders, 1);
    }
    // Logged after the allocation so that the entry holds the handle handed out, or null when the
    // script asks for a failure.
    log_call(kScriptedCreateEncoder, encoder);
    return encoder;
}

// fAspect stays 0 in the log for the CUDA kernel, whose parameters have none.
template <typename Params>
int32_t set_parameters(void *encoder, Params *params) {
    if (ScriptedCall *call = log_call(kScriptedSetParams, encoder)) {
        call->nWidth = params->nWidth;
        call->nHeight = params->nHeight;
        call->nFrameRate = params->nFrameRate;
        call->nKeyIntervalSec = params->nKeyIntervalSec;
        call->nBitRate = params->nBitRate;
        call->nReserved = params->nReserved;
        // The test depends on the template parameter, so for a record without fAspect the
        // assignment is discarded instead of failing to compile.
        if constexpr (requires { params->fAspect; }) call->fAspect = params->fAspect;
    }
    return script().setParamsResult;
}

template <typename ExtraData>
int32_t get_extension_data(void *encoder, ExtraData *headers) {
    ScriptedKernel &s = script();
    log_call(kScriptedGetExtensionData, encoder);
    // Both fields are filled even when getExtensionResult reports failure, and pData refers to the
    // script's own bytes, not a copy.
    headers->size = s.headerSize;
    headers->pData = s.headerData;
    return s.getExtensionResult;
}

template <typename KernelPacket>
int32_t push_frame(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, KernelPacket *packet) {
    ScriptedKernel &s = script();
    if (ScriptedCall *call = log_call(kScriptedPushFrame, encoder)) {
        call->size = size;
        call->timeStamp = timeStamp;
        if (s.capture != nullptr || s.hashPictures) call->pictureHash = fnv1a(picture, size);
    }
    // Copies the smaller of the two sizes: a 150-byte picture with a capacity of 100 leaves 100
    // bytes here, while the hash above covers all 150. Each push writes from the start of the
    // buffer, so the latest picture replaces the one before.
    if (s.capture != nullptr)
        memcpy(s.capture, picture, static_cast<size_t>(size < s.captureCapacity ? size : s.captureCapacity));
    // With a result of 0 or less the packet stays exactly as the caller prepared it.
    if (s.pushResult > 0) {
        packet->pBuffer = s.packetData;
        packet->nBufSize = s.packetSize;
        packet->nPicType = s.picType;
        packet->nDts = s.dtsFromTimeStamp ? timeStamp : s.dts;
    }
    return s.pushResult;
}

int32_t close_encoder(void *encoder) {
    ScriptedKernel &s = script();
    log_call(kScriptedCloseEncoder, encoder);
    // A null handle is logged but leaves liveEncoders alone, so the count returns to its starting
    // value once each created encoder has been closed.
    if (encoder != nullptr) {
        free(encoder);
        add(s.liveEncoders, -1);
    }
    return 1;
}

}  // namespace scripted

}  // namespace

KERNEL_EXPORT_ENTRY_POINTS(SCRIPTED_ENTRY_POINTS, scripted)
