// A plain client of the driver API for the double's own tests: the calls in the header's
// order, each step a function the tests can also take apart.
#pragma once

#include <dynlink_cuda.h>
#include <nvEncodeAPI.h>

#include <string>
#include <vector>

#include "double_control.h"

namespace nvdouble_test {

struct Cuda {
    tcuInit *init = nullptr;
    tcuDeviceGetCount *deviceGetCount = nullptr;
    tcuDeviceGet *deviceGet = nullptr;
    tcuCtxCreate_v2 *ctxCreate = nullptr;
    tcuCtxDestroy_v2 *ctxDestroy = nullptr;
    tcuCtxPushCurrent_v2 *ctxPush = nullptr;
    tcuCtxPopCurrent_v2 *ctxPop = nullptr;
};

// The driver double loaded, its entry points resolved and the function list filled.
struct Api {
    DriverDouble driver;
    Cuda cu;
    NV_ENCODE_API_FUNCTION_LIST nv{};
    NVENCSTATUS (NVENCAPI *maxVersion)(uint32_t *) = nullptr;
    NVENCSTATUS (NVENCAPI *createInstance)(NV_ENCODE_API_FUNCTION_LIST *) = nullptr;

    // Empty when every step worked, else what failed.
    std::string start();
    // cuInit, cuDeviceGet and cuCtxCreate_v2; null on failure.
    CUcontext make_context();
};

struct Picture {
    int width, height;
    std::vector<uint8_t> planar;  // Y, U, V one after another, no padding
};

// One encoder on one context with one input and one bitstream buffer.
struct Encoder {
    Api &api;
    CUcontext context = nullptr;
    void *session = nullptr;
    NV_ENC_INPUT_PTR input = nullptr;
    NV_ENC_OUTPUT_PTR output = nullptr;
    uint32_t width = 0, height = 0;
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_IYUV;  // NV12 or IYUV, set before start

    explicit Encoder(Api &a) : api(a) {}
    ~Encoder() { close(); }

    NVENCSTATUS open();  // a context and a session on it
    // The P-preset's configuration for low latency, changed by the caller before initialize.
    NVENCSTATUS preset(NV_ENC_CONFIG *config, const GUID &preset = NV_ENC_PRESET_P4_GUID,
                       NV_ENC_TUNING_INFO tuning = NV_ENC_TUNING_INFO_LOW_LATENCY);
    NV_ENC_INITIALIZE_PARAMS init_params(uint32_t w, uint32_t h, NV_ENC_CONFIG *config);
    NVENCSTATUS initialize(uint32_t w, uint32_t h, NV_ENC_CONFIG *config);
    // nvEncGetInputFormats (as the header asks before the input buffer), then the buffers.
    NVENCSTATUS create_buffers();
    // open, preset with gop and idrPeriod, initialize, buffers.
    std::string start(uint32_t w, uint32_t h, uint32_t gop, uint32_t idrPeriod, bool repeatHeaders = false);
    // Lock, copy at the pitch, unlock, encode, lock the bitstream, copy out, unlock.
    std::string push(const Picture &picture, uint64_t timeStamp, std::vector<uint8_t> *bytes, NV_ENC_PIC_TYPE *type);
    NV_ENC_PIC_PARAMS pic_params(uint64_t timeStamp);
    // nvEncGetSequenceParams into buffer (of size bytes); the length it gave in *length.
    NVENCSTATUS headers(uint8_t *buffer, uint32_t size, uint32_t *length);
    // Buffers, encoder, context, in the header's order; what failed, or empty.
    std::string close();
};

}  // namespace nvdouble_test
