// The two kernel contracts as the bridge and its helper meet them: each one's records,
// entry points and reading of results, by the protocol's Contract.
#pragma once

#include <type_traits>

#include "internal/kernel_contracts.h"
#include "protocol.h"

namespace bridge {

template <Contract C>
struct ContractOf {
    static constexpr bool kCuda = C == Contract::Cuda;
#define BRIDGE_CONTRACT_TYPE_(type) using type = std::conditional_t<kCuda, cuda::type, nvenc::type>;
#define BRIDGE_CONTRACT_ENTRY_TYPE_(context, contract, slot, name, type) BRIDGE_CONTRACT_TYPE_(type)
    BRIDGE_CONTRACT_TYPE_(KernelParams)
    BRIDGE_CONTRACT_TYPE_(ExtraData)
    BRIDGE_CONTRACT_TYPE_(KernelPacket)
    CUDA_KERNEL_ENTRY_POINTS(BRIDGE_CONTRACT_ENTRY_TYPE_, )
#undef BRIDGE_CONTRACT_ENTRY_TYPE_
#undef BRIDGE_CONTRACT_TYPE_
    static constexpr const char *const *kNames = kCuda ? cuda::kEntryNames : nvenc::kEntryNames;
    static constexpr const char *kLibrary = kCuda ? cuda::kLibraryName : nvenc::kLibraryName;
    static constexpr const char *kWord = kCuda ? "cuda" : "nvenc";  // on the helper's command line
};

// One parameter record as another, field by field: a contract's record and the wire's, either
// way (fAspect only where both have it, as the CUDA record has none).
template <typename To, typename From>
To params_as(const From &from) {
    To to{};
    to.nWidth = from.nWidth;
    to.nHeight = from.nHeight;
    to.nFrameRate = from.nFrameRate;
    to.nKeyIntervalSec = from.nKeyIntervalSec;
    to.nBitRate = from.nBitRate;
    to.nReserved = from.nReserved;
    if constexpr (requires { to.fAspect; from.fAspect; }) to.fAspect = from.fAspect;
    return to;
}

// Entry points by slot, in the contracts' resolution order.
enum Slot { kSupportEncode, kCreateEncoder, kSetParameters, kGetExtensionData, kPushFrame, kCloseEncoder };

// The helper's roles: a probe needs SupportEncode alone, an encoder the other five.
constexpr char kProbeRole[] = "probe";
constexpr char kEncoderRole[] = "encoder";
// The helper hosts the pair in this folder beside the bridge.
constexpr char kKernelFolder[] = "x64";

}  // namespace bridge
