#include "driver.h"

#include "kernel_threads.h"

namespace nvidia {
namespace {

constexpr uint32_t kHeaderVersion = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

std::string version_text(uint32_t version) {
    return std::to_string(version >> 4) + "." + std::to_string(version & 0xf);
}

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
    const unsigned index = static_cast<unsigned>(status);
    const std::string name = index < sizeof names / sizeof names[0] ? names[index] : "status";
    return name + " (" + std::to_string(static_cast<int>(status)) + ")";
}

std::string Driver::cuda_text(CUresult result) const {
    const char *name = nullptr;
    if (cu.cuGetErrorName == nullptr || cu.cuGetErrorName(result, &name) != CUDA_SUCCESS || name == nullptr)
        name = "CUDA error";
    std::string text = std::string(name) + " (" + std::to_string(static_cast<int>(result)) + ")";
    const char *words = nullptr;
    if (cu.cuGetErrorString != nullptr && cu.cuGetErrorString(result, &words) == CUDA_SUCCESS && words != nullptr &&
        words[0] != '\0')
        text += std::string(": ") + words;
    return text;
}

namespace {

// The two libraries and what is resolved from them by name, loaded once for the process.
struct Libraries {
    os::Library encode = nullptr;
    os::Library cuda = nullptr;
    decltype(&NvEncodeAPIGetMaxSupportedVersion) getMaxVersion = nullptr;
    decltype(&NvEncodeAPICreateInstance) createInstance = nullptr;
    CudaCalls cu{};

    bool load(std::string &why) {
        const char *cudaName = os::kCudaLibrary;
        bool ok = (encode = os::load_driver(os::kEncodeLibrary, why)) != nullptr &&
                  resolve(encode, os::kEncodeLibrary, "NvEncodeAPIGetMaxSupportedVersion", &getMaxVersion, why) &&
                  resolve(encode, os::kEncodeLibrary, "NvEncodeAPICreateInstance", &createInstance, why) &&
                  (cuda = os::load_driver(cudaName, why)) != nullptr &&
                  resolve(cuda, cudaName, "cuInit", &cu.cuInit, why) &&
                  resolve(cuda, cudaName, "cuDeviceGetCount", &cu.cuDeviceGetCount, why) &&
                  resolve(cuda, cudaName, "cuDeviceGet", &cu.cuDeviceGet, why) &&
                  resolve(cuda, cudaName, "cuCtxCreate_v2", &cu.cuCtxCreate_v2, why) &&
                  resolve(cuda, cudaName, "cuCtxDestroy_v2", &cu.cuCtxDestroy_v2, why) &&
                  resolve(cuda, cudaName, "cuCtxPushCurrent_v2", &cu.cuCtxPushCurrent_v2, why) &&
                  resolve(cuda, cudaName, "cuCtxPopCurrent_v2", &cu.cuCtxPopCurrent_v2, why) &&
                  resolve(cuda, cudaName, "cuGetErrorName", &cu.cuGetErrorName, why) &&
                  resolve(cuda, cudaName, "cuGetErrorString", &cu.cuGetErrorString, why);
        if (ok) {
            os::pin(encode, os::kEncodeLibrary);
            os::pin(cuda, cudaName);
            return true;
        }
        if (cuda != nullptr) os::unload(cuda);
        if (encode != nullptr) os::unload(encode);
        *this = Libraries{};
        return false;
    }
};

// Null while the libraries are not there; the next call tries again.
const Libraries *libraries(std::string &why) {
    static kernel_threads::Mutex mutex;
    // Its destruction, when the kernel is unloaded, gives nothing back: the driver stays.
    static Libraries loaded;
    kernel_threads::Lock lock(mutex);
    return loaded.encode != nullptr || loaded.load(why) ? &loaded : nullptr;
}

}  // namespace

bool Driver::load(std::string &why) {
    cu = CudaCalls{};
    nv = NV_ENCODE_API_FUNCTION_LIST{};
    const Libraries *driver = libraries(why);
    if (driver == nullptr) return false;
    uint32_t version = 0;
    NVENCSTATUS status = driver->getMaxVersion(&version);
    if (status != NV_ENC_SUCCESS) {
        why = "NvEncodeAPIGetMaxSupportedVersion failed with " + status_text(status);
        return false;
    }
    if (version < kHeaderVersion) {
        why = "the driver's NVENC API version is " + version_text(version) + ", older than the " +
              version_text(kHeaderVersion) + " these kernels need";
        return false;
    }
    NV_ENCODE_API_FUNCTION_LIST list{};
    list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if ((status = driver->createInstance(&list)) != NV_ENC_SUCCESS) {
        why = "NvEncodeAPICreateInstance failed with " + status_text(status);
        return false;
    }
    // Every function the kernels call through the list must be there.
    if (list.nvEncOpenEncodeSessionEx == nullptr || list.nvEncGetEncodeGUIDCount == nullptr ||
        list.nvEncGetEncodeGUIDs == nullptr || list.nvEncGetInputFormatCount == nullptr ||
        list.nvEncGetInputFormats == nullptr || list.nvEncGetEncodeCaps == nullptr ||
        list.nvEncGetEncodePresetConfigEx == nullptr || list.nvEncInitializeEncoder == nullptr ||
        list.nvEncCreateInputBuffer == nullptr || list.nvEncDestroyInputBuffer == nullptr ||
        list.nvEncCreateBitstreamBuffer == nullptr || list.nvEncDestroyBitstreamBuffer == nullptr ||
        list.nvEncLockInputBuffer == nullptr || list.nvEncUnlockInputBuffer == nullptr ||
        list.nvEncEncodePicture == nullptr || list.nvEncLockBitstream == nullptr ||
        list.nvEncUnlockBitstream == nullptr || list.nvEncGetSequenceParams == nullptr ||
        list.nvEncDestroyEncoder == nullptr || list.nvEncGetLastErrorString == nullptr) {
        why = "NvEncodeAPICreateInstance left functions of the list empty";
        return false;
    }
    nv = list;
    cu = driver->cu;
    return true;
}

}  // namespace nvidia
