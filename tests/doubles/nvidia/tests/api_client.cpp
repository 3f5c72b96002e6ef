#include "api_client.h"

#include <string.h>

namespace nvdouble_test {

namespace {

template <typename F>
bool resolve(void *symbol, F *out) {
    *out = reinterpret_cast<F>(symbol);
    return symbol != nullptr;
}

std::string status(const char *step, int code) { return std::string(step) + " returned " + std::to_string(code); }

}  // namespace

std::string Api::start() {
    if (!driver.loaded()) return driver.error();
    bool ok = resolve(driver.encode_symbol("NvEncodeAPIGetMaxSupportedVersion"), &maxVersion) &&
              resolve(driver.encode_symbol("NvEncodeAPICreateInstance"), &createInstance) &&
              resolve(driver.cuda_symbol("cuInit"), &cu.init) &&
              resolve(driver.cuda_symbol("cuDeviceGetCount"), &cu.deviceGetCount) &&
              resolve(driver.cuda_symbol("cuDeviceGet"), &cu.deviceGet) &&
              resolve(driver.cuda_symbol("cuCtxCreate_v2"), &cu.ctxCreate) &&
              resolve(driver.cuda_symbol("cuCtxDestroy_v2"), &cu.ctxDestroy) &&
              resolve(driver.cuda_symbol("cuCtxPushCurrent_v2"), &cu.ctxPush) &&
              resolve(driver.cuda_symbol("cuCtxPopCurrent_v2"), &cu.ctxPop);
    if (!ok) return "an entry point is missing";
    nv = {};
    nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    const NVENCSTATUS r = createInstance(&nv);
    return r == NV_ENC_SUCCESS ? "" : status("NvEncodeAPICreateInstance", r);
}

CUcontext Api::make_context() {
    CUdevice device = -1;
    CUcontext context = nullptr;
    if (cu.init(0) != CUDA_SUCCESS || cu.deviceGet(&device, 0) != CUDA_SUCCESS ||
        cu.ctxCreate(&context, 0, device) != CUDA_SUCCESS)
        return nullptr;
    CUcontext popped = nullptr;
    cu.ctxPop(&popped);  // the new context is current; the encoder does not need it so
    return context;
}

NVENCSTATUS Encoder::open() {
    context = api.make_context();
    if (!context) return NV_ENC_ERR_NO_ENCODE_DEVICE;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
    p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    p.device = context;
    p.apiVersion = NVENCAPI_VERSION;
    return api.nv.nvEncOpenEncodeSessionEx(&p, &session);
}

NVENCSTATUS Encoder::preset(NV_ENC_CONFIG *config, const GUID &presetGuid, NV_ENC_TUNING_INFO tuning) {
    NV_ENC_PRESET_CONFIG p{};
    p.version = NV_ENC_PRESET_CONFIG_VER;
    p.presetCfg.version = NV_ENC_CONFIG_VER;
    const NVENCSTATUS r = api.nv.nvEncGetEncodePresetConfigEx(session, NV_ENC_CODEC_H264_GUID, presetGuid, tuning, &p);
    if (r == NV_ENC_SUCCESS) *config = p.presetCfg;
    return r;
}

NV_ENC_INITIALIZE_PARAMS Encoder::init_params(uint32_t w, uint32_t h, NV_ENC_CONFIG *config) {
    NV_ENC_INITIALIZE_PARAMS p{};
    p.version = NV_ENC_INITIALIZE_PARAMS_VER;
    p.encodeGUID = NV_ENC_CODEC_H264_GUID;
    p.presetGUID = NV_ENC_PRESET_P4_GUID;
    p.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
    p.encodeWidth = w;
    p.encodeHeight = h;
    p.frameRateNum = 25;
    p.frameRateDen = 1;
    p.enablePTD = 1;
    p.bufferFormat = format;
    p.encodeConfig = config;
    return p;
}

NVENCSTATUS Encoder::initialize(uint32_t w, uint32_t h, NV_ENC_CONFIG *config) {
    NV_ENC_INITIALIZE_PARAMS p = init_params(w, h, config);
    const NVENCSTATUS r = api.nv.nvEncInitializeEncoder(session, &p);
    if (r == NV_ENC_SUCCESS) {
        width = w;
        height = h;
    }
    return r;
}

NVENCSTATUS Encoder::create_buffers() {
    NV_ENC_BUFFER_FORMAT formats[4];
    uint32_t count = 0;
    NVENCSTATUS r = api.nv.nvEncGetInputFormats(session, NV_ENC_CODEC_H264_GUID, formats, 4, &count);
    if (r != NV_ENC_SUCCESS) return r;
    NV_ENC_CREATE_INPUT_BUFFER in{};
    in.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
    in.width = width;
    in.height = height;
    in.bufferFmt = format;
    r = api.nv.nvEncCreateInputBuffer(session, &in);
    if (r != NV_ENC_SUCCESS) return r;
    input = in.inputBuffer;
    NV_ENC_CREATE_BITSTREAM_BUFFER out{};
    out.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    r = api.nv.nvEncCreateBitstreamBuffer(session, &out);
    if (r == NV_ENC_SUCCESS) output = out.bitstreamBuffer;
    return r;
}

std::string Encoder::start(uint32_t w, uint32_t h, uint32_t gop, uint32_t idrPeriod, bool repeatHeaders) {
    NVENCSTATUS r = open();
    if (r != NV_ENC_SUCCESS) return status("open", r);
    NV_ENC_CONFIG config;
    if ((r = preset(&config)) != NV_ENC_SUCCESS) return status("nvEncGetEncodePresetConfigEx", r);
    config.gopLength = gop;
    config.frameIntervalP = 1;
    config.encodeCodecConfig.h264Config.idrPeriod = idrPeriod;
    config.encodeCodecConfig.h264Config.repeatSPSPPS = repeatHeaders;
    if ((r = initialize(w, h, &config)) != NV_ENC_SUCCESS) return status("nvEncInitializeEncoder", r);
    if ((r = create_buffers()) != NV_ENC_SUCCESS) return status("buffer creation", r);
    return "";
}

NV_ENC_PIC_PARAMS Encoder::pic_params(uint64_t timeStamp) {
    NV_ENC_PIC_PARAMS p{};
    p.version = NV_ENC_PIC_PARAMS_VER;
    p.inputWidth = width;
    p.inputHeight = height;
    p.inputPitch = width;
    p.inputBuffer = input;
    p.outputBitstream = output;
    p.bufferFmt = format;
    p.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    p.inputTimeStamp = timeStamp;
    return p;
}

NVENCSTATUS Encoder::headers(uint8_t *buffer, uint32_t size, uint32_t *length) {
    NV_ENC_SEQUENCE_PARAM_PAYLOAD p{};
    p.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    p.inBufferSize = size;
    p.spsppsBuffer = buffer;
    p.outSPSPPSPayloadSize = length;
    return api.nv.nvEncGetSequenceParams(session, &p);
}

std::string Encoder::push(const Picture &picture, uint64_t timeStamp, std::vector<uint8_t> *bytes, NV_ENC_PIC_TYPE *type) {
    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = input;
    NVENCSTATUS r = api.nv.nvEncLockInputBuffer(session, &lock);
    if (r != NV_ENC_SUCCESS) return status("nvEncLockInputBuffer", r);
    // At the driver's pitch: Y rows, then NV12's U and V pairs at the same pitch, or IYUV's U
    // and V planes at half of it.
    const size_t w = size_t(picture.width), h = size_t(picture.height), pitch = lock.pitch;
    auto *base = static_cast<uint8_t *>(lock.bufferDataPtr);
    const uint8_t *src = picture.planar.data();
    for (size_t y = 0; y < h; ++y) memcpy(base + y * pitch, src + y * w, w);
    const uint8_t *u = src + w * h, *v = u + (w / 2) * (h / 2);
    if (format == NV_ENC_BUFFER_FORMAT_NV12) {
        for (size_t y = 0; y < h / 2; ++y)
            for (size_t x = 0; x < w / 2; ++x) {
                base[pitch * (h + y) + 2 * x] = u[y * (w / 2) + x];
                base[pitch * (h + y) + 2 * x + 1] = v[y * (w / 2) + x];
            }
    } else {
        for (int plane = 0; plane < 2; ++plane) {
            uint8_t *dst = base + pitch * h + plane * (pitch / 2) * ((h + 1) / 2);
            const uint8_t *from = plane ? v : u;
            for (size_t y = 0; y < h / 2; ++y) memcpy(dst + y * (pitch / 2), from + y * (w / 2), w / 2);
        }
    }
    if ((r = api.nv.nvEncUnlockInputBuffer(session, input)) != NV_ENC_SUCCESS) return status("nvEncUnlockInputBuffer", r);
    NV_ENC_PIC_PARAMS p = pic_params(timeStamp);
    if ((r = api.nv.nvEncEncodePicture(session, &p)) != NV_ENC_SUCCESS) return status("nvEncEncodePicture", r);
    NV_ENC_LOCK_BITSTREAM out{};
    out.version = NV_ENC_LOCK_BITSTREAM_VER;
    out.outputBitstream = output;
    if ((r = api.nv.nvEncLockBitstream(session, &out)) != NV_ENC_SUCCESS) return status("nvEncLockBitstream", r);
    const auto *data = static_cast<const uint8_t *>(out.bitstreamBufferPtr);
    bytes->insert(bytes->end(), data, data + out.bitstreamSizeInBytes);
    *type = out.pictureType;
    const uint64_t stamp = out.outputTimeStamp;
    if ((r = api.nv.nvEncUnlockBitstream(session, output)) != NV_ENC_SUCCESS) return status("nvEncUnlockBitstream", r);
    if (stamp != timeStamp) return "outputTimeStamp " + std::to_string(stamp) + " for " + std::to_string(timeStamp);
    return "";
}

std::string Encoder::close() {
    std::string failed;
    auto check = [&failed](const char *step, int r) {
        if (r != 0 && failed.empty()) failed = status(step, r);
    };
    if (input) check("nvEncDestroyInputBuffer", api.nv.nvEncDestroyInputBuffer(session, input));
    if (output) check("nvEncDestroyBitstreamBuffer", api.nv.nvEncDestroyBitstreamBuffer(session, output));
    if (session) check("nvEncDestroyEncoder", api.nv.nvEncDestroyEncoder(session));
    if (context) check("cuCtxDestroy_v2", api.cu.ctxDestroy(context));
    input = output = nullptr;
    session = nullptr;
    context = nullptr;
    return failed;
}

}  // namespace nvdouble_test
