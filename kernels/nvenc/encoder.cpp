#include "encoder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "fraction.h"

namespace nvkernel {

namespace {

constexpr uint32_t kConstantQp = 23;  // x264's default rate factor, as the quality of a bit rate of 0

void say(const char *entry, const std::string &text) {
    const std::string line = std::string(entry) + ": " + text;
    os::debug_line(line.c_str());
}

std::string knob(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

bool preset_guid(const std::string &name, GUID *guid) {
    static const GUID *const presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                                          &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                                          &NV_ENC_PRESET_P7_GUID};
    if (name.size() != 2 || (name[0] != 'p' && name[0] != 'P') || name[1] < '1' || name[1] > '7') return false;
    *guid = *presets[name[1] - '1'];
    return true;
}

bool tuning_info(const std::string &name, NV_ENC_TUNING_INFO *tuning) {
    if (name == "ll") *tuning = NV_ENC_TUNING_INFO_LOW_LATENCY;
    else if (name == "ull") *tuning = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    else return false;
    return true;
}

bool same_guid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

int32_t picture_type(NV_ENC_PIC_TYPE type) {
    switch (type) {
        case NV_ENC_PIC_TYPE_IDR:
        case NV_ENC_PIC_TYPE_I:
            return 1;
        case NV_ENC_PIC_TYPE_P:
        case NV_ENC_PIC_TYPE_NONREF_P:
        case NV_ENC_PIC_TYPE_INTRA_REFRESH:
            return 2;
        case NV_ENC_PIC_TYPE_B:
        case NV_ENC_PIC_TYPE_BI:
            return 3;
        default:
            return 0;
    }
}

// Error texts of the two APIs as the lines print them.
struct Calls {
    const Driver &driver;
    std::string &why;
    bool nv(NVENCSTATUS status, const char *call) {
        if (status == NV_ENC_SUCCESS) return true;
        why = std::string(call) + " failed with " + Driver::status_text(status);
        if (status == NV_ENC_ERR_OUT_OF_MEMORY && strcmp(call, "nvEncOpenEncodeSessionEx") == 0)
            why += ": the device's limit of open sessions is reached, or its memory is";
        return false;
    }
    bool cu(CUresult result, const char *call) {
        if (result == CUDA_SUCCESS) return true;
        why = std::string(call) + " failed with " + driver.cuda_text(result);
        return false;
    }
};

// A CUDA context on the first device, current on this thread, and an encode session on it
// that lists H.264. On failure everything taken is given back and nothing is current.
bool open_device(Driver &driver, CUcontext *context, void **session, std::string &why) {
    Calls call{driver, why};
    const CudaCalls &cu = driver.cu;
    int devices = 0;
    CUdevice device = 0;
    if (!call.cu(cu.cuInit(0), "cuInit") || !call.cu(cu.cuDeviceGetCount(&devices), "cuDeviceGetCount"))
        return false;
    if (devices <= 0) {
        why = "CUDA finds no device";
        return false;
    }
    if (!call.cu(cu.cuDeviceGet(&device, 0), "cuDeviceGet") ||
        !call.cu(cu.cuCtxCreate_v2(context, 0, device), "cuCtxCreate_v2"))
        return false;

    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = *context;
    params.apiVersion = NVENCAPI_VERSION;
    *session = nullptr;
    bool ok = call.nv(driver.nv.nvEncOpenEncodeSessionEx(&params, session), "nvEncOpenEncodeSessionEx");
    uint32_t count = 0;
    ok = ok && call.nv(driver.nv.nvEncGetEncodeGUIDCount(*session, &count), "nvEncGetEncodeGUIDCount");
    if (ok) {
        std::vector<GUID> guids(count);
        uint32_t listed = 0;
        ok = call.nv(driver.nv.nvEncGetEncodeGUIDs(*session, guids.data(), count, &listed), "nvEncGetEncodeGUIDs");
        bool h264 = false;
        for (uint32_t i = 0; ok && i < listed && i < count; ++i) h264 = h264 || same_guid(guids[i], NV_ENC_CODEC_H264_GUID);
        if (ok && !h264) {
            why = "the device's encode session lists no H.264 encoder";
            ok = false;
        }
    }
    if (ok) return true;
    // The header asks for a destroy even after a failed open, whenever it gave a session.
    if (*session != nullptr) driver.nv.nvEncDestroyEncoder(*session);
    *session = nullptr;
    CUcontext popped = nullptr;
    cu.cuCtxPopCurrent_v2(&popped);
    cu.cuCtxDestroy_v2(*context);
    *context = nullptr;
    return false;
}

}  // namespace

int32_t support_encode() noexcept {
    try {
        Driver driver;
        std::string why;
        CUcontext context = nullptr;
        void *session = nullptr;
        if (!driver.load(why) || !open_device(driver, &context, &session, why)) {
            say(kEntryNames.support, "0: " + why);
            return 0;
        }
        Calls call{driver, why};
        CUcontext popped = nullptr;
        bool ok = call.nv(driver.nv.nvEncDestroyEncoder(session), "nvEncDestroyEncoder");
        ok = call.cu(driver.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2") && ok;
        ok = call.cu(driver.cu.cuCtxDestroy_v2(context), "cuCtxDestroy_v2") && ok;
        say(kEntryNames.support, ok ? "1: the driver opens H.264 encode sessions on CUDA device 0" : "0: " + why);
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

bool display_aspect(double aspect, uint32_t *num, uint32_t *den) {
    long n, d;
    if (!nearest_fraction16(aspect, &n, &d)) return false;
    *num = static_cast<uint32_t>(n);
    *den = static_cast<uint32_t>(d);
    return true;
}

void copy_planes(const uint8_t *picture, int32_t width, int32_t height, uint8_t *target, uint32_t pitch) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    for (size_t row = 0; row < h; ++row) memcpy(target + row * pitch, picture + row * w, w);
    const size_t chromaWidth = w / 2, chromaHeight = h / 2, chromaPitch = pitch / 2;
    const uint8_t *source = picture + w * h;
    uint8_t *plane = target + static_cast<size_t>(pitch) * h;
    for (int p = 0; p < 2; ++p) {
        for (size_t row = 0; row < chromaHeight; ++row)
            memcpy(plane + row * chromaPitch, source + row * chromaWidth, chromaWidth);
        source += chromaWidth * chromaHeight;
        plane += chromaPitch * chromaHeight;
    }
}

Encoder *Encoder::create() noexcept {
    try {
        std::unique_ptr<Encoder> encoder(new Encoder);
        encoder->presetKnob_ = knob("VELOSTRA_NVENC_PRESET", "p4");
        encoder->tuningKnob_ = knob("VELOSTRA_NVENC_TUNING", "ll");
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

Encoder::~Encoder() { release(); }

bool Encoder::configure(const Settings &settings) noexcept {
    release();
    try {
        if (open(settings)) return true;
    } catch (...) {
        say(kEntryNames.setParameters, "out of memory");
    }
    release();
    return false;
}

bool Encoder::open(const Settings &s) {
    const char *entry = kEntryNames.setParameters;
    GUID preset;
    NV_ENC_TUNING_INFO tuning;
    if (!preset_guid(presetKnob_, &preset)) {
        say(entry, "VELOSTRA_NVENC_PRESET \"" + presetKnob_ + "\" is none of p1 to p7");
        return false;
    }
    if (!tuning_info(tuningKnob_, &tuning)) {
        say(entry, "VELOSTRA_NVENC_TUNING \"" + tuningKnob_ + "\" is neither ll nor ull");
        return false;
    }
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0 || s.frameRate <= 0 ||
        s.keyIntervalSec <= 0 || s.bitRate < 0) {
        say(entry, "refused " + std::to_string(s.width) + "x" + std::to_string(s.height) + " at " +
                       std::to_string(s.frameRate) + " pictures per second, keys every " +
                       std::to_string(s.keyIntervalSec) + " s, " + std::to_string(s.bitRate) +
                       " bit/s: sizes must be even and above 0, rate and key interval above 0, bit rate not negative");
        return false;
    }

    std::string why;
    Calls call{driver_, why};
    if (!driver_.load(why) || !open_device(driver_, &context_, &session_, why)) {
        say(entry, why);
        return false;
    }
    current_ = true;
    const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;

    int caps[4] = {};
    const NV_ENC_CAPS queries[4] = {NV_ENC_CAPS_WIDTH_MIN, NV_ENC_CAPS_HEIGHT_MIN, NV_ENC_CAPS_WIDTH_MAX,
                                    NV_ENC_CAPS_HEIGHT_MAX};
    for (int i = 0; i < 4; ++i) {
        NV_ENC_CAPS_PARAM query{};
        query.version = NV_ENC_CAPS_PARAM_VER;
        query.capsToQuery = queries[i];
        if (!call.nv(nv.nvEncGetEncodeCaps(session_, NV_ENC_CODEC_H264_GUID, &query, &caps[i]), "nvEncGetEncodeCaps")) {
            say(entry, why);
            return false;
        }
    }
    if (s.width < caps[0] || s.height < caps[1] || s.width > caps[2] || s.height > caps[3]) {
        say(entry, "the device encodes sizes from " + std::to_string(caps[0]) + "x" + std::to_string(caps[1]) +
                       " to " + std::to_string(caps[2]) + "x" + std::to_string(caps[3]) + ", not " +
                       std::to_string(s.width) + "x" + std::to_string(s.height));
        return false;
    }

    auto presetConfig = std::make_unique<NV_ENC_PRESET_CONFIG>();
    *presetConfig = NV_ENC_PRESET_CONFIG{};
    presetConfig->version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig->presetCfg.version = NV_ENC_CONFIG_VER;
    if (!call.nv(nv.nvEncGetEncodePresetConfigEx(session_, NV_ENC_CODEC_H264_GUID, preset, tuning, presetConfig.get()),
                 "nvEncGetEncodePresetConfigEx")) {
        say(entry, why);
        return false;
    }
    NV_ENC_CONFIG &config = presetConfig->presetCfg;
    config.version = NV_ENC_CONFIG_VER;
    const int64_t gop = static_cast<int64_t>(s.keyIntervalSec) * s.frameRate;
    config.gopLength = gop < NVENC_INFINITE_GOPLENGTH ? static_cast<uint32_t>(gop) : NVENC_INFINITE_GOPLENGTH;
    config.frameIntervalP = 1;  // no B pictures: every picture comes back from its own push
    NV_ENC_RC_PARAMS &rc = config.rcParams;
    if (s.bitRate > 0) {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
        rc.averageBitRate = static_cast<uint32_t>(s.bitRate);
        rc.maxBitRate = static_cast<uint32_t>(s.bitRate);
    } else {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
        rc.averageBitRate = rc.maxBitRate = 0;
        rc.constQP = {kConstantQp, kConstantQp, kConstantQp};
    }
    rc.zeroReorderDelay = 1;
    NV_ENC_CONFIG_H264 &h264 = config.encodeCodecConfig.h264Config;
    h264.idrPeriod = config.gopLength;
    h264.repeatSPSPPS = 1;  // streams without global headers must decode on their own
    h264.disableSPSPPS = 0;

    auto init = std::make_unique<NV_ENC_INITIALIZE_PARAMS>();
    *init = NV_ENC_INITIALIZE_PARAMS{};
    init->version = NV_ENC_INITIALIZE_PARAMS_VER;
    init->encodeGUID = NV_ENC_CODEC_H264_GUID;
    init->presetGUID = preset;
    init->tuningInfo = tuning;
    init->encodeWidth = static_cast<uint32_t>(s.width);
    init->encodeHeight = static_cast<uint32_t>(s.height);
    uint32_t darWidth = 0, darHeight = 0;
    if (display_aspect(s.aspect, &darWidth, &darHeight)) {
        init->darWidth = darWidth;
        init->darHeight = darHeight;
    }
    init->frameRateNum = static_cast<uint32_t>(s.frameRate);
    init->frameRateDen = 1;
    init->enableEncodeAsync = 0;
    init->enablePTD = 1;
    init->encodeConfig = &config;
    if (!call.nv(nv.nvEncInitializeEncoder(session_, init.get()), "nvEncInitializeEncoder")) {
        say(entry, why);
        return false;
    }
    initialised_ = true;

    NV_ENC_CREATE_INPUT_BUFFER input{};
    input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
    input.width = static_cast<uint32_t>(s.width);
    input.height = static_cast<uint32_t>(s.height);
    input.bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
    if (!call.nv(nv.nvEncCreateInputBuffer(session_, &input), "nvEncCreateInputBuffer")) {
        say(entry, why);
        return false;
    }
    input_ = input.inputBuffer;
    NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
    bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (!call.nv(nv.nvEncCreateBitstreamBuffer(session_, &bitstream), "nvEncCreateBitstreamBuffer")) {
        say(entry, why);
        return false;
    }
    bitstream_ = bitstream.bitstreamBuffer;
    CUcontext popped = nullptr;
    current_ = false;
    if (!call.cu(driver_.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2")) {
        say(entry, why);
        return false;
    }
    width_ = s.width;
    height_ = s.height;
    return true;
}

void Encoder::release() noexcept {
    if (context_ != nullptr) {
        const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;
        const bool pushed = current_ || driver_.cu.cuCtxPushCurrent_v2(context_) == CUDA_SUCCESS;
        if (session_ != nullptr) {
            if (initialised_) {
                // The header asks for a flush before anything is freed; nothing is pending
                // without B pictures, so its answer changes nothing here.
                NV_ENC_PIC_PARAMS *flush = new (std::nothrow) NV_ENC_PIC_PARAMS();
                if (flush != nullptr) {
                    flush->version = NV_ENC_PIC_PARAMS_VER;
                    flush->encodePicFlags = NV_ENC_PIC_FLAG_EOS;
                    nv.nvEncEncodePicture(session_, flush);
                    delete flush;
                }
            }
            if (input_ != nullptr) nv.nvEncDestroyInputBuffer(session_, input_);
            if (bitstream_ != nullptr) nv.nvEncDestroyBitstreamBuffer(session_, bitstream_);
            nv.nvEncDestroyEncoder(session_);
        }
        CUcontext popped = nullptr;
        if (pushed) driver_.cu.cuCtxPopCurrent_v2(&popped);
        driver_.cu.cuCtxDestroy_v2(context_);
    }
    context_ = nullptr;
    session_ = nullptr;
    input_ = nullptr;
    bitstream_ = nullptr;
    initialised_ = current_ = false;
    width_ = height_ = 0;
    driver_.unload();
}

bool Encoder::headers(const uint8_t **data, int32_t *size) noexcept {
    const char *entry = kEntryNames.extensionData;
    if (bitstream_ == nullptr || data == nullptr || size == nullptr) {
        say(entry, "no encoder: its parameters were never accepted");
        return false;
    }
    std::string why;
    Calls call{driver_, why};
    bool ok = call.cu(driver_.cu.cuCtxPushCurrent_v2(context_), "cuCtxPushCurrent_v2");
    if (ok) {
        uint8_t buffer[NV_MAX_SEQ_HDR_LEN];
        uint32_t length = 0;
        NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
        payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
        payload.inBufferSize = sizeof buffer;
        payload.spsppsBuffer = buffer;
        payload.outSPSPPSPayloadSize = &length;
        ok = call.nv(driver_.nv.nvEncGetSequenceParams(session_, &payload), "nvEncGetSequenceParams");
        if (ok && (length == 0 || length > sizeof buffer)) {
            why = "nvEncGetSequenceParams gave " + std::to_string(length) + " bytes";
            ok = false;
        }
        if (ok) {
            try {
                headers_.assign(buffer, buffer + length);
            } catch (...) {
                why = "out of memory";
                ok = false;
            }
        }
        CUcontext popped = nullptr;
        std::string popWhy;
        Calls popCall{driver_, popWhy};
        if (!popCall.cu(driver_.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2") && ok) {
            why = popWhy;
            ok = false;
        }
    }
    if (!ok) {
        say(entry, why);
        return false;
    }
    *data = headers_.data();
    *size = static_cast<int32_t>(headers_.size());
    return true;
}

bool Encoder::push(const uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) noexcept {
    const char *entry = kEntryNames.pushFrame;
    if (bitstream_ == nullptr || picture == nullptr || packet == nullptr) {
        say(entry, bitstream_ == nullptr ? "no encoder: its parameters were never accepted" : "no picture");
        return false;
    }
    const int64_t expected = static_cast<int64_t>(width_) * height_ * 3 / 2;
    if (size != expected) {
        say(entry, "a picture of " + std::to_string(size) + " bytes, not the " + std::to_string(expected) + " of " +
                       std::to_string(width_) + "x" + std::to_string(height_));
        return false;
    }
    std::string why;
    Calls call{driver_, why};
    bool ok = false;
    if (call.cu(driver_.cu.cuCtxPushCurrent_v2(context_), "cuCtxPushCurrent_v2")) {
        try {
            ok = encode(picture, timeStamp, packet);
        } catch (...) {
            ok = false;
        }
        CUcontext popped = nullptr;
        std::string popWhy;
        Calls popCall{driver_, popWhy};
        if (!popCall.cu(driver_.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2") && ok) {
            say(entry, popWhy);
            ok = false;
        }
        return ok;
    }
    say(entry, why);
    return false;
}

// Lock, copy, unlock, encode, lock the bitstream, copy it out, unlock: each failure says
// why and leaves nothing locked that the driver let us unlock.
bool Encoder::encode(const uint8_t *picture, int32_t timeStamp, Packet *packet) {
    const char *entry = kEntryNames.pushFrame;
    const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;
    std::string why;
    Calls call{driver_, why};

    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = input_;
    if (!call.nv(nv.nvEncLockInputBuffer(session_, &lock), "nvEncLockInputBuffer")) {
        say(entry, why);
        return false;
    }
    bool ok = true;
    if (lock.bufferDataPtr == nullptr || lock.pitch < static_cast<uint32_t>(width_)) {
        why = "nvEncLockInputBuffer gave a pitch of " + std::to_string(lock.pitch) + " for a width of " +
              std::to_string(width_);
        ok = false;
    } else {
        copy_planes(picture, width_, height_, static_cast<uint8_t *>(lock.bufferDataPtr), lock.pitch);
    }
    const uint32_t pitch = lock.pitch;
    std::string unlockWhy;
    Calls unlockCall{driver_, unlockWhy};
    if (!unlockCall.nv(nv.nvEncUnlockInputBuffer(session_, input_), "nvEncUnlockInputBuffer") && ok) {
        why = unlockWhy;
        ok = false;
    }
    if (!ok) {
        say(entry, why);
        return false;
    }

    auto params = std::make_unique<NV_ENC_PIC_PARAMS>();
    *params = NV_ENC_PIC_PARAMS{};
    params->version = NV_ENC_PIC_PARAMS_VER;
    params->inputWidth = static_cast<uint32_t>(width_);
    params->inputHeight = static_cast<uint32_t>(height_);
    params->inputPitch = pitch;
    params->inputBuffer = input_;
    params->outputBitstream = bitstream_;
    params->bufferFmt = NV_ENC_BUFFER_FORMAT_IYUV;
    params->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    params->inputTimeStamp = static_cast<uint64_t>(static_cast<int64_t>(timeStamp));
    if (!call.nv(nv.nvEncEncodePicture(session_, params.get()), "nvEncEncodePicture")) {
        say(entry, why);
        return false;
    }

    NV_ENC_LOCK_BITSTREAM out{};
    out.version = NV_ENC_LOCK_BITSTREAM_VER;
    out.outputBitstream = bitstream_;
    if (!call.nv(nv.nvEncLockBitstream(session_, &out), "nvEncLockBitstream")) {
        say(entry, why);
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(out.bitstreamBufferPtr);
    if (out.bitstreamSizeInBytes > INT32_MAX || (out.bitstreamSizeInBytes > 0 && bytes == nullptr)) {
        why = "nvEncLockBitstream gave " + std::to_string(out.bitstreamSizeInBytes) + " bytes at " +
              (bytes == nullptr ? "no address" : "an address");
        ok = false;
    } else {
        try {
            packet_.assign(bytes, bytes + out.bitstreamSizeInBytes);
        } catch (...) {
            why = "out of memory";
            ok = false;
        }
    }
    const NV_ENC_PIC_TYPE type = out.pictureType;
    if (!unlockCall.nv(nv.nvEncUnlockBitstream(session_, bitstream_), "nvEncUnlockBitstream") && ok) {
        why = unlockWhy;
        ok = false;
    }
    if (!ok) {
        say(entry, why);
        return false;
    }
    packet->data = packet_.data();
    packet->size = static_cast<int32_t>(packet_.size());
    packet->picType = picture_type(type);
    return true;
}

}  // namespace nvkernel
