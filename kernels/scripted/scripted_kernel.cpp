// A kernel whose every answer comes from the host's ScriptedKernel record, and which logs
// each call. Built once per kernel (SCRIPTED_NVENC 0 or 1) and once more per entry point
// left out (SCRIPTED_OMIT = that entry's ScriptedEntry), to test missing entry points.
// The log is kept with atomic operations: encoders driven from several threads at once
// each get their calls counted and a log slot of their own.
#include "scripted/scripted_kernel.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kernel_export.h"

#if SCRIPTED_NVENC
#include "kernel/nvenc_kernel.h"
namespace contract = nvenc;
#define ENTRY(name) NVENC_##name
#define SET_PARAMS NVENC_SetParams
#define CLOSE_ENCODER NVENC_CloseEncoder
#define SCRIPT_SYMBOL SCRIPTED_NVENC_SYMBOL
#else
#include "kernel/cuda_kernel.h"
namespace contract = cuda;
#define ENTRY(name) Cuda_##name
#define SET_PARAMS Cuda_SetParameter
#define CLOSE_ENCODER Cuda_CloseEncode
#define SCRIPT_SYMBOL SCRIPTED_CUDA_SYMBOL
#endif

#ifndef SCRIPTED_OMIT
#define SCRIPTED_OMIT -1
#endif

#if defined(_WIN32)
#include <windows.h>
static void *find_host_symbol(const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA(nullptr), name));
}
#else
#include <dlfcn.h>
static void *find_host_symbol(const char *name) { return dlsym(RTLD_DEFAULT, name); }
#endif

namespace {

ScriptedKernel &script() {
    static ScriptedKernel *const hosted = static_cast<ScriptedKernel *>(find_host_symbol(SCRIPT_SYMBOL));
    static ScriptedKernel fallback;
    return hosted != nullptr ? *hosted : fallback;
}

int32_t add(int32_t &counter, int32_t amount) {
    return std::atomic_ref<int32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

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

[[maybe_unused]] uint32_t fnv1a(const uint8_t *bytes, int32_t size) {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

struct Encoder {
    int32_t serial;
};

}  // namespace

#if SCRIPTED_OMIT != 0
KERNEL_EXPORT int32_t ENTRY(SupportEncode)(void) {
    log_call(kScriptedSupportEncode, nullptr);
    return script().supportVerdict;
}
#endif

#if SCRIPTED_OMIT != 1
KERNEL_EXPORT void *ENTRY(CreateEncoder)(void) {
    ScriptedKernel &s = script();
    Encoder *encoder = nullptr;
    if (!s.createReturnsNull) {
        encoder = static_cast<Encoder *>(malloc(sizeof(Encoder)));
        encoder->serial = std::atomic_ref<int32_t>(s.counts[kScriptedCreateEncoder]).load();
        add(s.liveEncoders, 1);
    }
    log_call(kScriptedCreateEncoder, encoder);
    return encoder;
}
#endif

#if SCRIPTED_OMIT != 2
KERNEL_EXPORT int32_t SET_PARAMS(void *encoder, contract::KernelParams *params) {
    if (ScriptedCall *call = log_call(kScriptedSetParams, encoder)) {
        call->nWidth = params->nWidth;
        call->nHeight = params->nHeight;
        call->nFrameRate = params->nFrameRate;
        call->nKeyIntervalSec = params->nKeyIntervalSec;
        call->nBitRate = params->nBitRate;
        call->nReserved = params->nReserved;
#if SCRIPTED_NVENC
        call->fAspect = params->fAspect;
#endif
    }
    return script().setParamsResult;
}
#endif

#if SCRIPTED_OMIT != 3
KERNEL_EXPORT int32_t ENTRY(GetExtensionData)(void *encoder, contract::ExtraData *headers) {
    ScriptedKernel &s = script();
    log_call(kScriptedGetExtensionData, encoder);
    headers->size = s.headerSize;
    headers->pData = s.headerData;
    return s.getExtensionResult;
}
#endif

#if SCRIPTED_OMIT != 4
KERNEL_EXPORT int32_t ENTRY(PushFrame)(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp,
                                       contract::KernelPacket *packet) {
    ScriptedKernel &s = script();
    if (ScriptedCall *call = log_call(kScriptedPushFrame, encoder)) {
        call->size = size;
        call->timeStamp = timeStamp;
        if (s.capture != nullptr || s.hashPictures) call->pictureHash = fnv1a(picture, size);
    }
    if (s.capture != nullptr)
        memcpy(s.capture, picture, static_cast<size_t>(size < s.captureCapacity ? size : s.captureCapacity));
    if (s.pushResult > 0) {
        packet->pBuffer = s.packetData;
        packet->nBufSize = s.packetSize;
        packet->nPicType = s.picType;
        packet->nDts = s.dtsFromTimeStamp ? timeStamp : s.dts;
    }
    return s.pushResult;
}
#endif

#if SCRIPTED_OMIT != 5
KERNEL_EXPORT int32_t CLOSE_ENCODER(void *encoder) {
    ScriptedKernel &s = script();
    log_call(kScriptedCloseEncoder, encoder);
    if (encoder != nullptr) {
        free(encoder);
        add(s.liveEncoders, -1);
    }
    return 1;
}
#endif
