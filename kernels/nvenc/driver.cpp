/*
 * Loads the NVENC and CUDA driver libraries at run time and fills two call tables, nv and cu, with
 * their functions. Loading runs as a chain guarded by one flag: the first failure leaves its
 * reason in why, the later steps are skipped, and whatever was opened is released again. The
 * object thus ends up either fully loaded or empty. The text helpers turn version numbers and
 * status codes into words for such messages.
 */
#include "driver.h"

namespace nvkernel {
namespace {

// Packed like the version the driver reports, minor in the low four bits, so the two compare as
// plain integers: 12.1 is 193, 12.2 is 194, 13.0 is 208.
constexpr uint32_t kHeaderVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

std::string version_text(uint32_t version) {
    return std::to_string(version >> 4) + "." + std::to_string(version & 0xf);
}

// Fn is deduced from the slot, so the symbol takes the type its table or variable declares. On
// failure the slot is left null; why is written only then.
template <typename Fn>
bool resolve(os::Library library, const char *libraryName, const char *name, Fn **slot, std::string &why) {
    *slot = reinterpret_cast<Fn *>(os::symbol(library, name));
    if (*slot == nullptr) why = std::string(libraryName) + " lacks " + name;
    return *slot != nullptr;
}

}  // namespace

std::string Driver::status_text(NVENCSTATUS status) {
    // In the order of the header's NVENCSTATUS.
    static const char *const names[] = {
        "NV_ENC_SUCCESS", "NV_ENC_ERR_NO_ENCODE_DEVICE", "NV_ENC_ERR_UNSUPPORTED_DEVICE",
        "NV_ENC_ERR_INVALID_ENCODERDEVICE", "NV_ENC_ERR_INVALID_DEVICE", "NV_ENC_ERR_DEVICE_NOT_EXIST",
        "NV_ENC_ERR_INVALID_PTR", "NV_ENC_ERR_INVALID_EVENT", "NV_ENC_ERR_INVALID_PARAM",
        "NV_ENC_ERR_INVALID_CALL", "NV_ENC_ERR_OUT_OF_MEMORY", "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
        "NV_ENC_ERR_UNSUPPORTED_PARAM", "NV_ENC_ERR_LOCK_BUSY", "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
        "NV_ENC_ERR_INVALID_VERSION", "NV_ENC_ERR_MAP_FAILED", "NV_ENC_ERR_NEED_MORE_INPUT",
        "NV_ENC_ERR_ENCODER_BUSY", "NV_ENC_ERR_EVENT_NOT_REGISTERD", "NV_ENC_ERR_GENERIC",
        "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY", "NV_ENC_ERR_UNIMPLEMENTED", "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
        "NV_ENC_ERR_RESOURCE_NOT_REGISTERED", "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
    };
    // A negative status turns into a huge index, so one comparison guards both ends: 8 gives
    // "NV_ENC_ERR_INVALID_PARAM (8)", 26 gives "status (26)".
    const unsigned index = static_cast<unsigned>(status);
    const std::string name = index < sizeof names / sizeof names[0] ? names[index] : "status";
    return name + " (" + std::to_string(static_cast<int>(status)) + ")";
}

std::string Driver::cuda_text(CUresult result) const {
    const char *name = nullptr;
    // The table is empty before a load and after an unload, so the lookup itself may be missing;
    // the number is still reported.
    if (cu.cuGetErrorName == nullptr || cu.cuGetErrorName(result, &name) != CUDA_SUCCESS || name == nullptr)
        name = "CUDA error";
    return std::string(name) + " (" + std::to_string(static_cast<int>(result)) + ")";
}

bool Driver::load(std::string &why) {
    // A repeated load first drops the handles of the previous one, which would otherwise be
    // overwritten and leak.
    unload();
    encode_ = os::load_driver(os::kEncodeLibrary, why);
    if (encode_ == nullptr) return false;
    decltype(&NvEncodeAPIGetMaxSupportedVersion) getMaxVersion = nullptr;
    decltype(&NvEncodeAPICreateInstance) createInstance = nullptr;
    uint32_t version = 0;
    NVENCSTATUS status;
    bool ok = resolve(encode_, os::kEncodeLibrary, "NvEncodeAPIGetMaxSupportedVersion", &getMaxVersion, why) &&
              resolve(encode_, os::kEncodeLibrary, "NvEncodeAPICreateInstance", &createInstance, why);
    if (ok && (status = getMaxVersion(&version)) != NV_ENC_SUCCESS) {
        why = "NvEncodeAPIGetMaxSupportedVersion failed with " + status_text(status);
        ok = false;
    }
    // A newer driver passes; only an older one is turned away.
    if (ok && version < kHeaderVersion) {
        why = "the driver's NVENC API version is " + version_text(version) + ", older than the " +
              version_text(kHeaderVersion) + " these kernels need";
        ok = false;
    }
    if (ok) {
        nv = NV_ENCODE_API_FUNCTION_LIST{};
        // NVENC checks this stamp, so it must be set before the call. The zeroing above lets
        // functions the driver did not fill show up as null in the later check.
        nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
        if ((status = createInstance(&nv)) != NV_ENC_SUCCESS) {
            why = "NvEncodeAPICreateInstance failed with " + status_text(status);
            ok = false;
        }
    }
    if (ok && (cuda_ = os::load_driver(os::kCudaLibrary, why)) == nullptr) ok = false;
    const char *cuda = os::kCudaLibrary;
    // The _v2 suffixes are spelled out because these strings are looked up as exported symbols,
    // beyond the reach of the CUDA header's renaming macros.
    ok = ok && resolve(cuda_, cuda, "cuInit", &cu.cuInit, why) &&
         resolve(cuda_, cuda, "cuDeviceGetCount", &cu.cuDeviceGetCount, why) &&
         resolve(cuda_, cuda, "cuDeviceGet", &cu.cuDeviceGet, why) &&
         resolve(cuda_, cuda, "cuCtxCreate_v2", &cu.cuCtxCreate_v2, why) &&
         resolve(cuda_, cuda, "cuCtxDestroy_v2", &cu.cuCtxDestroy_v2, why) &&
         resolve(cuda_, cuda, "cuCtxPushCurrent_v2", &cu.cuCtxPushCurrent_v2, why) &&
         resolve(cuda_, cuda, "cuCtxPopCurrent_v2", &cu.cuCtxPopCurrent_v2, why) &&
         resolve(cuda_, cuda, "cuGetErrorName", &cu.cuGetErrorName, why);
    // Every function the kernels call through the list must be there.
    if (ok && (nv.nvEncOpenEncodeSessionEx == nullptr || nv.nvEncGetEncodeGUIDCount == nullptr ||
               nv.nvEncGetEncodeGUIDs == nullptr || nv.nvEncGetEncodeCaps == nullptr ||
               nv.nvEncGetEncodePresetConfigEx == nullptr || nv.nvEncInitializeEncoder == nullptr ||
               nv.nvEncCreateInputBuffer == nullptr || nv.nvEncDestroyInputBuffer == nullptr ||
               nv.nvEncCreateBitstreamBuffer == nullptr || nv.nvEncDestroyBitstreamBuffer == nullptr ||
               nv.nvEncLockInputBuffer == nullptr || nv.nvEncUnlockInputBuffer == nullptr ||
               nv.nvEncEncodePicture == nullptr || nv.nvEncLockBitstream == nullptr ||
               nv.nvEncUnlockBitstream == nullptr || nv.nvEncGetSequenceParams == nullptr ||
               nv.nvEncDestroyEncoder == nullptr)) {
        why = "NvEncodeAPICreateInstance left functions of the list empty";
        ok = false;
    }
    // The one cleanup for every failure after the first library opened; it leaves why untouched.
    if (!ok) unload();
    return ok;
}

void Driver::unload() {
    // Either handle may be null here, after a partial load or none.
    if (cuda_ != nullptr) os::unload(cuda_);
    if (encode_ != nullptr) os::unload(encode_);
    cuda_ = encode_ = nullptr;
    // These pointers lead into the libraries just released, so none may stay callable.
    cu = CudaCalls{};
    nv = NV_ENCODE_API_FUNCTION_LIST{};
}

}  // namespace nvkernel
