// Compile-time proof that a kernel's exported entry points have the contract's signatures.
#pragma once

#include <type_traits>

// Gives each kernel a macro that expands to one static_assert over the types of its exported
// functions. Nothing is tested until a macro is used, and the functions must be declared before
// that point. decltype only names a function's type, so nothing is called and no code is
// generated. The comparisons are joined with &&, so a mismatch reports the shared message, not
// which function differs.
#define VELOSTRA_CHECK_CUDA_ENTRY_POINTS()                                                 \
    static_assert(std::is_same_v<decltype(&Cuda_SupportEncode), cuda::SupportEncodeFn> &&  \
                      std::is_same_v<decltype(&Cuda_CreateEncoder), cuda::CreateEncoderFn> && \
                      std::is_same_v<decltype(&Cuda_SetParameter), cuda::SetParameterFn> && \
                      std::is_same_v<decltype(&Cuda_GetExtensionData), cuda::GetExtensionDataFn> && \
                      std::is_same_v<decltype(&Cuda_PushFrame), cuda::PushFrameFn> &&       \
                      std::is_same_v<decltype(&Cuda_CloseEncode), cuda::CloseEncodeFn>,    \
                  "entry points match the CUDA kernel contract")

// std::is_same_v accepts no conversions: a parameter changed from int32_t to uint32_t counts as a
// different type.
#define VELOSTRA_CHECK_NVENC_ENTRY_POINTS()                                                  \
    static_assert(std::is_same_v<decltype(&NVENC_SupportEncode), nvenc::SupportEncodeFn> &&  \
                      std::is_same_v<decltype(&NVENC_CreateEncoder), nvenc::CreateEncoderFn> && \
                      std::is_same_v<decltype(&NVENC_SetParams), nvenc::SetParamsFn> &&       \
                      std::is_same_v<decltype(&NVENC_GetExtensionData), nvenc::GetExtensionDataFn> && \
                      std::is_same_v<decltype(&NVENC_PushFrame), nvenc::PushFrameFn> &&       \
                      std::is_same_v<decltype(&NVENC_CloseEncoder), nvenc::CloseEncoderFn>,   \
                  "entry points match the NVENC kernel contract")
