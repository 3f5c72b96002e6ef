// The CUDA half of the driver double (nvcuda.dll, libcuda.so.1): devices (one unless
// configured), contexts
// with their per-thread current stacks, written from dynlink_cuda.h and the CUDA driver
// API's documented behaviour. A context is only a handle here; nothing runs on it.
#include <dynlink_cuda.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "double_state.h"

namespace {

// Codes of the driver API beyond the subset dynlink_cuda.h declares.
constexpr int kInvalidValue = 1;
constexpr int kNotInitialized = 3;
constexpr int kNoDevice = 100;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidContext = 201;

struct Context {
    CUdevice device;
};

nvdouble::State &state() {
    static nvdouble::State s(CUDA_ERROR_UNKNOWN);
    return s;
}

std::mutex gMutex;
bool gInitialized = false;
std::set<Context *> gContexts;
std::map<std::thread::id, std::vector<Context *>> gCurrent;

struct Loaded {
    Loaded() {
        nvdouble::count_mapping("cuda_loads");
        state().load_environment();
    }
    ~Loaded() { nvdouble::count_mapping("cuda_unloads"); }
} gLoaded;

// No device at all, or none for this process (a 32-bit one on a GPU for 64-bit clients only).
bool no_device() {
    const nvdouble::Options o = state().options();
    return o.noDevice || (o.refuse32 == nvdouble::Options::Refuse32::Cuda && nvdouble::kClient32);
}

CUresult result(int code) { return static_cast<CUresult>(code); }

// A refusal the API documents for a call out of order or with a bad handle: recorded.
CUresult violation(const char *function, const std::string &what, int code) {
    state().violation(std::string(function) + ": " + what);
    return result(code);
}

// Counts the call; a failure injected for it comes back as its code.
#define ENTER(name)                                                   \
    static const char *const kFunction = name;                        \
    int injected = 0, injectedCall = 0;                               \
    const bool fails = state().count_call(name, &injected, &injectedCall); \
    (void)kFunction, (void)fails, (void)injectedCall

bool initialized_or_record(const char *function, CUresult *out) {
    if (gInitialized) return true;
    *out = violation(function, "called before cuInit", kNotInitialized);
    return false;
}

using SessionsOn = int (*)(void *);

int sessions_on(Context *context) {
    auto f = reinterpret_cast<SessionsOn>(nvdouble::loaded_symbol(nvdouble::kEncodeLibrary, "NvDoubleSessionsOnContext"));
    return f ? f(context) : 0;
}

}  // namespace

extern "C" {

NVDOUBLE_EXPORT CUresult CUDAAPI cuInit(unsigned int flags) {
    ENTER("cuInit");
    if (fails) return result(injected);
    if (no_device()) return result(kNoDevice);
    if (flags != 0) return violation(kFunction, "Flags must be 0", kInvalidValue);
    std::lock_guard<std::mutex> lock(gMutex);
    gInitialized = true;
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuDeviceGetCount(int *count) {
    ENTER("cuDeviceGetCount");
    if (fails) return result(injected);
    if (!count) return violation(kFunction, "count is NULL", kInvalidValue);
    if (no_device()) {
        *count = 0;
        return CUDA_SUCCESS;
    }
    const int devices = state().options().devices;
    std::lock_guard<std::mutex> lock(gMutex);
    CUresult r;
    if (!initialized_or_record(kFunction, &r)) return r;
    *count = devices;
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuDeviceGet(CUdevice *device, int ordinal) {
    ENTER("cuDeviceGet");
    if (fails) return result(injected);
    if (!device) return violation(kFunction, "device is NULL", kInvalidValue);
    if (no_device()) return result(kInvalidDevice);
    const int devices = state().options().devices;
    std::lock_guard<std::mutex> lock(gMutex);
    CUresult r;
    if (!initialized_or_record(kFunction, &r)) return r;
    if (ordinal < 0 || ordinal >= devices)
        return violation(kFunction, "ordinal " + std::to_string(ordinal) + " of " + std::to_string(devices) + " device(s)",
                         kInvalidDevice);
    *device = ordinal;
    return CUDA_SUCCESS;
}

// The device calls share their checks.
static bool device_usable(const char *function, CUdevice device, CUresult *out) {
    if (no_device()) {
        *out = result(kInvalidDevice);
        return false;
    }
    const int devices = state().options().devices;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!initialized_or_record(function, out)) return false;
    if (device < 0 || device >= devices) {
        *out = violation(function, "device " + std::to_string(device) + " was not given by cuDeviceGet", kInvalidDevice);
        return false;
    }
    return true;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuDeviceGetName(char *name, int len, CUdevice device) {
    ENTER("cuDeviceGetName");
    if (fails) return result(injected);
    if (!name || len <= 0) return violation(kFunction, "no room for the name", kInvalidValue);
    CUresult r;
    if (!device_usable(kFunction, device, &r)) return r;
    const char text[] = "Velostra driver double";
    const size_t n = std::min(sizeof text - 1, size_t(len) - 1);
    memcpy(name, text, n);
    name[n] = 0;
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuDeviceComputeCapability(int *major, int *minor, CUdevice device) {
    ENTER("cuDeviceComputeCapability");
    if (fails) return result(injected);
    if (!major || !minor) return violation(kFunction, "major or minor is NULL", kInvalidValue);
    CUresult r;
    if (!device_usable(kFunction, device, &r)) return r;
    *major = 7;  // a Turing part: NVENC of the 11.x driver generation
    *minor = 5;
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuDeviceGetAttribute(int *value, CUdevice_attribute attribute, CUdevice device) {
    ENTER("cuDeviceGetAttribute");
    if (fails) return result(injected);
    if (!value) return violation(kFunction, "the value pointer is NULL", kInvalidValue);
    CUresult r;
    if (!device_usable(kFunction, device, &r)) return r;
    switch (attribute) {
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *value = 7; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *value = 5; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *value = 24; break;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: *value = 1500000; break;
    case CU_DEVICE_ATTRIBUTE_INTEGRATED: *value = 0; break;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: *value = 1; break;
    default:
        if (int(attribute) <= 0 || int(attribute) > 200) return result(kInvalidValue);
        *value = 0;
    }
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuCtxCreate_v2(CUcontext *context, unsigned int flags, CUdevice device) {
    ENTER("cuCtxCreate_v2");
    if (fails) return result(injected);
    if (!context) return violation(kFunction, "pctx is NULL", kInvalidValue);
    CUresult r;
    if (!device_usable(kFunction, device, &r)) return r;
    if (flags & ~0x1Fu) return violation(kFunction, "unknown flags " + std::to_string(flags), kInvalidValue);
    auto *created = new Context{device};
    std::lock_guard<std::mutex> lock(gMutex);
    gContexts.insert(created);
    gCurrent[std::this_thread::get_id()].push_back(created);  // a new context is current
    *context = reinterpret_cast<CUcontext>(created);
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuCtxDestroy_v2(CUcontext handle) {
    ENTER("cuCtxDestroy_v2");
    auto *context = reinterpret_cast<Context *>(handle);
    // Asked before taking the lock: the encode half asks this one while holding its own.
    const int sessions = context ? sessions_on(context) : 0;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!context || !gContexts.count(context)) {
        if (fails) return result(injected);
        return violation(kFunction, "not a live context", kInvalidContext);
    }
    if (!fails && sessions > 0)
        return violation(kFunction, std::to_string(sessions) + " encode session(s) still open on the context",
                         kInvalidContext);
    // Destroyed even when the call is made to fail: a driver cannot keep what the client gave up.
    gContexts.erase(context);
    for (auto &entry : gCurrent) {
        auto &stack = entry.second;
        stack.erase(std::remove(stack.begin(), stack.end(), context), stack.end());
    }
    // A thread with nothing current is forgotten: a client that starts a thread per session
    // keeps the double's memory flat.
    std::erase_if(gCurrent, [](const auto &entry) { return entry.second.empty(); });
    delete context;
    return fails ? result(injected) : CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuCtxPushCurrent_v2(CUcontext handle) {
    ENTER("cuCtxPushCurrent_v2");
    if (fails) return result(injected);
    auto *context = reinterpret_cast<Context *>(handle);
    std::lock_guard<std::mutex> lock(gMutex);
    if (!context || !gContexts.count(context)) return violation(kFunction, "not a live context", kInvalidContext);
    gCurrent[std::this_thread::get_id()].push_back(context);
    return CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuCtxPopCurrent_v2(CUcontext *popped) {
    ENTER("cuCtxPopCurrent_v2");
    std::lock_guard<std::mutex> lock(gMutex);
    auto &stack = gCurrent[std::this_thread::get_id()];
    if (stack.empty()) {
        if (fails) return result(injected);
        return violation(kFunction, "no context is current on this thread", kInvalidContext);
    }
    // Popped even when the call is made to fail, as a release.
    if (popped) *popped = reinterpret_cast<CUcontext>(stack.back());
    stack.pop_back();
    if (stack.empty()) gCurrent.erase(std::this_thread::get_id());
    return fails ? result(injected) : CUDA_SUCCESS;
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuGetErrorName(CUresult error, const char **text) {
    ENTER("cuGetErrorName");
    if (fails) return result(injected);
    if (!text) return violation(kFunction, "pStr is NULL", kInvalidValue);
    switch (int(error)) {
    case 0: *text = "CUDA_SUCCESS"; return CUDA_SUCCESS;
    case kInvalidValue: *text = "CUDA_ERROR_INVALID_VALUE"; return CUDA_SUCCESS;
    case 2: *text = "CUDA_ERROR_OUT_OF_MEMORY"; return CUDA_SUCCESS;
    case kNotInitialized: *text = "CUDA_ERROR_NOT_INITIALIZED"; return CUDA_SUCCESS;
    case kNoDevice: *text = "CUDA_ERROR_NO_DEVICE"; return CUDA_SUCCESS;
    case kInvalidDevice: *text = "CUDA_ERROR_INVALID_DEVICE"; return CUDA_SUCCESS;
    case kInvalidContext: *text = "CUDA_ERROR_INVALID_CONTEXT"; return CUDA_SUCCESS;
    case 999: *text = "CUDA_ERROR_UNKNOWN"; return CUDA_SUCCESS;
    default: *text = nullptr; return result(kInvalidValue);
    }
}

NVDOUBLE_EXPORT CUresult CUDAAPI cuGetErrorString(CUresult error, const char **text) {
    ENTER("cuGetErrorString");
    if (fails) return result(injected);
    if (!text) return violation(kFunction, "pStr is NULL", kInvalidValue);
    switch (int(error)) {
    case 0: *text = "no error"; return CUDA_SUCCESS;
    case kInvalidValue: *text = "invalid argument"; return CUDA_SUCCESS;
    case 2: *text = "out of memory"; return CUDA_SUCCESS;
    case kNotInitialized: *text = "initialization error"; return CUDA_SUCCESS;
    case kNoDevice: *text = "no CUDA-capable device is detected"; return CUDA_SUCCESS;
    case kInvalidDevice: *text = "invalid device ordinal"; return CUDA_SUCCESS;
    case kInvalidContext: *text = "invalid device context"; return CUDA_SUCCESS;
    case 999: *text = "unknown error"; return CUDA_SUCCESS;
    default: *text = nullptr; return result(kInvalidValue);
    }
}

// The driver's CUDA version, as R470 (the driver of NVENC API 11.1) gives it: 11.4. It
// needs no cuInit.
NVDOUBLE_EXPORT CUresult CUDAAPI cuDriverGetVersion(int *version) {
    ENTER("cuDriverGetVersion");
    if (fails) return result(injected);
    if (!version) return violation(kFunction, "driverVersion is NULL", kInvalidValue);
    *version = 11040;
    return CUDA_SUCCESS;
}

// Test-only entry points: this half's own answers, and the encode half's where it is loaded.

NVDOUBLE_EXPORT int NvDoubleOwnConfigure(const char *options) { return state().configure(options) ? 0 : -1; }

NVDOUBLE_EXPORT int NvDoubleOwnLive(const char *what) {
    if (!what || strcmp(what, "contexts") != 0) return -1;
    std::lock_guard<std::mutex> lock(gMutex);
    return int(gContexts.size());
}

NVDOUBLE_EXPORT int NvDoubleOwnCalls(const char *name) { return state().calls(name); }

NVDOUBLE_EXPORT const char *NvDoubleOwnViolation(void) { return state().violation_text(); }

// Used by the encode half: 1 + the device of a live context of ours, 0 for any other handle.
NVDOUBLE_EXPORT int NvDoubleContextLive(void *handle) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto *context = static_cast<Context *>(handle);
    return gContexts.count(context) ? context->device + 1 : 0;
}

NVDOUBLE_EXPORT const char *NvDoubleOwnLastInit(void) { return ""; }

}  // extern "C"

const char *nvdouble::twin_library() { return kEncodeLibrary; }

namespace {
nvdouble::FinalReport gReport(nvdouble::kCudaLibrary, state(), {"contexts"}, NvDoubleOwnLive);
}  // namespace
