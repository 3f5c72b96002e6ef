// The scripted kernel's body, behind both kernels' entry points. cuda_entry.cpp and
// nvenc_entry.cpp export it under each kernel's names and records (kernel_export.h), and
// each names the host symbol its script is found under (kScriptSymbol).
#pragma once

#include <string.h>

#include "scripted_kernel.h"

namespace scripted {

extern const char kScriptSymbol[];

// The host executable's export of that name, or null (host_symbol_posix.cpp, host_symbol_win32.cpp).
void *find_host_symbol(const char *name);

// The host's script, or the defaults when the host exports none.
ScriptedKernel &script();
// Counts the call and logs it in a slot of its own; null once the log is full.
ScriptedCall *log_call(ScriptedEntry entry, void *encoder);
uint32_t fnv1a(const uint8_t *bytes, int32_t size);

int32_t support_encode();
void *create_encoder();
int32_t close_encoder(void *encoder);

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
        if constexpr (requires { params->fAspect; }) call->fAspect = params->fAspect;
    }
    return script().setParamsResult;
}

template <typename ExtraData>
int32_t get_extension_data(void *encoder, ExtraData *headers) {
    ScriptedKernel &s = script();
    log_call(kScriptedGetExtensionData, encoder);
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

}  // namespace scripted
