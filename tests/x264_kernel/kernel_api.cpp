/*
 * Drives two encoder libraries with parallel but separate C interfaces through one set of methods.
 * The constructor loads the library and resolves six symbols into an array ordered as
 * test::entry_names gives them. A call then picks its slot, casts it to the function type of the
 * chosen kernel and translates between that kernel's own record and the shared Params or Packet.
 * The caller holds the encoder handle between create and close, and must close it before the
 * Kernel goes away, because the destructor unloads the code behind it.
 */
#include "kernel_api.h"

#include <gtest/gtest.h>
#include <string.h>

#include "support/kernels.h"
#include "support/os.h"
#include "velostra/cuda_kernel.h"
#include "velostra/nvenc_kernel.h"

namespace x264test {
namespace {

// The cast is unchecked, so Fn and index must mean the same entry: 0 support, 1 create, 2
// parameters, 3 headers, 4 push, 5 close.
template <typename Fn>
Fn entry(void *const *entries, int index) {
    return reinterpret_cast<Fn>(entries[index]);
}

}  // namespace

std::string case_name(KernelLibrary kernel) { return kernel == KernelLibrary::Cuda ? "Cuda" : "Nvenc"; }

Kernel::Kernel(KernelLibrary kernel) : kernel_(kernel) {
    const std::string path = X264_KERNEL_DIR + os::library_file_name(test::library_name(kernel));
    library_ = os::load_library(path);
    if (library_ == nullptr) {
        ADD_FAILURE() << "cannot load " << path << ": " << os::load_error();
        return;
    }
    const char *const *names = test::entry_names(kernel);
    for (int i = 0; i < 6; ++i) {
        entries_[i] = os::library_symbol(library_, names[i]);
        // One missing entry gives up the whole library. Clearing library_ makes loaded() false and
        // keeps the destructor from freeing it a second time.
        if (entries_[i] == nullptr) {
            ADD_FAILURE() << path << " lacks " << names[i];
            os::free_library(library_);
            library_ = nullptr;
            return;
        }
    }
}

Kernel::~Kernel() {
    if (library_ != nullptr) os::free_library(library_);
}

int32_t Kernel::support() const {
    return kernel_ == KernelLibrary::Cuda ? entry<cuda::SupportEncodeFn>(entries_, 0)()
                               : entry<nvenc::SupportEncodeFn>(entries_, 0)();
}

void *Kernel::create() const {
    return kernel_ == KernelLibrary::Cuda ? entry<cuda::CreateEncoderFn>(entries_, 1)()
                               : entry<nvenc::CreateEncoderFn>(entries_, 1)();
}

int32_t Kernel::set_params(void *encoder, const Params &p) const {
    if (kernel_ == KernelLibrary::Cuda) {
        // Filled by position, so the values must keep the order in which the record declares its
        // fields.
        cuda::KernelParams record{p.width, p.height, p.frameRate, p.keyIntervalSec, p.bitRate, 0};
        return entry<cuda::SetParametersFn>(entries_, 2)(encoder, &record);
    }
    nvenc::KernelParams record{p.width, p.height, p.frameRate, p.keyIntervalSec, p.bitRate, 0, p.aspect};
    return entry<nvenc::SetParametersFn>(entries_, 2)(encoder, &record);
}

int32_t Kernel::headers(void *encoder, const uint8_t **data, int32_t *size) const {
    int32_t result;
    if (kernel_ == KernelLibrary::Cuda) {
        // Zeroed first, so a refusal that writes nothing hands back a null pointer and size 0.
        cuda::ExtraData record{};
        result = entry<cuda::GetExtensionDataFn>(entries_, 3)(encoder, &record);
        *data = record.pData;
        *size = record.size;
    } else {
        nvenc::ExtraData record{};
        result = entry<nvenc::GetExtensionDataFn>(entries_, 3)(encoder, &record);
        *data = record.pData;
        *size = record.size;
    }
    return result;
}

int32_t Kernel::push(void *encoder, uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) const {
    // Negative and implausible as a size, so a field the kernel skipped reads as -12345 and not as
    // a believable 0.
    constexpr int32_t kUnset = -12345;
    int32_t result;
    if (kernel_ == KernelLibrary::Cuda) {
        cuda::KernelPacket record{nullptr, kUnset, kUnset, kUnset, kUnset};
        result = entry<cuda::PushFrameFn>(entries_, 4)(encoder, picture, size, timeStamp, &record);
        *packet = Packet{record.pBuffer, record.nBufSize, record.nPicType, record.nDts};
    } else {
        nvenc::KernelPacket record{nullptr, kUnset, kUnset, kUnset, kUnset};
        result = entry<nvenc::PushFrameFn>(entries_, 4)(encoder, picture, size, timeStamp, &record);
        *packet = Packet{record.pBuffer, record.nBufSize, record.nPicType, record.nDts};
    }
    return result;
}

void Kernel::close(void *encoder) const {
    if (kernel_ == KernelLibrary::Cuda) {
        entry<cuda::CloseEncoderFn>(entries_, 5)(encoder);
    } else {
        entry<nvenc::CloseEncoderFn>(entries_, 5)(encoder);
    }
}

}  // namespace x264test
