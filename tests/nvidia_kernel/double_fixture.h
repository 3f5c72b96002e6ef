// The driver double as the NVENC kernel tests use it (tests/doubles/nvidia/double_control.h): its
// API functions by name, and what a test may find left in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "double_control.h"

namespace nvidia_test {

using nvdouble_test::DriverDouble;

// Every API function of the double, CUDA's first.
inline constexpr const char *kDriverFunctions[] = {
    "cuInit", "cuDeviceGetCount", "cuDeviceGet", "cuDeviceGetName", "cuDeviceComputeCapability",
    "cuDeviceGetAttribute", "cuCtxCreate_v2", "cuCtxDestroy_v2", "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2",
    "cuGetErrorName", "cuGetErrorString",
    "NvEncodeAPIGetMaxSupportedVersion", "NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx",
    "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs", "nvEncGetEncodeCaps", "nvEncGetInputFormatCount", "nvEncGetInputFormats", "nvEncGetEncodePresetConfigEx",
    "nvEncInitializeEncoder", "nvEncCreateInputBuffer", "nvEncDestroyInputBuffer", "nvEncCreateBitstreamBuffer",
    "nvEncDestroyBitstreamBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncEncodePicture",
    "nvEncLockBitstream", "nvEncUnlockBitstream", "nvEncGetSequenceParams", "nvEncDestroyEncoder",
};

// What is alive in the double and the first rule broken, in words; empty when clean.
inline std::string leftovers(DriverDouble &driver) {
    std::string text = driver.leftovers();
    const std::string wrong = driver.violation();
    if (!wrong.empty()) text += (text.empty() ? "" : "; ") + std::string("violation: ") + wrong;
    return text;
}

// Replaces the double's configuration, failing the test on words it does not know.
inline void configure(DriverDouble &driver, const std::string &options) {
    EXPECT_EQ(driver.configure(options.c_str()), 0) << "double options: " << options;
}

}  // namespace nvidia_test
