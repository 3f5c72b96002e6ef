#include "device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace nvidia {

namespace {

// The release's folder of the 64-bit path (the kernel bridge), named here only.
constexpr char kBridgeFolder[] = "kernels\\nvidia-x64";

// What a 32-bit client is told when the driver turns it away: GPUs that serve 64-bit
// clients only answer so.
bool client32() { return sizeof(void *) == 4; }
std::string needs_64_bit() {
    return std::string("; this GPU may serve 64-bit clients only (as Blackwell and later do) and needs the 64-bit ") +
           "path: the kernel bridge, in the release's " + kBridgeFolder + " folder";
}

bool same_guid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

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

}  // namespace

void say(const char *entry, const std::string &text) {
    const std::string line = std::string(entry) + ": " + text;
    os::debug_line(line.c_str());
}

std::string knob_value(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool Calls::nv(NVENCSTATUS status, const char *call) {
    if (status == NV_ENC_SUCCESS) return true;
    why = std::string(call) + " failed with " + Driver::status_text(status);
    if (status == NV_ENC_ERR_OUT_OF_MEMORY && strcmp(call, "nvEncOpenEncodeSessionEx") == 0)
        why += ": the device's limit of open sessions is reached, or its memory is";
    const char *words = session != nullptr ? driver.nv.nvEncGetLastErrorString(session) : nullptr;
    if (words != nullptr && words[0] != '\0') why += std::string("; the driver says \"") + words + "\"";
    return false;
}

bool Calls::cu(CUresult result, const char *call) {
    if (result == CUDA_SUCCESS) return true;
    why = std::string(call) + " failed with " + driver.cuda_text(result);
    return false;
}

bool CurrentContext::pushed(std::string &why) const {
    return Calls{driver_, why}.cu(pushed_, "cuCtxPushCurrent_v2");
}

bool CurrentContext::pop(bool ok, std::string &why) {
    std::string popWhy;
    if (!Calls{driver_, popWhy}.cu(pop(), "cuCtxPopCurrent_v2") && ok) {
        why = popWhy;
        return false;
    }
    return ok;
}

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

int32_t support_encode() noexcept {
    try {
        std::string why;
        CUcontext context = nullptr;
        void *session = nullptr;
        int wanted = -1, device = 0;
        const std::string knob = knob_value("VELOSTRA_NVENC_DEVICE");
        if (!device_number(knob, &wanted)) {
            say(kEntryNames.SupportEncode, "0: VELOSTRA_NVENC_DEVICE \"" + knob + "\" is no device number");
            return 0;
        }
        Driver driver;
        if (!driver.load(why) || !open_device(driver, wanted, &context, &session, &device, why)) {
            say(kEntryNames.SupportEncode, "0: " + why);
            return 0;
        }
        Calls call{driver, why};
        CUcontext popped = nullptr;
        bool ok = call.nv(driver.nv.nvEncDestroyEncoder(session), "nvEncDestroyEncoder");
        ok = call.cu(driver.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2") && ok;
        ok = call.cu(driver.cu.cuCtxDestroy_v2(context), "cuCtxDestroy_v2") && ok;
        say(kEntryNames.SupportEncode,
            ok ? "1: the driver opens H.264 encode sessions on CUDA device " + std::to_string(device) : "0: " + why);
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace nvidia
