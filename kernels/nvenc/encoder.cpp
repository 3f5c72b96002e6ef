#include "encoder.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "fraction.h"

namespace nvkernel {

namespace {

constexpr uint32_t kConstantQp = 23;  // x264's default rate factor, as the quality of a bit rate of 0

void say(const char *entry, const std::string &text) {
    const std::string line = std::string(entry) + ": " + text;
    os::debug_line(line.c_str());
}

std::string knob_value(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::string knob(const char *name, const char *fallback) {
    const std::string value = knob_value(name);
    return !value.empty() ? value : fallback;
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

// The release's folder of the 64-bit path (the kernel bridge), named here only.
constexpr char kBridgeFolder[] = "kernels\\nvenc";

// What a 32-bit client is told when the driver turns it away: GPUs that serve 64-bit
// clients only answer so.
bool client32() { return sizeof(void *) == 4; }
std::string needs_64_bit() {
    return std::string("; this GPU may serve 64-bit clients only (as Blackwell and later do) and needs the 64-bit ") +
           "path: the kernel bridge, in the release's " + kBridgeFolder + " folder";
}

// Error texts of the two APIs as the lines print them; an NVENC failure on a session adds
// the driver's own words for it.
struct Calls {
    const Driver &driver;
    std::string &why;
    void *session = nullptr;  // whose nvEncGetLastErrorString explains a failure
    bool nv(NVENCSTATUS status, const char *call) {
        if (status == NV_ENC_SUCCESS) return true;
        why = std::string(call) + " failed with " + Driver::status_text(status);
        if (status == NV_ENC_ERR_OUT_OF_MEMORY && strcmp(call, "nvEncOpenEncodeSessionEx") == 0)
            why += ": the device's limit of open sessions is reached, or its memory is";
        const char *words = session != nullptr ? driver.nv.nvEncGetLastErrorString(session) : nullptr;
        if (words != nullptr && words[0] != '\0') why += std::string("; the driver says \"") + words + "\"";
        return false;
    }
    bool cu(CUresult result, const char *call) {
        if (result == CUDA_SUCCESS) return true;
        why = std::string(call) + " failed with " + driver.cuda_text(result);
        return false;
    }
};

// VELOSTRA_NVENC_DEVICE: unset or empty for the first device that encodes H.264 (-1), or a
// device number; false for anything else.
bool device_number(const std::string &knob, int *device) {
    *device = -1;
    if (knob.empty()) return true;
    if (knob.size() > 3) return false;
    int n = 0;
    for (char c : knob) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    *device = n;
    return true;
}

const char *format_name(NV_ENC_BUFFER_FORMAT format) {
    switch (format) {
        case NV_ENC_BUFFER_FORMAT_NV12: return "NV12";
        case NV_ENC_BUFFER_FORMAT_YV12: return "YV12";
        case NV_ENC_BUFFER_FORMAT_IYUV: return "IYUV";
        case NV_ENC_BUFFER_FORMAT_YUV444: return "YUV444";
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT: return "YUV420_10BIT";
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT: return "YUV444_10BIT";
        case NV_ENC_BUFFER_FORMAT_ARGB: return "ARGB";
        case NV_ENC_BUFFER_FORMAT_ARGB10: return "ARGB10";
        case NV_ENC_BUFFER_FORMAT_AYUV: return "AYUV";
        case NV_ENC_BUFFER_FORMAT_ABGR: return "ABGR";
        case NV_ENC_BUFFER_FORMAT_ABGR10: return "ABGR10";
        default: return nullptr;
    }
}

// The input format for H.264: NV12 where the driver offers it, the planar IYUV otherwise.
bool input_format(const Driver &driver, void *session, NV_ENC_BUFFER_FORMAT *format, std::string &why) {
    Calls call{driver, why, session};
    uint32_t count = 0;
    if (!call.nv(driver.nv.nvEncGetInputFormatCount(session, NV_ENC_CODEC_H264_GUID, &count), "nvEncGetInputFormatCount"))
        return false;
    std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
    uint32_t listed = 0;
    if (count > 0 && !call.nv(driver.nv.nvEncGetInputFormats(session, NV_ENC_CODEC_H264_GUID, formats.data(), count, &listed),
                              "nvEncGetInputFormats"))
        return false;
    formats.resize(listed < count ? listed : count);
    for (NV_ENC_BUFFER_FORMAT wanted : {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_IYUV})
        for (NV_ENC_BUFFER_FORMAT offered : formats)
            if (offered == wanted) {
                *format = wanted;
                return true;
            }
    std::string names;
    for (NV_ENC_BUFFER_FORMAT offered : formats) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(offered));
        names += (names.empty() ? "" : ", ") + std::string(format_name(offered) != nullptr ? format_name(offered) : hex);
    }
    why = "the device takes neither NV12 nor IYUV input for H.264, only: " + (names.empty() ? "none" : names);
    return false;
}

// A session on a device's context that lists H.264, or nothing: *listed tells a device
// without H.264 from a failed call. On failure everything taken is given back.
bool open_on(const Driver &driver, CUdevice device, CUcontext *context, void **session, bool *listed, std::string &why) {
    Calls call{driver, why};
    const CudaCalls &cu = driver.cu;
    *listed = false;
    if (!call.cu(cu.cuCtxCreate_v2(context, 0, device), "cuCtxCreate_v2")) return false;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = *context;
    params.apiVersion = NVENCAPI_VERSION;
    *session = nullptr;
    const NVENCSTATUS status = driver.nv.nvEncOpenEncodeSessionEx(&params, session);
    call.session = *session;
    bool ok = call.nv(status, "nvEncOpenEncodeSessionEx");
    if (!ok && client32() && (status == NV_ENC_ERR_UNSUPPORTED_DEVICE || status == NV_ENC_ERR_NO_ENCODE_DEVICE))
        why += needs_64_bit();
    uint32_t count = 0;
    ok = ok && call.nv(driver.nv.nvEncGetEncodeGUIDCount(*session, &count), "nvEncGetEncodeGUIDCount");
    if (ok) {
        std::vector<GUID> guids(count);
        uint32_t given = 0;
        ok = call.nv(driver.nv.nvEncGetEncodeGUIDs(*session, guids.data(), count, &given), "nvEncGetEncodeGUIDs");
        for (uint32_t i = 0; ok && i < given && i < count; ++i) *listed = *listed || same_guid(guids[i], NV_ENC_CODEC_H264_GUID);
        ok = ok && *listed;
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

// A CUDA context, current on this thread, and an encode session on it that lists H.264: on
// the device asked for (wanted >= 0), else on the first device that has one. On failure
// everything taken is given back and nothing is current.
bool open_device(const Driver &driver, int wanted, CUcontext *context, void **session, int *opened, std::string &why) {
    Calls call{driver, why};
    const CudaCalls &cu = driver.cu;
    int devices = 0;
    CUresult result = cu.cuInit(0);
    if (call.cu(result, "cuInit")) {
        result = cu.cuDeviceGetCount(&devices);
        if (call.cu(result, "cuDeviceGetCount") && devices <= 0) why = "CUDA finds no device";
    }
    if (result != CUDA_SUCCESS || devices <= 0) {
        // No device for a 32-bit process is how such a GPU turns it away.
        if (client32() && (result == kCudaErrorNoDevice || result == CUDA_SUCCESS)) why += needs_64_bit();
        return false;
    }
    if (wanted >= devices) {
        why = "VELOSTRA_NVENC_DEVICE is " + std::to_string(wanted) + ", but CUDA finds " + std::to_string(devices) +
              (devices == 1 ? " device (0)" : " devices (0 to " + std::to_string(devices - 1) + ")");
        return false;
    }
    for (int ordinal = wanted >= 0 ? wanted : 0; ordinal < (wanted >= 0 ? wanted + 1 : devices); ++ordinal) {
        CUdevice device = 0;
        bool listed = false;
        if (!call.cu(cu.cuDeviceGet(&device, ordinal), "cuDeviceGet")) return false;
        if (open_on(driver, device, context, session, &listed, why)) {
            *opened = ordinal;
            return true;
        }
        if (!why.empty()) return false;  // a failed call, not a device without H.264
    }
    why = wanted >= 0 ? "the encode session of CUDA device " + std::to_string(wanted) + " lists no H.264 encoder"
          : devices == 1 ? "the device's encode session lists no H.264 encoder"
                         : "no CUDA device's encode session lists an H.264 encoder (devices 0 to " +
                               std::to_string(devices - 1) + ")";
    return false;
}

}  // namespace

int32_t support_encode() noexcept {
    try {
        std::string why;
        CUcontext context = nullptr;
        void *session = nullptr;
        int wanted = -1, device = 0;
        const std::string knob = knob_value("VELOSTRA_NVENC_DEVICE");
        if (!device_number(knob, &wanted)) {
            say(kEntryNames.support, "0: VELOSTRA_NVENC_DEVICE \"" + knob + "\" is no device number");
            return 0;
        }
        Driver driver;
        if (!driver.load(why) || !open_device(driver, wanted, &context, &session, &device, why)) {
            say(kEntryNames.support, "0: " + why);
            return 0;
        }
        Calls call{driver, why};
        CUcontext popped = nullptr;
        bool ok = call.nv(driver.nv.nvEncDestroyEncoder(session), "nvEncDestroyEncoder");
        ok = call.cu(driver.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2") && ok;
        ok = call.cu(driver.cu.cuCtxDestroy_v2(context), "cuCtxDestroy_v2") && ok;
        say(kEntryNames.support,
            ok ? "1: the driver opens H.264 encode sessions on CUDA device " + std::to_string(device) : "0: " + why);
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

namespace {

// U and V rows side by side into one row of pairs, 16 pairs at a time where SSE2 is there.
void interleave(const uint8_t *u, const uint8_t *v, uint8_t *uv, size_t width) {
    size_t x = 0;
#ifdef __SSE2__
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * x), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < width; ++x) {
        uv[2 * x] = u[x];
        uv[2 * x + 1] = v[x];
    }
}

}  // namespace

void copy_picture(const uint8_t *picture, int32_t width, int32_t height, NV_ENC_BUFFER_FORMAT format, uint8_t *target,
                  uint32_t pitch) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    for (size_t row = 0; row < h; ++row) memcpy(target + row * pitch, picture + row * w, w);
    const size_t chromaWidth = w / 2, chromaHeight = h / 2;
    const uint8_t *u = picture + w * h, *v = u + chromaWidth * chromaHeight;
    uint8_t *plane = target + static_cast<size_t>(pitch) * h;
    if (format == NV_ENC_BUFFER_FORMAT_NV12) {
        for (size_t row = 0; row < chromaHeight; ++row)
            interleave(u + row * chromaWidth, v + row * chromaWidth, plane + row * pitch, chromaWidth);
        return;
    }
    // IYUV: the header gives one pitch; the chroma planes lie at half of it, as planar
    // 4:2:0 buffers do.
    const size_t chromaPitch = pitch / 2;
    for (const uint8_t *source : {u, v}) {
        for (size_t row = 0; row < chromaHeight; ++row)
            memcpy(plane + row * chromaPitch, source + row * chromaWidth, chromaWidth);
        plane += chromaPitch * chromaHeight;
    }
}

Encoder *Encoder::create() noexcept {
    try {
        std::unique_ptr<Encoder> encoder(new Encoder);
        encoder->presetKnob_ = knob("VELOSTRA_NVENC_PRESET", "p4");
        encoder->tuningKnob_ = knob("VELOSTRA_NVENC_TUNING", "ll");
        encoder->deviceKnob_ = knob_value("VELOSTRA_NVENC_DEVICE");
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

Encoder::~Encoder() {
    auto job = [this] { release(); };
    thread_.run(job);
    thread_.stop();
}

bool Encoder::configure(const Settings &settings) noexcept {
    std::string why;
    if (!thread_.start(why)) {
        say(kEntryNames.setParameters, why);
        return false;
    }
    bool ok = false;
    auto job = [&] {
        release();
        try {
            ok = open(settings);
        } catch (...) {
            say(kEntryNames.setParameters, "out of memory");
        }
        if (!ok) release();
    };
    thread_.run(job);
    return ok;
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
    int device = -1;
    if (!device_number(deviceKnob_, &device)) {
        say(entry, "VELOSTRA_NVENC_DEVICE \"" + deviceKnob_ + "\" is no device number");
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
    int opened = 0;
    if (!driver_.load(why) || !open_device(driver_, device, &context_, &session_, &opened, why)) {
        say(entry, why);
        return false;
    }
    current_ = true;
    Calls call{driver_, why, session_};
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
    if (!input_format(driver_, session_, &format_, why)) {
        say(entry, why);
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
    input.bufferFmt = format_;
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
    format_ = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    width_ = height_ = 0;
}

bool Encoder::headers(const uint8_t **data, int32_t *size) noexcept {
    const char *entry = kEntryNames.extensionData;
    if (bitstream_ == nullptr || data == nullptr || size == nullptr) {
        say(entry, "no encoder: its parameters were never accepted");
        return false;
    }
    std::string why;
    bool ok = false;
    auto job = [&] { ok = fetch_headers(why); };
    thread_.run(job);
    if (!ok) {
        say(entry, why);
        return false;
    }
    *data = headers_.data();
    *size = static_cast<int32_t>(headers_.size());
    return true;
}

bool Encoder::fetch_headers(std::string &why) {
    Calls call{driver_, why, session_};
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
    return ok;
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
    bool ok = false;
    auto job = [&] { ok = push_current(picture, timeStamp, packet); };
    thread_.run(job);
    return ok;
}

// With the context current around the encode; says why on any failure.
bool Encoder::push_current(const uint8_t *picture, int32_t timeStamp, Packet *packet) {
    const char *entry = kEntryNames.pushFrame;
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
    Calls call{driver_, why, session_};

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
        copy_picture(picture, width_, height_, format_, static_cast<uint8_t *>(lock.bufferDataPtr), lock.pitch);
    }
    const uint32_t pitch = lock.pitch;
    std::string unlockWhy;
    Calls unlockCall{driver_, unlockWhy, session_};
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
    params->bufferFmt = format_;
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
