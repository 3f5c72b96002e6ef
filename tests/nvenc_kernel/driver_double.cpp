/*
 * Holds the encode and CUDA driver libraries open and drives them through the control functions
 * they export. The constructor loads both and binds the exports; after that configure() sends the
 * same options to each, while a count is asked of the one library that keeps it. The methods that
 * call an export check loaded() first and otherwise return a fixed answer, so a failed
 * construction never leads to a call through a null pointer.
 */
#include "driver_double.h"

#include <gtest/gtest.h>

#include "support/os.h"

namespace nvtest {

// The prefix matters: DriverDouble::calls() sends names beginning with "cu" to the CUDA library
// and the others to the encode library.
const char *const kDriverFunctions[] = {
    "cuInit", "cuDeviceGetCount", "cuDeviceGet", "cuDeviceGetName", "cuDeviceComputeCapability",
    "cuDeviceGetAttribute", "cuCtxCreate_v2", "cuCtxDestroy_v2", "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2",
    "cuGetErrorName", "cuGetErrorString",
    "NvEncodeAPIGetMaxSupportedVersion", "NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx",
    "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs", "nvEncGetEncodeCaps", "nvEncGetEncodePresetConfigEx",
    "nvEncInitializeEncoder", "nvEncCreateInputBuffer", "nvEncDestroyInputBuffer", "nvEncCreateBitstreamBuffer",
    "nvEncDestroyBitstreamBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncEncodePicture",
    "nvEncLockBitstream", "nvEncUnlockBitstream", "nvEncGetSequenceParams", "nvEncDestroyEncoder",
};
const int kDriverFunctionCount = sizeof kDriverFunctions / sizeof kDriverFunctions[0];

namespace {

// Fn is deduced from the slot, so the cast follows the declared pointer type. ADD_FAILURE does not
// return, so one run names every export it finds lacking.
template <typename Fn>
void bind(void *library, const char *name, Fn *slot) {
    *slot = reinterpret_cast<Fn>(os::library_symbol(library, name));
    if (*slot == nullptr) ADD_FAILURE() << "the driver double lacks " << name;
}

// Takes auto because the Exports struct is private to DriverDouble and cannot be named here.
bool bind_exports(void *library, auto *exports) {
    bind(library, "NvDoubleConfigure", &exports->configure);
    bind(library, "NvDoubleLive", &exports->live);
    bind(library, "NvDoubleCalls", &exports->calls);
    bind(library, "NvDoubleViolation", &exports->violation);
    return exports->configure && exports->live && exports->calls && exports->violation;
}

}  // namespace

DriverDouble::DriverDouble() {
    encode_ = os::load_system_library(NV_ENCODE_LIBRARY);
    cuda_ = os::load_system_library(NV_CUDA_LIBRARY);
    if (encode_ == nullptr || cuda_ == nullptr) {
        ADD_FAILURE() << "the driver double is not where the kernels look: " << NV_ENCODE_LIBRARY << " "
                      << (encode_ ? "loaded" : "missing") << ", " << NV_CUDA_LIBRARY << " "
                      << (cuda_ ? "loaded" : "missing");
        return;
    }
    bind(encode_, "NvDoubleLastInit", &lastInit_);
    if (!bind_exports(encode_, &encodeExports_) || !bind_exports(cuda_, &cudaExports_) || lastInit_ == nullptr) {
        os::free_library(encode_);
        os::free_library(cuda_);
        // Null handles make loaded() false, which also keeps the destructor from freeing them
        // twice.
        encode_ = cuda_ = nullptr;
    }
}

DriverDouble::~DriverDouble() {
    if (!loaded()) return;
    configure("");
    os::free_library(encode_);
    os::free_library(cuda_);
}

void DriverDouble::configure(const std::string &options) {
    if (!loaded()) return;
    EXPECT_EQ(encodeExports_.configure(options.c_str()), 0) << "nvEncodeAPI double options: " << options;
    EXPECT_EQ(cudaExports_.configure(options.c_str()), 0) << "nvcuda double options: " << options;
}

int DriverDouble::live(const char *what) const {
    if (!loaded()) return -1;
    // Wrapped in std::string to compare the text, not the pointers. The -1 above keeps "not
    // loaded" apart from a count of zero.
    return std::string(what) == "contexts" ? cudaExports_.live(what) : encodeExports_.live(what);
}

int DriverDouble::calls(const std::string &function) const {
    if (!loaded()) return -1;
    return function.rfind("cu", 0) == 0 ? cudaExports_.calls(function.c_str())
                                        : encodeExports_.calls(function.c_str());
}

std::string DriverDouble::violation() const {
    if (!loaded()) return "no driver double";
    std::string text = encodeExports_.violation();
    const std::string cuda = cudaExports_.violation();
    if (!cuda.empty()) text += (text.empty() ? "" : "; ") + cuda;
    return text;
}

std::string DriverDouble::last_init() const { return loaded() ? lastInit_() : ""; }

std::string DriverDouble::leftovers() const {
    std::string text;
    for (const char *what : {"contexts", "sessions", "input_buffers", "bitstream_buffers", "locks"}) {
        const int count = live(what);
        // Tests for nonzero, not positive, so an unloaded double reports "contexts -1, sessions
        // -1" and so on instead of passing as empty.
        if (count != 0) text += (text.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(count);
    }
    const std::string wrong = violation();
    if (!wrong.empty()) text += (text.empty() ? "" : "; ") + std::string("violation: ") + wrong;
    return text;
}

}  // namespace nvtest
