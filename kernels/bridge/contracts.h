// The two kernel contracts as the bridge and its helper meet them: each one's records,
// entry points and reading of results, by the protocol's Contract.
#pragma once

#include "protocol.h"
#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

namespace bridge {

template <Contract C>
struct ContractOf;

template <>
struct ContractOf<Contract::Cuda> {
    using KernelParams = cuda::KernelParams;
    using ExtraData = cuda::ExtraData;
    using KernelPacket = cuda::KernelPacket;
    using SupportEncodeFn = cuda::SupportEncodeFn;
    using CreateEncoderFn = cuda::CreateEncoderFn;
    using SetParametersFn = cuda::SetParametersFn;
    using GetExtensionDataFn = cuda::GetExtensionDataFn;
    using PushFrameFn = cuda::PushFrameFn;
    using CloseEncoderFn = cuda::CloseEncoderFn;
    static constexpr const char *const *kNames = cuda::kEntryNames;
    static constexpr const char *kLibrary = cuda::kLibraryName;
    static constexpr const char *kWord = "cuda";  // on the helper's command line
    // Any non-zero result accepts the parameters or gives the headers.
    static bool accepted(int32_t result) { return result != 0; }
};

template <>
struct ContractOf<Contract::Nvenc> {
    using KernelParams = nvenc::KernelParams;
    using ExtraData = nvenc::ExtraData;
    using KernelPacket = nvenc::KernelPacket;
    using SupportEncodeFn = nvenc::SupportEncodeFn;
    using CreateEncoderFn = nvenc::CreateEncoderFn;
    using SetParametersFn = nvenc::SetParametersFn;
    using GetExtensionDataFn = nvenc::GetExtensionDataFn;
    using PushFrameFn = nvenc::PushFrameFn;
    using CloseEncoderFn = nvenc::CloseEncoderFn;
    static constexpr const char *const *kNames = nvenc::kEntryNames;
    static constexpr const char *kLibrary = nvenc::kLibraryName;
    static constexpr const char *kWord = "nvenc";
    static bool accepted(int32_t result) { return result > 0; }
};

// Entry points by slot, in the contracts' resolution order.
enum Slot { kSupportEncode, kCreateEncoder, kSetParameters, kGetExtensionData, kPushFrame, kCloseEncoder };

// The helper's roles: a probe needs SupportEncode alone, an encoder the other five.
constexpr char kProbeRole[] = "probe";
constexpr char kEncoderRole[] = "encoder";
// The helper hosts the pair in this folder beside the bridge.
constexpr char kKernelFolder[] = "x64";

}  // namespace bridge
