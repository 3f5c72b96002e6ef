// The scripted test kernel and the test host that drives it share this record. The host
// exports one ScriptedKernel per kernel (velostra_cuda_script, velostra_nvenc_script);
// the kernel finds it in the main executable, so a test programs the kernel's answers and
// reads its call log without loading the kernel itself (which would change the reference
// counts under test). A host that exports no script gets the defaults below.
#pragma once

#include <stdint.h>

#include "kernel_export.h"

enum ScriptedEntry : int32_t {
    kScriptedSupportEncode,
    kScriptedCreateEncoder,
    kScriptedSetParams,
    kScriptedGetExtensionData,
    kScriptedPushFrame,
    kScriptedCloseEncoder,
    kScriptedEntryCount
};

struct ScriptedCall {
    int32_t entry;  // ScriptedEntry
    void *encoder;  // the handle passed in (CreateEncoder: the handle returned)
    // SetParams: the record as received; fAspect stays 0 for the CUDA kernel.
    int32_t nWidth, nHeight, nFrameRate, nKeyIntervalSec, nBitRate, nReserved;
    float fAspect;
    // PushFrame: the picture's byte count and time stamp, and an FNV-1a hash of its bytes.
    int32_t size;
    int32_t timeStamp;
    uint32_t pictureHash;
};

constexpr int kScriptedCallCapacity = 64;

struct ScriptedKernel {
    int32_t supportVerdict = 1;
    int32_t createReturnsNull = 0;
    int32_t setParamsResult = 1;
    int32_t getExtensionResult = 1;
    int32_t headerSize = 0;
    const uint8_t *headerData = nullptr;
    int32_t pushResult = 1;
    // The packet every successful push returns; nDts follows the pushed time stamp when
    // dtsFromTimeStamp is set.
    int32_t packetSize = 0;
    const uint8_t *packetData = nullptr;
    int32_t picType = 1;
    int32_t dts = 0;
    int32_t dtsFromTimeStamp = 0;
    // When set, PushFrame copies up to captureCapacity picture bytes here. The one buffer
    // serves every encoder: leave it null while several threads push.
    uint8_t *capture = nullptr;
    int32_t captureCapacity = 0;
    // When set, PushFrame logs pictureHash without a capture buffer.
    int32_t hashPictures = 0;
    // What happened: every call counted per entry, the first kScriptedCallCapacity logged.
    // Calls from several threads at once are counted and logged safely (atomically); read
    // the record once they are done.
    int32_t counts[kScriptedEntryCount] = {};
    int32_t liveEncoders = 0;
    int32_t callCount = 0;
    ScriptedCall calls[kScriptedCallCapacity] = {};
};

// The host exports its scripts as a kernel exports its entry points.
#define SCRIPTED_HOST_EXPORT KERNEL_EXPORT

#define SCRIPTED_CUDA_SYMBOL "velostra_cuda_script"
#define SCRIPTED_NVENC_SYMBOL "velostra_nvenc_script"
